// Depacketizer bases: header checks, frame end and loss rules, the frame-size bound, frame rate,
// frame times and the playback range of the URL.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <tuple>
#include <utility>
#include <ctime>
#include <string>

#include "rtp/rtpaudioframe.h"
#include "rtp/rtpframerate.h"
#include "rtp/rtph264.h"
#include "support/h26x_stream.h"
#include "support/track_fixture.h"
#include "support/zrh264head.h"

using namespace h26x;

namespace {

const Bytes kSps = Fixture("h264_642x362.sps");
const Bytes kPps = Fixture("h264_642x362.pps");

struct H264Rig : H26xRig<CRTPH264, CZrH264Head> {
    H264Rig() : H26xRig(96, {kSps, kPps}) {}
};

// A video class that gathers payloads as they come and delivers every frame it is given, so
// that the base's own decisions show alone. It never confirms the head of a frame.
class CRawVideo : public CRTPMediaVideo {
public:
    explicit CRawVideo(CRTPSocket* t) : CRTPMediaVideo(t) {}
    int32_t OnRecvRTP(CRTPParser* packet) override {
        int32_t r = CRTPMediaVideo::OnRecvRTP(packet);
        if (r != 0) return r;
        keyFrame = 1;
        return AppendFrame(packet->Payload(), packet->PayloadLength());
    }
    int32_t PackFrame() override {
        broken = 0;
        return DeliverVideoFrame(FRAME_TYPE_I, CODEC_H264, 0, 0, true, 0);
    }
};

// An audio class that records what the base tells it at each frame end.
class CRawAudio : public CRTPMediaAudio {
public:
    explicit CRawAudio(CRTPSocket* t) : CRTPMediaAudio(t) {}
    int32_t SetupDesc(CZrMediaDesc*) override { return 0; }
    int32_t OnRecvRTP(CRTPParser* packet) override {
        int32_t r = CRTPMediaAudio::OnRecvRTP(packet);
        if (r != 0) return r;
        starts.push_back(startAfterGap);
        return frame.AppendDAT(packet->Payload(), packet->PayloadLength()) < 0 ? -1 : 0;
    }
    int32_t PackFrame() override {
        packed.push_back(std::string(frame.data, frame.length) + (lost ? "!" : ""));
        return 0;
    }
    std::vector<std::string> packed;  // frame bytes, "!" when marked lost
    std::vector<bool> starts;         // startAfterGap as each packet was added
};

int64_t MsOf(const CZrTime& t) {
    return RecordMs(t.record, t.millisecond);
}

}  // namespace

// --- Header checks ------------------------------------------------------------------------

TEST(RTPMedia, ForeignPayloadTypeIsDroppedWithoutBookkeeping) {
    H264Rig rig;
    ASSERT_EQ(rig.Feed(100, 1000, H264Idr()), 0);
    // Same timestamp and a new one, sequence numbers out of line: none of it counts.
    EXPECT_EQ(rig.Feed(500, 1000, H264Idr(false), false, 97), -10);
    EXPECT_EQ(rig.Feed(501, 9999, H264P(), false, 0), -10);
    EXPECT_EQ(rig.media->seq, 100);
    EXPECT_EQ(rig.media->timestamp, 1000u);
    EXPECT_EQ(rig.media->frame.length, 4u + H264Idr().size());
    EXPECT_EQ(rig.Feed(101, 4600, H264P()), 0);
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    EXPECT_EQ(H264Types(rig.sink.frames[0].data), (std::vector<int>{7, 8, 5}));
    EXPECT_EQ(rig.media->broken, 0u);
}

// The SSRC rules, on H.264: each row a packet sequence of sources A and B (each with its own
// sequence numbers, one timestamp a frame) and the frames a receiver must give.
TEST(RTPMedia, SsrcRules) {
    const uint32_t A = 0xAAAA0001, B = 0xBBBB0002;
    struct Packet {
        uint32_t ssrc;
        uint32_t frame;  // timestamp = 1000 + 3600 * frame
        Bytes payload;
    };
    auto run = [](uint32_t ssrc, uint32_t firstFrame, uint32_t frames, uint32_t perFrame) {
        std::vector<Packet> out;
        for (uint32_t f = 0; f < frames; ++f)
            for (uint32_t k = 0; k < perFrame; ++k)
                out.push_back({ssrc, firstFrame + f, H264P(k == 0)});
        return out;
    };
    auto join = [](std::vector<std::vector<Packet>> parts) {
        std::vector<Packet> out;
        for (auto& part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const std::vector<int> I = {7, 8, 5}, I2 = {7, 8, 5, 5}, P = {1};
    const struct {
        const char* name;
        uint32_t transportSsrc;
        std::vector<Packet> packets;
        std::vector<std::vector<int>> frames;
    } cases[] = {
        {"the SSRC of the first packet is latched",
         0,
         {{A, 0, H264Idr()}, {A, 1, H264P()}, {A, 2, H264P()}},
         {I, P}},
        {"Transport's SSRC is a hint: the stream's own is taken",
         0x01020304,
         {{A, 0, H264Idr()}, {A, 1, H264P()}, {A, 2, H264P()}},
         {I, P}},
        {"packets of another source are dropped on their own",
         0,
         {{A, 0, H264Idr()},
          {B, 7, H264P()},
          {A, 0, H264Idr(false)},
          {B, 7, H264P(false)},
          {A, 1, H264P()},
          {B, 8, H264P()},
          {A, 2, H264P()},
          {A, 3, H264P()}},
         {I2, P, P}},
        {"a burst of another source within one timestamp is no switch",
         0,
         join({{{A, 0, H264Idr()}}, run(B, 9, 1, 20), {{A, 1, H264P()}, {A, 2, H264P()}}}),
         {I, P}},
        {"a run shorter than a switch is dropped",
         0,
         join({{{A, 0, H264Idr()}}, run(B, 9, 31, 1), {{A, 1, H264P()}, {A, 2, H264P()}}}),
         {I, P}},
        {"two live sources interleaved: runs of ten of the other are no switch",
         0,
         join({{{A, 0, H264Idr()}},
               run(B, 9, 10, 1),
               {{A, 1, H264P()}},
               run(B, 19, 10, 1),
               {{A, 2, H264P()}},
               run(B, 29, 10, 1),
               {{A, 3, H264P()}}}),
         {I, P, P}},
        {"a switch for good is followed from the next key frame",
         0,
         join({{{A, 0, H264Idr()}, {A, 1, H264P()}},
               run(B, 9, 11, 3),
               {{B, 20, H264Idr()}, {B, 21, H264P()}, {B, 22, H264P()}}}),
         {I, I, P}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture quiet;
        H264Rig rig;
        rig.media->ssrc = c.transportSsrc;
        uint16_t seqA = 100, seqB = 5000;
        for (const Packet& p : c.packets)
            rig.Feed(p.ssrc == A ? seqA++ : seqB++, 1000 + 3600 * p.frame, p.payload, false, 255,
                     p.ssrc);
        ASSERT_EQ(rig.sink.frames.size(), c.frames.size());
        for (size_t i = 0; i < c.frames.size(); ++i)
            EXPECT_EQ(H264Types(rig.sink.frames[i].data), c.frames[i]) << i;
    }
}

// One message per session for packets of another source, the new source first.
TEST(RTPMedia, ForeignSsrcIsReportedOnce) {
    PrintCapture capture;
    H264Rig rig;
    ASSERT_EQ(rig.Feed(1, 1000, H264Idr(), false, 255, 0xAAAA0001), 0);
    EXPECT_EQ(rig.Feed(2, 1000, H264Idr(false), false, 255, 0xBBBB0002), -15);
    EXPECT_EQ(rig.Feed(3, 4600, H264Idr(), false, 255, 0xBBBB0002), -15);
    EXPECT_EQ(rig.media->seq, 1);
    EXPECT_EQ(rig.media->broken, 0u);
    const std::string line = "video SSRC Error: curr-ssrc = 0xbbbb0002, prev-ssrc = 0xaaaa0001\n";
    EXPECT_EQ(capture.Text().find(line), capture.Text().rfind(line));
    EXPECT_NE(capture.Text().find(line), std::string::npos);
}

TEST(RTPMedia, SequenceWrapIsContinuous) {
    H264Rig rig;
    ASSERT_EQ(rig.Feed(65534, 1000, H264Idr(true)), 0);
    ASSERT_EQ(rig.Feed(65535, 1000, H264Idr(false)), 0);
    ASSERT_EQ(rig.Feed(0, 1000, H264Idr(false)), 0);
    ASSERT_EQ(rig.Feed(1, 4600, H264P()), 0);
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    EXPECT_EQ(H264Types(rig.sink.frames[0].data), (std::vector<int>{7, 8, 5, 5, 5}));
    EXPECT_EQ(rig.media->prevSeq, 0);
    EXPECT_EQ(rig.media->broken, 0u);
}

TEST(RTPMedia, GapInsideAFrameStopsItsAssembly) {
    PrintCapture capture;
    H264Rig rig;
    ASSERT_EQ(rig.Feed(10, 1000, H264Idr(true)), 0);
    EXPECT_EQ(rig.Feed(12, 1000, H264Idr(false)), -15);
    EXPECT_EQ(rig.media->frame.length, 0u);
    // Nothing more of that frame is taken, an AUD included.
    EXPECT_EQ(rig.Feed(13, 1000, H264Aud()), -15);
    EXPECT_EQ(rig.Feed(14, 1000, H264Idr(false)), -15);
    EXPECT_EQ(rig.media->frame.length, 0u);
    EXPECT_NE(capture.Text().find("SN Error: cur-sn = 12, prev-sn = 10\n"), std::string::npos);
    // A repeated packet is a break in the sequence too.
    EXPECT_EQ(rig.Feed(15, 4600, H264Idr()), 0);
    EXPECT_EQ(rig.Feed(15, 4600, H264Idr(false)), -15);
    rig.Feed(16, 8200, H264P());
    EXPECT_TRUE(rig.sink.frames.empty());
}

TEST(RTPMedia, NewTimestampOnAnEmptyBufferDeliversNothing) {
    H264Rig rig;
    EXPECT_EQ(rig.Feed(1, 1000, Bytes{0x00, 0x11}), -15);  // refused: nothing gathered
    EXPECT_EQ(rig.Feed(2, 4600, H264P()), 0);
    EXPECT_TRUE(rig.sink.frames.empty());
    EXPECT_EQ(rig.media->broken, 0u);
}

// A class that never confirms frame heads drops the frame after a gap at a timestamp change.
TEST(RTPMedia, FrameAfterAGapIsDroppedUnlessItsHeadIsShown) {
    PrintCapture quiet;
    DepackRig<CRawVideo> rig(26);
    ASSERT_EQ(rig.Feed(1, 1000, Bytes{1}, true), 0);
    ASSERT_EQ(rig.Feed(3, 4600, Bytes{2}, true), 0);  // frame 1 ended with its marker
    ASSERT_EQ(rig.Feed(4, 8200, Bytes{3}, true), 0);
    ASSERT_EQ(rig.Feed(5, 11800, Bytes{4}, true), 0);
    ASSERT_EQ(rig.sink.frames.size(), 2u);
    EXPECT_EQ(rig.sink.frames[0].data, Bytes{1});
    EXPECT_EQ(rig.sink.frames[1].data, Bytes{3});
}

TEST(RTPMedia, ResetFrameAndSetupDesc) {
    H264Rig rig;
    rig.Feed(1, 1000, H264Idr());
    rig.media->frameType = FRAME_TYPE_VI;
    rig.media->ResetFrame(false);
    EXPECT_EQ(rig.media->broken, 0u);
    EXPECT_EQ(rig.media->keyFrame, 255);
    EXPECT_EQ(rig.media->frameType, 255);
    EXPECT_EQ(rig.media->flags, 0);
    EXPECT_EQ(rig.media->frame.length, 0u);
    rig.media->ResetFrame(true);
    EXPECT_EQ(rig.media->broken, 1u);
    rig.media->ResetFrame(false);
    EXPECT_EQ(rig.media->broken, 1u);

    CZrMediaDesc* desc = CZrMediaDesc::Create(1);
    EXPECT_EQ(rig.media->SetupDesc(desc), 0);
    ASSERT_NE(desc->GetVideoHead(), nullptr);
    EXPECT_EQ(desc->GetVideoHead()->GetWidth(), 642);
    EXPECT_EQ(rig.media->GetVideoHead(), rig.media->head);
    DepackRig<CRawVideo> raw(26);
    EXPECT_EQ(raw.media->SetupDesc(desc), -7);
    desc->Release();
}

// A frame past the size bound is dropped whole, reported once; the next IDR plays.
TEST(RTPMedia, OversizedFrameIsDroppedWhole) {
    PrintCapture capture;
    H264Rig rig;
    uint16_t seq = 1;
    for (int frame = 0; frame < 2; ++frame) {
        uint32_t ts = 1000 + 3600 * uint32_t(frame);
        Bytes fragment(1400, 0x55);
        fragment[0] = 0x7C;
        fragment[1] = 0x85;  // start
        rig.Feed(seq++, ts, fragment);
        fragment[1] = 0x05;
        size_t count = CRTPMediaVideo::kMaxFrameSize / 1398 + 2;
        for (size_t i = 0; i < count; ++i)
            rig.Feed(seq++, ts, fragment);
        EXPECT_LE(rig.media->frame.length, CRTPMediaVideo::kMaxFrameSize);
    }
    EXPECT_EQ(rig.Feed(seq++, 8200, H264Idr()), 0);
    rig.Feed(seq++, 11800, H264P());
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    EXPECT_EQ(rig.sink.frames[0].data.size(), 8 + kSps.size() + kPps.size() + 4 + H264Idr().size());
    const std::string line = "frame larger than 8388608 bytes dropped";
    EXPECT_NE(capture.Text().find(line), std::string::npos);
    EXPECT_EQ(capture.Text().find(line), capture.Text().rfind(line));
}

TEST(RTPMedia, FramesJustUnderTheBoundGoThrough) {
    H264Rig rig;
    Bytes big = H264Idr(true, 5 * 1024 * 1024);
    uint16_t seq = 1;
    for (const Bytes& p : H264Packets(big, 1400))
        rig.Feed(seq++, 1000, p);
    rig.Feed(seq++, 4600, H264P());
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    EXPECT_EQ(SplitAnnexB(rig.sink.frames[0].data).back(), big);
}

// --- Audio base ---------------------------------------------------------------------------

TEST(RTPMedia, AudioBaseKeepsGatheringAndMarksLosses) {
    PrintCapture quiet;
    const struct {
        const char* name;
        std::vector<std::tuple<uint16_t, uint32_t, char, bool>> packets;  // seq, ts, byte, M
        std::vector<std::string> packed;
        std::vector<bool> starts;
    } cases[] = {
        {"no loss",
         {{1, 100, 'a', 0}, {2, 100, 'b', 0}, {3, 200, 'c', 0}, {4, 300, 'd', 0}},
         {"ab", "c"},
         {false, false, false, false}},
        {"gap inside a frame: emptied, later packets gathered, marked lost",
         {{1, 100, 'a', 0}, {3, 100, 'b', 0}, {4, 200, 'c', 0}},
         {"b!"},
         {false, false, false}},
        {"gap at a timestamp change without marker: the ending frame is marked",
         {{1, 100, 'a', 0}, {3, 200, 'b', 0}, {4, 300, 'c', 0}},
         {"a!", "b"},
         {false, true, false}},
        {"gap at a timestamp change after a marker: the ending frame is whole",
         {{1, 100, 'a', 1}, {3, 200, 'b', 1}, {4, 300, 'c', 1}},
         {"a", "b"},
         {false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DepackRig<CRawAudio> rig(8);
        for (const auto& [s, ts, byte, m] : c.packets)
            EXPECT_EQ(rig.Feed(s, ts, Bytes{uint8_t(byte)}, m), 0);
        EXPECT_EQ(rig.media->packed, c.packed);
        EXPECT_EQ(rig.media->starts, c.starts);
    }
    DepackRig<CRawAudio> rig(8);
    EXPECT_EQ(rig.Feed(1, 100, Bytes{1}, false, 0), -10);
    EXPECT_EQ(rig.Feed(1, 100, Bytes{1}, false, 8, 0x1), 0);
    EXPECT_EQ(rig.Feed(2, 100, Bytes{1}, false, 8, 0x2), -15);
    EXPECT_EQ(rig.media->frame.length, 1u);  // dropped on its own
}

// --- Frame rate and frame times ------------------------------------------------------------

// A stream in decode order: frame i has the presentation slot pts[i] (in frame intervals);
// `lost` frames lose their one packet (a sequence gap), `skipped` ones are never sent (the
// sender dropped them: no gap). Frames whose index is a multiple of keyEvery are IDR.
struct VideoStream {
    VideoStream(std::vector<int> p, uint32_t i = 3600, uint32_t t = 90000, int k = 12,
                std::set<int> l = {}, std::set<int> s = {})
        : pts(std::move(p)),
          interval(i),
          ts0(t),
          keyEvery(k),
          lost(std::move(l)),
          skipped(std::move(s)) {}
    std::vector<int> pts;
    uint32_t interval;
    uint32_t ts0;
    int keyEvery;
    std::set<int> lost, skipped;
};

// x264's order with two B-frames: I0 P3 B1 B2 P6 B4 B5 ..., `groups` groups after the I.
std::vector<int> WithBFrames(int groups) {
    std::vector<int> pts{0};
    for (int g = 0; g < groups; ++g) {
        int base = 3 * g;
        pts.insert(pts.end(), {base + 3, base + 1, base + 2});
    }
    return pts;
}

std::vector<int> InOrder(int n) {
    std::vector<int> pts;
    for (int i = 0; i < n; ++i)
        pts.push_back(i);
    return pts;
}

// Feeds the stream, one packet per frame, and a flush at the end.
void Play(H264Rig& rig, const VideoStream& v) {
    uint16_t seq = 100;
    for (size_t i = 0; i < v.pts.size(); ++i) {
        if (v.skipped.count(int(i))) continue;
        uint32_t ts = v.ts0 + uint32_t(v.pts[i]) * v.interval;
        bool key = int(i) % v.keyEvery == 0;
        if (!v.lost.count(int(i))) rig.Feed(seq, ts, key ? H264Idr() : H264P());
        ++seq;
    }
    rig.Feed(seq, v.ts0 + uint32_t(v.pts.size() + 10) * v.interval, H264P());
}

// The estimate follows the frames' timestamps: B-frames, frames the sender skipped and frames
// lost on the way leave it at the stream's rate from the first frames on (with B-frames the
// first frame knows only the step to the P-frame decoded after it, three intervals, and the
// second adds one interval: the third has two steps that agree).
TEST(RTPMedia, FrameRateFollowsTheTimestamps) {
    std::set<int> tenPercent;
    for (int i = 0; i < 120; ++i)
        if ((i * 7) % 10 == 3) tenPercent.insert(i);  // 3, 11, 19 ...: one frame in ten
    const struct {
        const char* name;
        VideoStream stream;
        double fps;
        size_t exactFrom;  // first delivered frame that must read fps
    } cases[] = {
        {"25 fps in order", {InOrder(60)}, 25.0, 0},
        {"30 fps in order", {InOrder(60), 3000}, 30.0, 0},
        {"25 fps with B-frames", {WithBFrames(40)}, 25.0, 2},
        {"30 fps with B-frames", {WithBFrames(40), 3000}, 30.0, 2},
        {"25 fps with B-frames, 10 % lost",
         {WithBFrames(40), 3600, 90000, 12, tenPercent},
         25.0,
         2},
        {"30 fps with B-frames, 10 % skipped",
         {WithBFrames(40), 3000, 90000, 12, {}, tenPercent},
         30.0,
         2},
        {"29.97 fps across the wrap", {WithBFrames(40), 3003, 0xFFFF0000u}, 90000.0 / 3003, 2},
        {"key frames only after a loss: the rate holds",
         {WithBFrames(40), 3600, 90000, 12, {3, 4, 5, 6, 7, 8, 9, 10, 11, 15, 16, 17, 18, 19}},
         25.0,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Rig rig;
        Play(rig, c.stream);
        ASSERT_GT(rig.sink.frames.size(), 30u);
        for (size_t i = c.exactFrom; i < rig.sink.frames.size(); ++i)
            ASSERT_NEAR(rig.sink.frames[i].fps, c.fps, 0.001) << "frame " << i;
    }
}

// The rate is known once two timestamps are: a lone frame of a stream that ends reports none.
// After a discontinuity (a seek, another source) the frames before it no longer count, and the
// rate changes once two steps of the new frames agree.
TEST(RTPMedia, FrameRateStartsAgainAfterADiscontinuity) {
    CRTPFrameRate rate;
    EXPECT_EQ(rate.AddFrame(1000), 0.0);
    EXPECT_EQ(rate.AddFrame(1000), 0.0);  // equal timestamps tell nothing
    uint32_t next = 4600;
    EXPECT_DOUBLE_EQ(rate.AddFrame(1000, &next), 25.0);
    EXPECT_DOUBLE_EQ(rate.AddFrame(4600), 25.0);
    // Ten seconds on, at 50 fps.
    uint32_t ts = 4600 + 900000;
    EXPECT_DOUBLE_EQ(rate.AddFrame(ts), 25.0);
    EXPECT_DOUBLE_EQ(rate.AddFrame(ts + 1800), 25.0);
    EXPECT_DOUBLE_EQ(rate.AddFrame(ts + 3600), 50.0);
}

// A rate the SDP declared stands in for the first frames, whose one step may span B-frames,
// and gives way as soon as two steps of the timestamps agree on another.
TEST(RTPMedia, DeclaredFrameRateHoldsUntilTheTimestampsAgree) {
    CRTPFrameRate withBFrames;
    withBFrames.Seed(25.0);
    uint32_t p3 = 10800, b1 = 3600, b2 = 7200;
    EXPECT_DOUBLE_EQ(withBFrames.AddFrame(0, &p3), 25.0);
    EXPECT_DOUBLE_EQ(withBFrames.AddFrame(p3, &b1), 25.0);
    EXPECT_DOUBLE_EQ(withBFrames.AddFrame(b1, &b2), 25.0);

    CRTPFrameRate declaredWrong;
    declaredWrong.Seed(30.0);
    uint32_t next = 3600;
    EXPECT_DOUBLE_EQ(declaredWrong.AddFrame(0, &next), 30.0);
    next = 7200;
    EXPECT_DOUBLE_EQ(declaredWrong.AddFrame(3600, &next), 25.0);
}

int64_t FrameMs(const DeliveredFrame& f) {
    return RecordMs(f.time, f.millisecond);
}

// Each frame is stamped from its own timestamp, in presentation order (B-frames earlier and
// later than the frame before by a frame or two), across the 32-bit wrap, and with a playback
// range the first frame reads the range's start exactly. Live, the times run on the RTP clock
// from one anchor taken at the first frame: neither key frames nor delivery faster than real
// time (these frames all arrive at once) move it.
TEST(RTPMedia, FrameTimesFollowTheirOwnTimestamps) {
    const struct {
        const char* name;
        VideoStream stream;
        std::vector<int64_t> ms;  // expected times from the first frame's, in ms
    } cases[] = {
        {"in order, a key frame every 3",
         {InOrder(8), 3600, 90000, 3},
         {0, 40, 80, 120, 160, 200, 240, 280}},
        {"B-frames", {WithBFrames(3)}, {0, 120, 40, 80, 240, 160, 200, 360, 280, 320}},
        {"B-frames across the wrap",
         {WithBFrames(3), 3600, 0xFFFFB000u},
         {0, 120, 40, 80, 240, 160, 200, 360, 280, 320}},
        {"ticks truncated to ms", {{0, 25, 50, 51}, 3600 / 10}, {0, 100, 200, 204}},
        {"a 3 s step is followed", {{0, 1, 76, 77}}, {0, 40, 3040, 3080}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool playback : {true, false}) {
            SCOPED_TRACE(playback ? "playback" : "live");
            H264Rig rig;
            if (playback) {
                rig.media->ParseTimeRange("rtsp://10.0.0.5/replay/ch1/b1704456000/e1704459600");
                ASSERT_NE(rig.media->startTime, nullptr);
            }
            CZrTime before(nullptr, 0);
            before.FillCurrentTime(false);
            Play(rig, c.stream);
            CZrTime after(nullptr, 0);
            after.FillCurrentTime(false);
            ASSERT_EQ(rig.sink.frames.size(), c.ms.size());
            int64_t first = FrameMs(rig.sink.frames[0]);
            if (playback) {
                EXPECT_EQ(first, MsOf(*rig.media->startTime));
            } else {
                EXPECT_GE(first, MsOf(before));
                EXPECT_LE(first, MsOf(after));
            }
            for (size_t i = 0; i < c.ms.size(); ++i)
                EXPECT_EQ(FrameMs(rig.sink.frames[i]) - first, c.ms[i]) << "frame " << i;
        }
    }
}

// A step of more than a few seconds, or another source, is a discontinuity: the live anchor is
// taken again there, so the frame reads the wall clock rather than ten seconds ahead of it.
TEST(RTPMedia, LiveAnchorIsTakenAgainOnlyAtADiscontinuity) {
    H264Rig rig;
    uint16_t seq = 1;
    CZrTime before(nullptr, 0);
    before.FillCurrentTime(false);
    rig.Feed(seq++, 1000, H264Idr());
    rig.Feed(seq++, 4600, H264P());
    rig.Feed(seq++, 4600 + 900000, H264Idr());  // ten seconds on
    rig.Feed(seq++, 8200 + 900000, H264P());
    rig.media->ssrc = 0x55667788;  // the source changed (a follower of SSRC changes sets this)
    rig.Feed(seq++, 777777, H264Idr(), false, 255, 0x55667788);
    rig.Feed(seq++, 781377, H264P(), false, 255, 0x55667788);
    rig.Feed(seq++, 784977, H264P(), false, 255, 0x55667788);
    CZrTime now(nullptr, 0);
    now.FillCurrentTime(false);
    ASSERT_EQ(rig.sink.frames.size(), 6u);
    std::vector<int64_t> t;
    for (const DeliveredFrame& f : rig.sink.frames)
        t.push_back(FrameMs(f));
    EXPECT_EQ(t[1] - t[0], 40);
    EXPECT_GE(t[2], t[0]) << "re-anchored at the jump";
    EXPECT_LE(t[2], MsOf(now));
    EXPECT_EQ(t[3] - t[2], 40);
    EXPECT_GE(t[4], t[0]) << "re-anchored at the new source";
    EXPECT_LE(t[4], MsOf(now));
    EXPECT_EQ(t[5] - t[4], 40);
}

// --- Playback range -----------------------------------------------------------------------

TEST(RTPMedia, ParseTimeRangeConventions) {
    auto local = [](time_t s) {
        struct tm parts;
        localtime_r(&s, &parts);
        return ZrTimeRecord{uint16_t(parts.tm_year + 1900), uint8_t(parts.tm_mon + 1),
                            uint8_t(parts.tm_mday),         uint8_t(parts.tm_hour),
                            uint8_t(parts.tm_min),          uint8_t(parts.tm_sec)};
    };
    const ZrTimeRecord none{};
    const struct {
        const char* url;
        bool start, end;
        ZrTimeRecord startRecord, endRecord;
    } cases[] = {
        // "tracks": more than 25 characters from the keyword on.
        {"rtsp://h/Streaming/tracks/101?starttime=20240105T120000Z&endtime=20240105T130000Z",
         true,
         false,
         {2024, 1, 5, 12, 0, 0},
         none},
        {"rtsp://h/tracks/101?starttime=20240105T120000Z&endtime=20240105T130000Z&a=1",
         true,
         true,
         {2024, 1, 5, 12, 0, 0},
         {2024, 1, 5, 13, 0, 0}},
        {"rtsp://h/tracks/101?starttime=20240105T120000Z",
         true,
         false,
         {2024, 1, 5, 12, 0, 0},
         none},                                                                       // 26
        {"rtsp://h/tracks/101?starttime=20240105T120000", false, false, none, none},  // 25
        // The time is made even when its text does not parse.
        {"rtsp://h/tracks/101?starttime=2024-01-05 12:00:00Z&x", true, false, none, none},
        // "playback": at least 30 characters.
        {"rtsp://h/playback?starttime=2024_01_05_12_00_00&endtime=2024_01_05_13_00_00&x=1",
         true,
         true,
         {2024, 1, 5, 12, 0, 0},
         {2024, 1, 5, 13, 0, 0}},
        {"rtsp://h/playback?starttime=2024_01_05_12_00_00&endtime=2024_01_05_13_00_00",
         true,
         false,
         {2024, 1, 5, 12, 0, 0},
         none},
        {"rtsp://h/playback?starttime=2024-01-05-12-00-00&endtime=2024_01_05_13_00_00&x=1",
         false,
         true,
         none,
         {2024, 1, 5, 13, 0, 0}},
        // "replay": Unix seconds, begin field of at least 4 characters.
        {"rtsp://10.0.0.5/replay/ch1/b1704456000/e1704459600", true, true, local(1704456000),
         local(1704459600)},
        {"rtsp://10.0.0.5/replay/ch1/b1234/e1704459600", true, true, local(1234),
         local(1704459600)},
        {"rtsp://10.0.0.5/replay/ch1/b123/e1704459600", false, false, none, none},
        {"rtsp://10.0.0.5/replay/ch1/b1704456000", false, false, none, none},
        {"rtsp://10.0.0.5/replay/ch1/b-1704456000/e1704459600", false, true, none,
         local(1704459600)},
        {"rtsp://10.0.0.5/replay", false, false, none, none},
        // "tracks" is tried first, even when a later keyword fits better.
        {"rtsp://h/playback/tracks?starttime=2024_01_05_12_00_00&endtime=2024_01_05_13_00_00", true,
         true, none, none},
        {"rtsp://h/live/ch1?starttime=20240105T120000Z&endtime=20240105T130000Z&more", false, false,
         none, none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        CRTPSocket track;
        auto* media = new CRTPH264(&track);
        track.media = media;
        media->ParseTimeRange(c.url);
        ASSERT_EQ(media->startTime != nullptr, c.start);
        ASSERT_EQ(media->endTime != nullptr, c.end);
        auto same = [](const ZrTimeRecord& a, const ZrTimeRecord& b) {
            return std::memcmp(&a, &b, sizeof(a)) == 0;
        };
        if (c.start) {
            EXPECT_TRUE(same(media->startTime->record, c.startRecord));
        }
        if (c.end) {
            EXPECT_TRUE(same(media->endTime->record, c.endRecord));
        }
    }
}

TEST(RTPMedia, NullTrackIsReported) {
    PrintCapture capture;
    CRTPH264 media(nullptr);
    EXPECT_EQ(media.startTime, nullptr);
    EXPECT_NE(capture.Text().find("rtpmedia====>(Func = CRTPMedia::CRTPMedia, line = 8)\n"),
              std::string::npos);
}
