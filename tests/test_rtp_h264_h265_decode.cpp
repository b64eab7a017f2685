// H.264 end to end: a libx264 clip (3 slices a picture, an IDR every 10 frames, B-frames)
// packetized into RTP goes through the track's RTP parsing and the depacketizer, directly and
// over a real session on interleaved TCP; ffprobe decodes what comes out.
#include <gtest/gtest.h>

#include <algorithm>

#include "rtp/rtph264.h"
#include "support/ffprobe.h"
#include "support/h26x_clip.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/zrh264head.h"

using namespace h26x;

namespace {

const int kFrames = 30;

struct H264Rig : DepackRig<CRTPH264> {
    H264Rig() : DepackRig<CRTPH264>(96, 90000) { media->head = new CZrH264Head(); }
};

class H264Decode : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveTool("ffmpeg") || !zrtest::FfprobeAvailable()) GTEST_SKIP() << "no ffmpeg";
        clip = EncodeClip(dir, false, "642x362", kFrames);
        ASSERT_TRUE(clip.error.empty()) << clip.error;
        ASSERT_EQ(clip.accessUnits.size(), size_t(kFrames));
        packets = PacketizeClip(clip, false, 96);
    }
    TempDir dir;
    Clip clip;
    std::vector<Bytes> packets;
};

}  // namespace

// As encoded (x264 repeats SPS and PPS at every IDR), and with the in-band sets removed after
// the first access unit, so that later key frames get the stored sets in front.
TEST_F(H264Decode, ClipThroughTheTrackDecodes) {
    for (bool stripSets : {false, true}) {
        SCOPED_TRACE(stripSets ? "sets only in the first access unit" : "as encoded");
        Clip sent = clip;
        if (stripSets) {
            for (size_t i = 1; i < sent.accessUnits.size(); ++i) {
                std::vector<Bytes>& au = sent.accessUnits[i];
                au.erase(std::remove_if(
                             au.begin(), au.end(),
                             [](const Bytes& u) { return H264Type(u) == 7 || H264Type(u) == 8; }),
                         au.end());
            }
        }
        H264Rig rig;
        size_t fragments = 0, aggregates = 0;
        for (const Bytes& p : PacketizeClip(sent, false, 96)) {
            fragments += (p[12] & 0x1F) == 28;
            aggregates += (p[12] & 0x1F) == 24;
            ASSERT_EQ(rig.track.OnRecvPacket(p.data(), uint32_t(p.size())), 0);
        }
        EXPECT_GT(fragments, 0u);
        EXPECT_GT(aggregates, 0u);

        // Every access unit but the last, each whole; key frames carry SPS and PPS.
        const std::vector<DeliveredFrame>& frames = rig.client.frames;
        ASSERT_EQ(frames.size(), size_t(kFrames - 1));
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_TRUE(FrameHoldsAccessUnit(frames[i].data, sent.accessUnits[i]));
            EXPECT_EQ(frames[i].type, i % 10 == 0 ? FRAME_TYPE_I : FRAME_TYPE_P);
            EXPECT_EQ(frames[i].width, 642);
            EXPECT_EQ(frames[i].height, 362);
            std::vector<int> types = H264Types(frames[i].data);
            bool hasSets = std::count(types.begin(), types.end(), 7) == 1 &&
                           std::count(types.begin(), types.end(), 8) == 1;
            EXPECT_EQ(hasSets, frames[i].type == FRAME_TYPE_I);
        }
        zrtest::ProbeResult probe = zrtest::Ffprobe(WriteFrames(dir, frames, false));
        ASSERT_TRUE(probe.ran) << probe.stderrText;
        EXPECT_FALSE(probe.errors) << probe.stderrText;
        ASSERT_NE(probe.Video(), nullptr);
        EXPECT_EQ(probe.Video()->width, 642);
        EXPECT_EQ(probe.Video()->height, 362);
        EXPECT_EQ(probe.Video()->frames, kFrames - 1);
    }
}

// Losses spread over the clip: whatever is delivered is whole and decodes without an error.
TEST_F(H264Decode, LossesDeliverOnlyWholeFrames) {
    const struct {
        const char* name;
        std::vector<size_t> lost;  // packet indices
    } cases[] = {
        {"one packet in every 17",
         [&] {
             std::vector<size_t> v;
             for (size_t i = 5; i < packets.size(); i += 17)
                 v.push_back(i);
             return v;
         }()},
        {"a burst", {40, 41, 42, 43}},
        {"the first packet", {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Rig rig;
        for (size_t i = 0; i < packets.size(); ++i)
            if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end())
                rig.track.OnRecvPacket(packets[i].data(), uint32_t(packets[i].size()));
        const std::vector<DeliveredFrame>& frames = rig.client.frames;
        ASSERT_FALSE(frames.empty());
        EXPECT_LT(frames.size(), size_t(kFrames - 1));
        EXPECT_EQ(frames[0].type, FRAME_TYPE_I);
        for (const DeliveredFrame& f : frames) {
            bool whole = false;
            for (const std::vector<Bytes>& au : clip.accessUnits)
                whole = whole || FrameHoldsAccessUnit(f.data, au);
            EXPECT_TRUE(whole);
        }
        zrtest::ProbeResult probe = zrtest::Ffprobe(WriteFrames(dir, frames, false));
        ASSERT_TRUE(probe.ran) << probe.stderrText;
        EXPECT_FALSE(probe.errors) << probe.stderrText;
        ASSERT_NE(probe.Video(), nullptr);
        EXPECT_EQ(probe.Video()->frames, int(frames.size()));
    }
}

namespace {

// Keeps a copy of every frame the stream reports to its observers.
class FrameObserver : public CZrObject {
public:
    int32_t OnEvent(CZrObject*, uint32_t code, void* data, void*) {
        if (code != STREAM_EVENT_FRAME || data == nullptr) return 0;
        auto* packet = static_cast<CPacket*>(data);
        DeliveredFrame f;
        f.type = packet->FrameGetType();
        f.width = packet->FrameGetWidth();
        f.height = packet->FrameGetHeight();
        f.data.assign(packet->FrameGetData(), packet->FrameGetData() + packet->FrameGetLength());
        std::lock_guard<std::mutex> guard(lock);
        frames.push_back(std::move(f));
        return 0;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return frames.size();
    }
    std::mutex lock;
    std::vector<DeliveredFrame> frames;
};

}  // namespace

TEST_F(H264Decode, ClipOverInterleavedTcpSessionDecodes) {
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Clip\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
        "a=control:*\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1\r\na=control:trackID=0\r\n";
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(sdp));
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    FrameObserver observer;
    ASSERT_EQ(session.Connect(server.Url("/clip")), 0);
    session.client->Attach(&observer, static_cast<ZrSignalHandler>(&FrameObserver::OnEvent));
    ASSERT_TRUE(session.PollUntil(
        [&] {
            return session.client->videoTrack != nullptr &&
                   session.client->videoTrack->state == TRACK_PLAYING;
        },
        5000));
    for (const Bytes& p : packets)
        ASSERT_TRUE(server.SendInterleaved(0, std::string(p.begin(), p.end())));
    EXPECT_TRUE(session.PollUntil([&] { return observer.Count() >= size_t(kFrames - 1); }, 10000));
    session.Stop();
    session.client->Detach(&observer, static_cast<ZrSignalHandler>(&FrameObserver::OnEvent));

    ASSERT_EQ(observer.frames.size(), size_t(kFrames - 1));
    zrtest::ProbeResult probe = zrtest::Ffprobe(WriteFrames(dir, observer.frames, false));
    ASSERT_TRUE(probe.ran) << probe.stderrText;
    EXPECT_FALSE(probe.errors) << probe.stderrText;
    ASSERT_NE(probe.Video(), nullptr);
    EXPECT_EQ(probe.Video()->width, 642);
    EXPECT_EQ(probe.Video()->height, 362);
    EXPECT_EQ(probe.Video()->frames, kFrames - 1);
}
