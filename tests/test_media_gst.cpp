// What a session reports of real streams from GStreamer's RTSP server: the media description
// of H.264 whose parameter sets come only in band with AAC at 44.1 kHz stereo, the key frame
// of a JPEG stream, and the time and rate of each frame of x264 streams with B-frames, checked
// against the RTP timestamps read off the wire, with and without losses.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "rtsp/rtspclient.h"
#include "support/ffprobe.h"
#include "support/gst_server.h"
#include "support/rtp_frame_sink.h"
#include "support/rtsp_session.h"

namespace {

// A client that reads the RTP timestamp of every video packet as it arrives interleaved, may
// drop one packet in ten of them (a fixed pseudo-random choice), and records every video frame
// with the RTP timestamp of the packets it was made of. That timestamp is known for certain
// only while no packet is dropped, when every frame is delivered.
class TapClient : public CRTSPClient {
public:
    struct Frame {
        uint32_t rtpTimestamp;
        int64_t ms;
        float fps;
        bool key;
    };

    int32_t OnInterleavedData(const uint8_t* p, int32_t n) override {
        if (n >= 16 && p[1] == 0 && ((int32_t(p[2]) << 8 | p[3]) + 4) <= n) {
            if (dropTenth) {
                lcg = lcg * 1103515245u + 12345u;
                if ((lcg >> 16) % 10 == 0) return (int32_t(p[2]) << 8 | p[3]) + 4;
            }
            previousTs = currentTs;
            currentTs = uint32_t(p[8]) << 24 | uint32_t(p[9]) << 16 | uint32_t(p[10]) << 8 | p[11];
        }
        return CRTSPClient::OnInterleavedData(p, n);
    }

    int32_t OnFrame(CPacket* packet) override {
        if (packet != nullptr && packet->FrameIsVideo()) {
            // A frame ends either on the first packet of the next one or on its own last
            // packet (a trusted marker): it is the one before unless that one was delivered.
            bool before = currentTs != previousTs && (frames.empty() || previousTs != lastTs);
            lastTs = before ? previousTs : currentTs;
            frames.push_back({lastTs, RecordMs(packet->FrameGetTime(),
                                               packet->FrameGetMillisecond()),
                              packet->FrameGetFPS(), packet->FrameIsKey()});
        }
        return CRTSPClient::OnFrame(packet);
    }

    bool dropTenth = false;
    std::vector<Frame> frames;

private:
    uint32_t lcg = 12345;
    uint32_t currentTs = 0, previousTs = 0, lastTs = 0;
};

// x264 with two B-frames and its default lookahead (no zero-latency tuning), a key frame every
// second. The main profile is named: left free, the caps settle on one without B-frames.
std::string BFrameMount(const std::string& name, int fps) {
    return name + "=videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=" +
           std::to_string(fps) +
           "/1 ! x264enc speed-preset=ultrafast bframes=2 key-int-max=" + std::to_string(fps) +
           " bitrate=300 ! video/x-h264,profile=main ! rtph264pay name=pay0 pt=96 config-interval=1";
}

// H.264 whose SDP names no parameter sets: the payloader's caps are replaced by bare ones,
// so sprop-parameter-sets never reaches the SDP; and AAC-LC at 44100 Hz stereo.
const char kInBandMount[] =
    "/inband=videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=25/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=300 ! "
    "rtph264pay pt=96 config-interval=1 ! capssetter name=pay0 join=false replace=true "
    "caps=\"application/x-rtp,media=(string)video,clock-rate=(int)90000,"
    "encoding-name=(string)H264,payload=(int)96\" "
    "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 ! "
    "audio/x-raw,rate=44100,channels=2 ! audioconvert ! avenc_aac bitrate=64000 ! "
    "rtpmp4gpay name=pay1 pt=97";

const char kRangePath[] = "/replay/ch1/b1704456000/e1704459600";

}  // namespace

class MediaGst : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
    }
};

TEST_F(MediaGst, DescribesInBandH264AndAac44100Stereo) {
    zrtest::GstServer server({"--mount", kInBandMount});
    ASSERT_TRUE(server.Start()) << "server did not report READY";
    zrtest::SessionDriver session;
    ASSERT_EQ(session.Connect(server.Url("/inband")), 0);
    CZrMediaDesc* desc = nullptr;
    ASSERT_TRUE(session.PollUntil(
        [&] {
            if (session.client->GetMediaDesc(&desc) != 0) return false;
            bool whole = desc->GetVideoHead() != nullptr && desc->GetVideoHead()->GetWidth() != 0 &&
                         desc->GetAudioHead() != nullptr;
            if (!whole) desc->Release();
            return whole;
        },
        20000));
    EXPECT_EQ(desc->GetVideoHead()->GetCodec(), CODEC_H264);
    EXPECT_EQ(desc->GetVideoHead()->GetWidth(), 320);
    EXPECT_EQ(desc->GetVideoHead()->GetHeight(), 240);
    EXPECT_EQ(desc->GetAudioHead()->GetCodec(), CODEC_AAC);
    EXPECT_EQ(desc->GetAudioHead()->GetChannels(), 2);
    EXPECT_EQ(desc->GetAudioHead()->GetFrequency(), 44100u);
    desc->Release();
    session.Stop();
}

// The key frame of an MJPEG stream is its latest picture, and decodes alone at its size.
TEST_F(MediaGst, JpegKeyFrameDecodesAloneAtItsSize) {
    if (!zrtest::FfprobeAvailable()) GTEST_SKIP() << "ffprobe not installed";
    zrtest::GstServer server;
    ASSERT_TRUE(server.Start()) << "server did not report READY";
    zrtest::SessionDriver session;
    ASSERT_EQ(session.Connect(server.Url("/jpeg")), 0);
    CPacket* key = nullptr;
    ASSERT_TRUE(session.PollUntil([&] { return session.client->GetKeyFrame(&key) == 0; }, 20000));
    CZrMediaDesc* desc = nullptr;
    ASSERT_EQ(session.client->GetMediaDesc(&desc), 0);
    ASSERT_NE(desc->GetVideoHead(), nullptr);
    EXPECT_EQ(desc->GetVideoHead()->GetCodec(), CODEC_JPEG);
    EXPECT_EQ(desc->GetVideoHead()->GetWidth(), 320);
    EXPECT_EQ(desc->GetVideoHead()->GetHeight(), 240);
    desc->Release();
    session.Stop();

    EXPECT_EQ(key->FrameGetType(), FRAME_TYPE_JPEG);
    zrtest::ProbeResult r = zrtest::FfprobeBytes(key->FrameGetData(), key->FrameGetLength(), ".jpg");
    key->Release();
    ASSERT_TRUE(r.ran) << r.stderrText;
    EXPECT_FALSE(r.errors) << r.stderrText;
    ASSERT_NE(r.Video(), nullptr);
    EXPECT_EQ(r.Video()->codecName, "mjpeg");
    EXPECT_EQ(r.Video()->width, 320);
    EXPECT_EQ(r.Video()->height, 240);
    EXPECT_EQ(r.Video()->frames, 1);
}

// Each frame's time is the first frame's plus its own RTP time since that frame, in
// presentation order; with a playback range the first frame reads the range's start. The rate
// reads the stream's from the first frame on, and from the third when one packet in ten is
// lost.
TEST_F(MediaGst, FrameTimesAndRateFollowTheRtpTimestamps) {
    zrtest::GstServer server({"--mount", BFrameMount("/b25", 25), "--mount",
                              BFrameMount("/b30", 30), "--mount",
                              BFrameMount(kRangePath, 25)});
    ASSERT_TRUE(server.Start()) << "server did not report READY";
    const struct {
        const char* name;
        const char* path;
        double fps;
        bool loss;
    } cases[] = {
        {"25 fps", "/b25", 25.0, false},
        {"30 fps", "/b30", 30.0, false},
        {"25 fps, playback range", kRangePath, 25.0, false},
        {"25 fps, 10 % lost", "/b25", 25.0, true},
        {"30 fps, 10 % lost", "/b30", 30.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TapClient* tap = new TapClient();
        tap->dropTenth = c.loss;
        zrtest::SessionDriver session(tap);
        ASSERT_EQ(session.Connect(server.Url(c.path)), 0);
        ASSERT_TRUE(session.PollUntil([&] { return tap->frames.size() >= 45; }, 30000))
            << "frames " << tap->frames.size();
        session.Stop();

        const TapClient::Frame& first = tap->frames[0];
        EXPECT_TRUE(first.key);
        if (std::string(c.path) == kRangePath) {
            CZrTime start(nullptr, 0);
            time_t seconds = 1704456000;
            struct tm local;
            localtime_r(&seconds, &local);
            start.SetTime(&local);
            EXPECT_EQ(first.ms, RecordMs(start.record, 0));
        }
        int backwards = 0;
        for (size_t i = 0; i < tap->frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const TapClient::Frame& f = tap->frames[i];
            int64_t ticks = int32_t(f.rtpTimestamp - first.rtpTimestamp);
            if (!c.loss) {
                ASSERT_EQ(f.ms - first.ms, ticks / 90);
            }
            if (i > 0 && f.ms < tap->frames[i - 1].ms) ++backwards;
            // The SDP declares the rate (a=framerate), which holds until the timestamps show
            // it; only with losses may the first frames know none, or one step of B-frames.
            if (i > 1 || !c.loss) {
                ASSERT_NEAR(f.fps, c.fps, 0.01);
            }
        }
        EXPECT_GT(backwards, c.loss ? 0 : 5) << "B-frames come before the frame decoded first";
    }
}
