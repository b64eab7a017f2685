// What a session tells its host about the video it receives: the media description and the
// latest key frame, as the frames the track delivers reach the client's OnFrame. H.264 whose
// parameter sets come only in band, a key frame whose sets change the picture size, and JPEG,
// whose every frame is a whole picture.
#include <gtest/gtest.h>

#include <string>

#include "rtp/rtpsocket.h"
#include "rtp/rtpsdp.h"
#include "rtsp/rtsptracks.h"
#include "support/h26x_stream.h"
#include "support/track_fixture.h"

using namespace h26x;

namespace {

// A session whose video track comes from one SDP media section, described as the DESCRIBE
// reply describes it; packets go through the track's depacketizer, and the session takes the
// frames into its own OnFrame after each packet, as it does after each read.
struct VideoSession {
    explicit VideoSession(const std::string& section) : client("rtsp://10.0.0.5/live") {
        CSdpDescription sdp;
        EXPECT_EQ(ParseSdp(section.data(), section.size(), sdp), 0);
        int32_t r = -1;
        CRTPSocket* track = MakeTrack(client, sdp.media.at(0), TrackContextOf(client), r);
        client.videoTrack = track;  // the client deletes it
        EXPECT_EQ(r, 0);
        client.mediaDesc = CZrMediaDesc::Create(1);
        if (track->media != nullptr) track->media->SetupDesc(client.mediaDesc);
    }

    void Feed(uint32_t ts, const Bytes& payload) {
        Bytes packet = RtpPacket()
                           .Pt(uint8_t(client.videoTrack->payloadType))
                           .Seq(seq)
                           .Ts(ts)
                           .Payload(payload)
                           .Build();
        ++seq;
        EXPECT_EQ(client.videoTrack->OnRecvPacket(packet.data(), uint32_t(packet.size())), 0);
        client.DrainFrames(client.videoTrack);
    }

    // The description's video head as the host reads it: codec, width, height; codec -1
    // without one.
    std::vector<int> Described() {
        CZrMediaDesc* desc = nullptr;
        if (client.GetMediaDesc(&desc) != 0 || desc == nullptr) return {};
        std::vector<int> out{-1, 0, 0};
        if (const CZrVideoHead* head = desc->GetVideoHead())
            out = {head->GetCodec(), head->GetWidth(), head->GetHeight()};
        desc->Release();
        return out;
    }

    TrackTestClient client;
    uint16_t seq = 1;
};

const char kH264Section[] = "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
const char kJpegSection[] = "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n";

Bytes Unit(const std::string& fixture) {
    return Fixture(fixture);
}

}  // namespace

// Without sprop-parameter-sets the DESCRIBE reply can only describe 0x0; the first key frame's
// in-band sets give the size, and a later key frame whose sets change it changes the
// description. Frames that are not key frames leave it alone.
TEST(MediaDesc, VideoSizeFollowsTheInBandParameterSets) {
    VideoSession s(kH264Section);
    EXPECT_EQ(s.Described(), (std::vector<int>{CODEC_H264, 0, 0}));
    uint32_t ts = 1000;
    auto keyFrame = [&](const char* size) {
        s.Feed(ts, Unit(std::string("h264_") + size + ".sps"));
        s.Feed(ts, Unit(std::string("h264_") + size + ".pps"));
        s.Feed(ts, H264Idr());
        ts += 3600;
    };
    keyFrame("642x362");
    s.Feed(ts, H264P());
    ts += 3600;
    s.Feed(ts, H264P());  // ends the P frame: the key frame and it are delivered
    EXPECT_EQ(s.Described(), (std::vector<int>{CODEC_H264, 642, 362}));
    ts += 3600;
    keyFrame("1920x1080");
    s.Feed(ts, H264P());
    EXPECT_EQ(s.Described(), (std::vector<int>{CODEC_H264, 1920, 1080}));

    CPacket* key = nullptr;
    ASSERT_EQ(s.client.GetKeyFrame(&key), 0);
    EXPECT_EQ(key->FrameGetWidth(), 1920);
    key->Release();
}

// A JPEG frame is a whole picture: the description gets a head of the frame's codec and size
// (the SDP has none to give) and the key frame is the latest JPEG frame; a frame of another
// size changes both.
TEST(MediaDesc, JpegFramesAreKeyFrames) {
    VideoSession s(kJpegSection);
    EXPECT_EQ(s.Described(), (std::vector<int>{-1, 0, 0}));
    CPacket* key = nullptr;
    EXPECT_EQ(s.client.GetKeyFrame(&key), ZR_ENOTREADY);

    // RTP/JPEG main header: offset 0, type 1, Q 50, width and height in units of 8 pixels.
    auto picture = [](uint8_t w8, uint8_t h8) {
        return Bytes{0, 0, 0, 0, 1, 50, w8, h8, 0x11, 0x22, 0xFF, 0xD9};
    };
    s.Feed(1000, picture(40, 30));
    s.Feed(4600, picture(40, 30));
    EXPECT_EQ(s.Described(), (std::vector<int>{CODEC_JPEG, 320, 240}));
    ASSERT_EQ(s.client.GetKeyFrame(&key), 0);
    EXPECT_EQ(key->FrameGetType(), FRAME_TYPE_JPEG);
    EXPECT_EQ(key->FrameGetWidth(), 320);
    key->Release();

    s.Feed(8200, picture(80, 60));
    s.Feed(11800, picture(80, 60));
    EXPECT_EQ(s.Described(), (std::vector<int>{CODEC_JPEG, 640, 480}));
    ASSERT_EQ(s.client.GetKeyFrame(&key), 0);
    EXPECT_EQ(key->FrameGetHeight(), 480);
    key->Release();
}

// The frames one read finished go to OnFrame in the order the track finished them; an observer
// that stops the stream ends the delivery at once, and the frames left are released unseen.
namespace {

class StoppingClient : public TrackTestClient {
public:
    StoppingClient() : TrackTestClient("rtsp://10.0.0.5/live") {}
    int32_t OnFrame(CPacket* packet) override {
        seen.push_back(packet->FrameGetLength());
        if (seen.size() == stopAfter) stopPending = true;
        return 0;
    }
    size_t stopAfter = 0;
    std::vector<uint32_t> seen;
};

}  // namespace

TEST(MediaDesc, FramesOfOneReadGoOutInOrderUntilTheStreamStops) {
    for (size_t stopAfter : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(stopAfter);
        StoppingClient client;
        client.stopAfter = stopAfter;
        CRTPSocket track;
        for (uint32_t n = 1; n <= 4; ++n) {
            CPacket* packet = CPacket::Acquire(64, 0);
            ASSERT_NE(packet, nullptr);
            packet->FrameInit();
            packet->FrameSetLength(n);
            track.QueueFrame(packet);
        }
        EXPECT_EQ(track.QueuedFrames(), 4u);
        client.DrainFrames(&track);
        EXPECT_EQ(track.QueuedFrames(), 0u);
        EXPECT_EQ(client.seen, stopAfter == 0 ? (std::vector<uint32_t>{1, 2, 3, 4})
                                              : (std::vector<uint32_t>{1, 2}));
        client.stopPending = false;
        EXPECT_EQ(track.TakeFrame(), nullptr);
    }
}
