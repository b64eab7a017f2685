// End to end over TCP interleaving: a session against GStreamer's RTSP server receives JPEG,
// G.711, G.726 and AAC, and what it delivers is checked with ffprobe/ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "ZrRtsp.h"
#include "rtsp/rtspclient.h"
#include "support/gst_server.h"
#include "support/rtp_frame_sink.h"

namespace {

// Keeps a copy of every frame event of a stream (observers run on the worker thread).
class FrameRecorder : public CZrObject {
public:
    // Copies what the tests look at out of the packet, so that nothing recorded depends on how
    // long the packet lives. The copying is done before the lock is taken; the lock covers just
    // the push.
    int32_t OnEvent(CZrObject*, uint32_t code, void* data, void*) {
        if (code != STREAM_EVENT_FRAME) return 0;
        const CPacket* p = static_cast<const CPacket*>(data);
        DeliveredFrame f;
        f.type = p->FrameGetType();
        f.codec = p->FrameGetCodec();
        f.width = p->FrameGetWidth();
        f.height = p->FrameGetHeight();
        f.freq = p->FrameGetFreq();
        f.data.assign(p->FrameGetData(), p->FrameGetData() + p->FrameGetLength());
        {
            std::lock_guard<std::mutex> guard(lock);
            frames.push_back(f);
        }
        // Notified after the guard's scope has ended, so the woken thread need not wait for the
        // lock again.
        changed.notify_all();
        return 0;
    }
    // Returns true once n frames are held, false if the time runs out first. The predicate covers
    // frames that came before the call as well as spurious wakeups.
    bool WaitForFrames(size_t n, int ms) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms),
                                [&] { return frames.size() >= n; });
    }
    // Returns a copy made under the lock, which the caller can read without holding it.
    std::vector<DeliveredFrame> Frames() {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }

private:
    // Guards frames, which is written on the worker thread and read on the test's thread.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<DeliveredFrame> frames;
};

// Plays url over TCP until n frames arrived (or the time is up) and returns them.
std::vector<DeliveredFrame> Receive(const std::string& url, size_t n, int ms = 15000) {
    CRTSPClient* client = new CRTSPClient();
    FrameRecorder recorder;
    // Attached before Start, so the first frame cannot slip past the recorder.
    client->Attach(&recorder, static_cast<ZrSignalHandler>(&FrameRecorder::OnEvent));
    client->SetUrl(url.c_str());
    EXPECT_EQ(client->Start(), 0);
    // The result is not checked here: on a timeout the caller gets whatever arrived and judges the
    // count itself, which lets the AAC test tell an empty stream from a short one.
    recorder.WaitForFrames(n, ms);
    client->Stop();
    // The recorder lives on this function's stack, so it has to be detached before the function
    // returns.
    client->Detach(&recorder, static_cast<ZrSignalHandler>(&FrameRecorder::OnEvent));
    client->Release();
    return recorder.Frames();
}

class RtpAudioGst : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp also keeps the test body from running, so the tests need no checks of
    // their own for these tools.
    void SetUp() override {
        if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
        if (!HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe not installed";
    }
};

}  // namespace

// RTP carries JPEG without its usual headers, which the receiver rebuilds. Each image is therefore
// written out and judged alone, first for its size and then by a full decode.
TEST_F(RtpAudioGst, JpegImagesDecodeAtTheirSize) {
    zrtest::GstServer server;
    ASSERT_TRUE(server.Start());
    std::vector<DeliveredFrame> frames = Receive(server.Url("/jpeg"), 5);
    ASSERT_GE(frames.size(), 5u);
    TempDir dir;
    for (size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const DeliveredFrame& f = frames[i];
        EXPECT_EQ(f.type, FRAME_TYPE_JPEG);
        EXPECT_EQ(f.codec, CODEC_JPEG);
        EXPECT_EQ(f.width, 320);
        EXPECT_EQ(f.height, 240);
        std::string file = dir.File("f.jpg");
        WriteFileBytes(file, f.data);
        EXPECT_EQ(RunCapture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" +
                             file + "'"),
                  "320,240\n");
        // With -v error and stderr joined to stdout, empty output means that ffmpeg decoded the
        // image without complaint.
        EXPECT_EQ(RunCapture("ffmpeg -v error -i '" + file + "' -f null - 2>&1"), "");
    }
}

TEST_F(RtpAudioGst, NarrowBandAudio) {
    // rtpg726pay's default is a dynamic payload type, which delivers nothing; 104 names G726-32.
    zrtest::GstServer server(
        {"--mount",
         "/g726pt104=audiotestsrc is-live=true wave=sine freq=440 samplesperbuffer=160 ! "
         "audio/x-raw,rate=8000,channels=1,format=S16LE ! avenc_g726 bitrate=32000 ! "
         "rtpg726pay name=pay0 pt=104"});
    ASSERT_TRUE(server.Start());
    struct Case {
        const char* mount;
        uint8_t codec;
        // Raw samples carry no header, so ffmpeg must be told the format. For G.726, code_size 4
        // means four bits a sample: 8000 samples a second make 32 kbit/s.
        const char* decode;  // ffmpeg input options for the raw bytes
    } cases[] = {
        {"/pcma", CODEC_G711A, "-f alaw -ar 8000 -ac 1"},
        {"/pcmu", CODEC_G711U, "-f mulaw -ar 8000 -ac 1"},
        {"/g726pt104", CODEC_G726_32, "-f g726 -code_size 4 -ar 8000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount);
        std::vector<DeliveredFrame> frames = Receive(server.Url(c.mount), 25);
        ASSERT_GE(frames.size(), 25u);
        // The payloads are joined in order of arrival and decoded as one continuous raw stream.
        Bytes all;
        for (const DeliveredFrame& f : frames) {
            EXPECT_EQ(f.type, FRAME_TYPE_AUDIO);
            EXPECT_EQ(f.codec, c.codec);
            EXPECT_EQ(f.freq, 8000);
            EXPECT_FALSE(f.data.empty());
            all.insert(all.end(), f.data.begin(), f.data.end());
        }
        TempDir dir;
        WriteFileBytes(dir.File("a.raw"), all);
        EXPECT_EQ(RunCapture(std::string("ffmpeg -v error ") + c.decode + " -i '" +
                             dir.File("a.raw") + "' -f null - 2>&1"),
                  "");
    }
}

TEST_F(RtpAudioGst, AacDecodesAsAdts) {
    zrtest::GstServer server;
    ASSERT_TRUE(server.Start());
    std::vector<DeliveredFrame> frames = Receive(server.Url("/aac"), 40);
    // Skips only when nothing at all arrived within the time limit; a stream that starts but stays
    // under 40 frames fails below.
    if (frames.empty()) GTEST_SKIP() << "no AAC encoder in this GStreamer";
    ASSERT_GE(frames.size(), 40u);
    Bytes all;
    for (const DeliveredFrame& f : frames) {
        EXPECT_EQ(f.codec, CODEC_AAC);
        EXPECT_EQ(f.freq, 48000);
        // An ADTS header takes at least seven bytes. The ASSERT also makes the read of the first
        // byte valid.
        ASSERT_GE(f.data.size(), 7u);
        // The ADTS syncword begins with eight one bits.
        EXPECT_EQ(f.data[0], 0xFF);
        all.insert(all.end(), f.data.begin(), f.data.end());
    }
    TempDir dir;
    WriteFileBytes(dir.File("a.aac"), all);
    // ADTS frames describe themselves, so the joined file needs no container, and ffprobe can read
    // the rate and channel count from the frame headers.
    EXPECT_EQ(RunCapture("ffprobe -v error -f aac -show_entries "
                         "stream=codec_name,sample_rate,channels -of csv=p=0 '" +
                         dir.File("a.aac") + "'"),
              "aac,48000,2\n");
    EXPECT_EQ(RunCapture("ffmpeg -v error -f aac -i '" + dir.File("a.aac") + "' -f null - 2>&1"),
              "");
}
