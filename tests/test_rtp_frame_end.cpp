// Where a frame ends: on the next timestamp, or on the RTP marker once the track has learned to
// trust it. The same packets go through both rules; the frames must be the same bytes, and the
// marker rule may only deliver them sooner (and the last one, which has no next timestamp).
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "rtp/rtpaudio.h"
#include "rtp/rtph264.h"
#include "support/h26x_stream.h"
#include "support/track_fixture.h"
#include "support/zrh264head.h"

using namespace h26x;

namespace {

const Bytes kSps = Fixture("h264_642x362.sps");
const Bytes kPps = Fixture("h264_642x362.pps");

struct H264Rig : H26xRig<CRTPH264, CZrH264Head> {
    explicit H264Rig(bool viaMarker) : H26xRig(96, {kSps, kPps}) { viaReceive = viaMarker; }
};

// A rig whose track already trusts the marker: four single-packet frames, each marked.
struct TrustedRig : H264Rig {
    TrustedRig() : H264Rig(true) {
        for (int i = 0; i < 4; ++i, ts += 3600)
            Feed(seq++, ts, H264P(true, 30), true);
    }
    uint16_t seq = 1;
    uint32_t ts = 90000;
};

const int kFrames = 12;

// Frame i: a key frame every 6, fragmented into several FU-A packets; P frames of two slices,
// one packet each.
std::vector<Bytes> FramePayloads(int i) {
    if (i % 6 == 0) return H264Packets(H264Idr(true, 3000), 1200);
    return {H264P(true, 40 + size_t(i)), H264P(false, 20)};
}

// Which packets of a stream carry the marker: frame index, packet index, last of its frame.
using MarkerOf = std::function<bool(int frame, size_t packet, bool last)>;

struct Delivery {
    std::vector<DeliveredFrame> frames;
    std::vector<size_t> afterFrame;  // frames delivered once frame i's last packet was read
    std::string printed;
};

Delivery Feed(bool viaMarker, const MarkerOf& marker, const std::set<int>& lost) {
    PrintCapture capture;
    H264Rig rig(viaMarker);
    Delivery run;
    uint16_t seq = 65530;  // wraps on the way
    uint32_t ts = 0xFFFF0000u;
    int index = 0;
    for (int i = 0; i < kFrames; ++i, ts += 3600) {
        std::vector<Bytes> payloads = FramePayloads(i);
        for (size_t k = 0; k < payloads.size(); ++k, ++seq, ++index)
            if (!lost.count(index))
                rig.Feed(seq, ts, payloads[k], marker(i, k, k + 1 == payloads.size()));
        run.afterFrame.push_back(rig.sink.frames.size());
    }
    run.frames = rig.sink.frames;
    run.printed = PrintCapture::Text();
    return run;
}

}  // namespace

TEST(FrameEnd, BothRulesDeliverTheSameFrames) {
    const struct {
        const char* name;
        MarkerOf marker;
        std::set<int> lost;  // packet indices over the stream
        int soonFrom;        // first frame delivered as its last packet is read; -1: none
        bool lastToo;        // the marker rule also delivers the last frame
        bool reported;       // "RTP marker not trusted" is printed (once)
    } cases[] = {
        {"marker on the last packet of each frame",
         [](int, size_t, bool last) { return last; }, {}, CRTPMedia::kMarkerMatches, true, false},
        {"marker on every packet", [](int, size_t, bool) { return true; }, {}, -1, false, false},
        {"marker never set", [](int, size_t, bool) { return false; }, {}, -1, false, false},
        {"marker stops after frame 5",
         [](int frame, size_t, bool last) { return last && frame <= 5; }, {}, 3, false, true},
        {"marker only on the first packet of the stream",
         [](int frame, size_t packet, bool) { return frame == 0 && packet == 0; }, {}, -1, false,
         false},
        // A lost packet is never judged: the one that was lost may have carried the marker.
        // Packets: 3 of the key frame 0, then 2 per frame.
        {"the marker packet of P frame 4 lost", [](int, size_t, bool last) { return last; },
         {10}, 3, true, false},
        {"the middle packet of the first key frame lost",
         [](int, size_t, bool last) { return last; }, {1}, 3, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery next = Feed(false, c.marker, c.lost);
        Delivery marker = Feed(true, c.marker, c.lost);
        ASSERT_FALSE(next.frames.empty());
        ASSERT_EQ(marker.frames.size(), next.frames.size() + (c.lastToo ? 1 : 0));
        for (size_t i = 0; i < next.frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(marker.frames[i].data, next.frames[i].data);
            EXPECT_EQ(marker.frames[i].type, next.frames[i].type);
        }
        // The marker rule is never later, and from soonFrom on it is one frame sooner.
        for (int i = 0; i < kFrames; ++i) {
            SCOPED_TRACE(i);
            EXPECT_GE(marker.afterFrame[size_t(i)], next.afterFrame[size_t(i)]);
            bool soon = c.soonFrom >= 0 && i >= c.soonFrom;
            if (!soon) {
                EXPECT_EQ(marker.afterFrame[size_t(i)], next.afterFrame[size_t(i)]);
            }
        }
        if (c.soonFrom >= 0 && c.lost.empty()) {
            EXPECT_EQ(marker.afterFrame[size_t(c.soonFrom)], size_t(c.soonFrom) + 1);
        }
        size_t reports = 0;
        for (size_t at = marker.printed.find("RTP marker not trusted"); at != std::string::npos;
             at = marker.printed.find("RTP marker not trusted", at + 1))
            ++reports;
        EXPECT_EQ(reports, c.reported ? 1u : 0u) << marker.printed;
    }
}

// A sender whose marker has been trusted, then sets it on a packet in the middle of a frame:
// the frame was delivered at that packet, so what follows of it must not come out as a frame
// of its own, and the P frames after it wait for the next key frame.
TEST(FrameEnd, MarkerInsideAFrameAfterTrustDropsTheRest) {
    PrintCapture capture;
    TrustedRig rig;
    uint16_t& seq = rig.seq;
    uint32_t& ts = rig.ts;
    ASSERT_EQ(rig.sink.frames.size(), 4u);
    rig.Feed(seq++, ts, H264P(true, 30), true);   // delivered at once
    rig.Feed(seq++, ts, H264P(false, 30), true);  // same timestamp after the marker
    ts += 3600;
    rig.Feed(seq++, ts, H264P(true, 30), true);
    ts += 3600;
    EXPECT_EQ(rig.sink.frames.size(), 5u);
    rig.Feed(seq++, ts, H264Idr(true, 30), true);
    ts += 3600;
    rig.Feed(seq++, ts, H264P(true, 30), false);
    ASSERT_EQ(rig.sink.frames.size(), 6u);
    EXPECT_EQ(rig.sink.frames.back().type, FRAME_TYPE_I);
    EXPECT_NE(PrintCapture::Text().find("RTP marker not trusted"), std::string::npos);
}

// A marker on a fragment that does not end its unit cannot end the frame: the frame waits for
// its next timestamp, whole.
TEST(FrameEnd, MarkerInsideAnOpenFragmentIsNotTrusted) {
    PrintCapture capture;
    TrustedRig rig;
    uint16_t& seq = rig.seq;
    const uint32_t ts = rig.ts;
    std::vector<Bytes> fragments = H264Packets(H264Idr(true, 3000), 1200);
    ASSERT_GE(fragments.size(), 3u);
    for (const Bytes& f : fragments)
        rig.Feed(seq++, ts, f, true);
    EXPECT_EQ(rig.sink.frames.size(), 4u);
    rig.Feed(seq++, ts + 3600, H264P(true, 30), true);
    ASSERT_EQ(rig.sink.frames.size(), 5u);
    EXPECT_EQ(H264Types(rig.sink.frames.back().data), (std::vector<int>{7, 8, 5}));
}

// Audio packets that each hold whole frames and carry the marker (as AAC senders mark them)
// are delivered as they are read; G.711's marker on the first packet of a talkspurt only is
// not taken for a frame end.
TEST(FrameEnd, AudioPacketsWithTheMarkerAreDeliveredWhenRead) {
    PrintCapture quiet;
    for (bool talkspurt : {false, true}) {
        SCOPED_TRACE(talkspurt ? "marker on the first packet only" : "marker on every packet");
        DepackRig<CRTPPCMA> rig(8, 8000);
        rig.viaReceive = true;
        std::vector<size_t> delivered;
        for (uint16_t i = 0; i < 8; ++i) {
            rig.Feed(i, 160u * i, Filled(160, uint8_t(i)), talkspurt ? i == 0 : true);
            delivered.push_back(rig.sink.frames.size());
        }
        for (size_t i = 0; i < delivered.size(); ++i)
            EXPECT_EQ(delivered[i], !talkspurt && i >= CRTPMedia::kMarkerMatches ? i + 1 : i) << i;
        for (size_t i = 0; i < rig.sink.frames.size(); ++i)
            EXPECT_EQ(rig.sink.frames[i].data, Filled(160, uint8_t(i))) << i;
    }
}
