// H.264 depacketizer: tables of packet sequences (forms, losses, markers) and what comes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "rtp/rtph264.h"
#include "support/h26x_stream.h"
#include "support/track_fixture.h"
#include "support/zrbase64.h"
#include "support/zrh264head.h"

using namespace h26x;

namespace {

// The first byte of each fixture is the NAL header and the rest is the body, which is how SetNAL
// takes them below. ExpectFrames relies on these sets describing a 642x362 picture.
const Bytes kSps = Fixture("h264_642x362.sps");
const Bytes kPps = Fixture("h264_642x362.pps");

struct H264Rig : H26xRig<CRTPH264, CZrH264Head> {
    // withSets: the head already holds the SPS and PPS (as from sprop-parameter-sets).
    explicit H264Rig(bool withSets = true)
        : H26xRig(96, withSets ? std::vector<Bytes>{kSps, kPps} : std::vector<Bytes>{}) {}
};

// What one delivered frame must look like: its frame type, and the NAL unit types in it in order,
// with any SPS (7) and PPS (8) put in front counted too.
struct Out {
    uint8_t type;
    std::vector<int> nals;
};

// Compares delivered frames with the expected list by type, unit order, codec and picture size.
// The counts are compared first because the loop indexes both lists by the size of want.
void ExpectFrames(const std::vector<DeliveredFrame>& got, const std::vector<Out>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(H264Types(got[i].data), want[i].nals);
        EXPECT_EQ(got[i].codec, CODEC_H264);
        EXPECT_EQ(got[i].width, 642);
        EXPECT_EQ(got[i].height, 362);
    }
}

// SPS, PPS, IDR slice: what a lone IDR slice becomes once the stored sets are put in front of it.
const std::vector<int> kPrefixIdr = {7, 8, 5};

}  // namespace

// --- Packetization forms ------------------------------------------------------------------

TEST(RTPH264, PacketizationForms) {
    Bytes bigIdr = H264Idr(true, 3000);
    const struct {
        const char* name;
        std::vector<FramePackets> frames;
        std::vector<Out> out;
    } cases[] = {
        {"single NAL units with SPS and PPS in band: no prefix added",
         {{kSps, kPps, H264Idr()}, {H264P()}},
         {{FRAME_TYPE_I, {7, 8, 5}}, {FRAME_TYPE_P, {1}}}},
        {"key frame without sets in band gets the stored ones in front",
         {{H264Idr()}, {H264P()}},
         {{FRAME_TYPE_I, kPrefixIdr}, {FRAME_TYPE_P, {1}}}},
        {"only the PPS in band: the SPS is added",
         {{kPps, H264Idr()}},
         {{FRAME_TYPE_I, {7, 8, 5}}}},
        {"STAP-A with SPS and PPS, then FU-A",
         {[&] {
             FramePackets f{H264StapA({kSps, kPps})};
             for (Bytes& p : H264FuA(bigIdr, 3))
                 f.push_back(p);
             return f;
         }()},
         {{FRAME_TYPE_I, {7, 8, 5}}}},
        {"STAP-B skips its decoding order number",
         {{[] {
             Bytes p = H264StapA({kSps, kPps, H264Idr()});
             p[0] = 0x79;
             p.insert(p.begin() + 1, {0x12, 0x34});
             return p;
         }()}},
         {{FRAME_TYPE_I, {7, 8, 5}}}},
        {"FU-A with S and E in one packet is a whole unit",
         {{[] {
              Bytes u = H264Idr();
              Bytes p{0x7C, uint8_t(0xC0 | 5)};
              p.insert(p.end(), u.begin() + 1, u.end());
              return p;
          }()},
          {H264P()}},
         {{FRAME_TYPE_I, kPrefixIdr}, {FRAME_TYPE_P, {1}}}},
        {"multi-slice frames",
         {{H264Idr(true), H264Idr(false), H264Idr(false)}, {H264P(true), H264P(false)}},
         {{FRAME_TYPE_I, {7, 8, 5, 5, 5}}, {FRAME_TYPE_P, {1, 1}}}},
        {"an AUD drops what the frame held before it",
         {{H264Sei(), H264Aud(), H264Idr()}},
         {{FRAME_TYPE_I, {7, 8, 9, 5}}}},
        {"SEI-only frame dropped and marks broken: next P dropped, IDR delivered",
         {{H264Idr()}, {H264Sei()}, {H264P()}, {H264Idr()}, {H264P()}},
         {{FRAME_TYPE_I, kPrefixIdr}, {FRAME_TYPE_I, kPrefixIdr}, {FRAME_TYPE_P, {1}}}},
        {"the last slice decides the kind", {{H264Idr(), H264P(false)}}, {{FRAME_TYPE_P, {5, 1}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Rig rig;
        FeedFrames(rig, c.frames, {}, false, H264P());
        ExpectFrames(rig.sink.frames, c.out);
    }
}

// An FU-A whose unit holds a start code (an encoder's byte stream sent as it is), cut into two
// fragments at every byte around the code and with many small fragments (about 20 bytes each): the
// code is found however the fragments split it, and the two slices come out apart.
TEST(RTPH264, StartCodeInsideAFragmentedUnitAtEverySplit) {
    Bytes unit = H264Idr(true, 30);
    const size_t code = unit.size();
    unit.insert(unit.end(), {0, 0, 1});
    Bytes second = H264Idr(false, 30);
    unit.insert(unit.end(), second.begin(), second.end());
    auto fuA = [&unit](size_t from, size_t to, bool start, bool end) {
        Bytes p{uint8_t((unit[0] & 0xE0) | 28),
                uint8_t((unit[0] & 0x1F) | (start ? 0x80 : 0) | (end ? 0x40 : 0))};
        p.insert(p.end(), unit.begin() + long(from), unit.begin() + long(to));
        return p;
    };
    std::vector<FramePackets> cuts;
    for (size_t cut = code - 2; cut <= code + 4; ++cut)
        cuts.push_back({fuA(1, cut, true, false), fuA(cut, unit.size(), false, true)});
    cuts.push_back(H264FuA(unit, 4));
    for (const FramePackets& packets : cuts) {
        SCOPED_TRACE(packets[0].size());
        H264Rig rig;
        FeedFrames(rig, {packets}, {}, false, H264P());
        ExpectFrames(rig.sink.frames, {{FRAME_TYPE_I, {7, 8, 5, 5}}});
        // The second slice stands behind a start code of the frame's own, not the sender's.
        Bytes tail{0, 0, 0, 1};
        tail.insert(tail.end(), second.begin(), second.end());
        const Bytes& got = rig.sink.frames[0].data;
        ASSERT_GE(got.size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), got.end() - long(tail.size())));
    }
}

TEST(RTPH264, FrameBytesAreAnnexBWithZeroTail) {
    H264Rig rig;
    Bytes idr = H264Idr();
    FeedFrames(rig, {{H264Sei(), idr}}, {}, false, H264P());
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    Bytes expected;
    for (const Bytes* u : {&kSps, &kPps}) {
        expected.insert(expected.end(), {0, 0, 0, 1});
        expected.insert(expected.end(), u->begin(), u->end());
    }
    for (const Bytes& u : {H264Sei(), idr}) {
        expected.insert(expected.end(), {0, 0, 0, 1});
        expected.insert(expected.end(), u.begin(), u.end());
    }
    EXPECT_EQ(rig.sink.frames[0].data, expected);
}

// --- Access units as cameras cut them ----------------------------------------------------

// An AUD, SPS or PPS after a picture begins the next access unit, whatever its timestamp (one
// camera line sends the IDR's sets right after the P frame, with the P frame's timestamp); an
// SEI between goes with them, an SEI with nothing after it stays with the picture. Sets before
// any slice of their timestamp stay where they are. Each row with the marker on the last packet
// of every timestamp and without.
TEST(RTPH264, SetsAfterAPictureBeginTheNextAccessUnit) {
    const struct {
        const char* name;
        std::vector<FramePackets> frames;
        std::vector<Out> out;
    } cases[] = {
        {"SPS and PPS after the P",
         {{H264Idr()}, {H264P(), kSps, kPps}, {H264Idr()}, {H264P()}},
         {{FRAME_TYPE_I, kPrefixIdr},
          {FRAME_TYPE_P, {1}},
          {FRAME_TYPE_I, {7, 8, 5}},
          {FRAME_TYPE_P, {1}}}},
        {"SEI, SPS and PPS after the P",
         {{H264Idr()}, {H264P(), H264Sei(), kSps, kPps}, {H264Idr()}},
         {{FRAME_TYPE_I, kPrefixIdr}, {FRAME_TYPE_P, {1}}, {FRAME_TYPE_I, {6, 7, 8, 5}}}},
        {"the P's last slice and the sets in one STAP-A",
         {{H264Idr()}, {H264P(true), H264StapA({H264P(false), kSps, kPps})}, {H264Idr()}},
         {{FRAME_TYPE_I, kPrefixIdr}, {FRAME_TYPE_P, {1, 1}}, {FRAME_TYPE_I, {7, 8, 5}}}},
        {"an AUD after the P",
         {{H264Idr()}, {H264P(), H264Aud()}, {H264Idr()}},
         {{FRAME_TYPE_I, kPrefixIdr}, {FRAME_TYPE_P, {1}}, {FRAME_TYPE_I, {7, 8, 9, 5}}}},
        {"an SEI after the P and nothing else stays with it",
         {{H264Idr()}, {H264P(), H264Sei()}, {H264P()}},
         {{FRAME_TYPE_I, kPrefixIdr}, {FRAME_TYPE_P, {1, 6}}, {FRAME_TYPE_P, {1}}}},
        {"sets before the slices of their timestamp stay",
         {{H264Sei(), kSps, kPps, H264Idr()}, {H264P()}},
         {{FRAME_TYPE_I, {6, 7, 8, 5}}, {FRAME_TYPE_P, {1}}}},
    };
    for (const auto& c : cases) {
        for (bool marker : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (marker ? ", marker" : ""));
            H264Rig rig;
            rig.viaReceive = true;
            FeedFrames(rig, c.frames, {}, marker, H264P());
            ExpectFrames(rig.sink.frames, c.out);
            EXPECT_EQ(rig.media->broken, 0u);
        }
    }
}

// The marker trusted (three frames ended on it), then the sets of a 1920x1080 stream after the
// P that carried the marker, with its timestamp: they begin the IDR's access unit, which has
// the new size, instead of being dropped as the rest of a delivered frame.
TEST(RTPH264, SetsAfterAPictureEndedOnItsMarker) {
    const Bytes sps1080 = Fixture("h264_1920x1080.sps");
    const Bytes pps1080 = Fixture("h264_1920x1080.pps");
    H264Rig rig;
    rig.viaReceive = true;
    uint16_t seq = 1;
    uint32_t ts = 1000;
    for (int i = 0; i < 6; ++i, ts += 3600)
        ASSERT_EQ(rig.Feed(seq++, ts, i == 0 ? H264Idr() : H264P(), true), 0);
    ASSERT_EQ(rig.sink.frames.size(), 6u);  // the last on its marker
    ts -= 3600;
    EXPECT_EQ(rig.Feed(seq++, ts, sps1080), 0);
    EXPECT_EQ(rig.Feed(seq++, ts, pps1080), 0);
    EXPECT_EQ(rig.Feed(seq++, ts + 3600, H264Idr(), true), 0);
    // The sets came after the marker with its timestamp: the marker is no longer trusted, so
    // the IDR ends on the next timestamp.
    rig.Feed(seq++, ts + 7200, H264P(), true);
    ASSERT_EQ(rig.sink.frames.size(), 7u);
    const DeliveredFrame& idr = rig.sink.frames[6];
    EXPECT_EQ(idr.type, FRAME_TYPE_I);
    EXPECT_EQ(H264Types(idr.data), (std::vector<int>{7, 8, 5}));
    EXPECT_EQ(SplitAnnexB(idr.data)[0], sps1080);
    EXPECT_EQ(idr.width, 1920);
    EXPECT_EQ(rig.media->broken, 0u);
}

// An SPS in FU-A whose first fragment holds 2 bytes of it, no sets from the SDP: the SPS is
// read from the whole unit, and the zero byte after each unit (trailing_zero_8bits) is not
// delivered.
TEST(RTPH264, SpsInFuWithATinyFirstFragment) {
    auto zero = [](Bytes u) {
        u.push_back(0);
        return u;
    };
    const Bytes sps = zero(kSps);
    FramePackets f{{0x7C, 0x87, sps[1], sps[2]}, {0x7C, 0x47}};
    f[1].insert(f[1].end(), sps.begin() + 3, sps.end());
    f.push_back(zero(kPps));
    for (Bytes& p : H264FuA(zero(H264Idr(true, 40)), 2))
        f.push_back(p);
    H264Rig rig(false);
    FeedFrames(rig, {f}, {}, false, H264P());
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    Bytes want;
    for (const Bytes& u : {kSps, kPps, H264Idr(true, 40)}) {
        want.insert(want.end(), {0, 0, 0, 1});
        want.insert(want.end(), u.begin(), u.end());
    }
    EXPECT_EQ(rig.sink.frames[0].data, want);
    EXPECT_EQ(rig.sink.frames[0].width, 642);
}

// --- Single packets: results and what they leave ------------------------------------------

TEST(RTPH264, PacketResults) {
    const struct {
        const char* name;
        Bytes payload;
        int32_t result;
        bool dropsFrame;  // the IDR slice fed before it is not delivered
    } cases[] = {
        {"NAL type 0", {0x00, 0x11}, -15, false},
        {"FU-B (29)", {0x1D, 0x85, 0x11}, -15, false},
        {"type 30", {0x1E, 0x11}, -15, false},
        {"type 31", {0x1F, 0x11}, -15, false},
        {"MTAP16 refused", {0x1A, 0x00, 0x01, 0x02}, -10, true},
        {"MTAP24 refused", {0x1B, 0x00, 0x01, 0x02}, -10, true},
        {"FU-A shorter than 2 bytes", {0x1C}, -15, false},
        {"FU-A with the R bit set is read as any other", {0x7C, 0xE5, 0x88, 0x22}, 0, false},
        {"FU-A continuation without a start", {0x7C, 0x05, 0x11, 0x22}, -15, true},
        {"FU-A end without a start", {0x7C, 0x45, 0x11, 0x22}, -15, true},
        {"FU-A start without data", {0x7C, 0x85}, -4, true},
        {"single NAL unit of a header only", {0x41}, -4, false},
        {"STAP-A of 4 bytes or fewer adds nothing", {0x18, 0x00, 0x02, 0x41, 0x88}, 0, false},
        {"STAP-A unit size 0", {0x18, 0x00, 0x00, 0x41, 0x88, 0x00}, -15, false},
        {"STAP-A unit past the payload", {0x18, 0x00, 0x09, 0x41, 0x88, 0x00}, -15, false},
        {"STAP-B shorter than its header", {0x19, 0x00}, -15, false},
        {"empty payload (padding only)", {}, -15, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture quiet;
        H264Rig rig;
        ASSERT_EQ(rig.Feed(10, 1000, H264Idr()), 0);
        RtpPacket packet = RtpPacket().Pt(96).Seq(11).Ts(1000).Payload(c.payload);
        // A header alone never reaches the depacketizer; an empty payload comes behind padding.
        if (c.payload.empty()) packet.Padding(1);
        EXPECT_EQ(rig.Feed(packet), c.result);
        rig.Feed(12, 4600, H264P());
        EXPECT_EQ(rig.sink.frames.size(), c.dropsFrame ? 0u : 1u);
        EXPECT_EQ(rig.media->broken != 0, c.dropsFrame);
    }
}

// A unit whose size reaches past the packet, by one byte or two, is refused and adds nothing;
// the units before it stay. Exactly at the end it is added.
TEST(RTPH264, StapUnitSizeAtTheEndOfThePacket) {
    const Bytes last = H264Sei();
    for (uint32_t over : {0u, 1u, 2u}) {
        SCOPED_TRACE(over);
        H264Rig rig;
        Bytes p = H264StapA({H264Sei(), H264Idr()});
        p.push_back(uint8_t((last.size() + over) >> 8));
        p.push_back(uint8_t(last.size() + over));
        p.insert(p.end(), last.begin(), last.end());
        EXPECT_EQ(rig.Feed(1, 1000, p), over == 0 ? 0 : -15);
        rig.Feed(2, 4600, H264P());
        ASSERT_EQ(rig.sink.frames.size(), 1u);
        std::vector<int> want = {7, 8, 6, 5};
        if (over == 0) want.push_back(6);
        EXPECT_EQ(H264Types(rig.sink.frames[0].data), want);
    }
}

// Starts from an empty head, so only the sets in the packet can make it valid. They must both
// reach the head, for later frames, and set the flags that mark them as present in the current
// frame.
TEST(RTPH264, ParameterSetsSetFlagsAndHead) {
    H264Rig rig(false);
    ASSERT_EQ(rig.Feed(1, 1000, H264StapA({kSps, kPps})), 0);
    EXPECT_EQ(rig.media->flags & (FRAME_SPS | FRAME_PPS), FRAME_SPS | FRAME_PPS);
    EXPECT_TRUE(rig.head->IsValid());
    EXPECT_EQ(rig.head->GetWidth(), 642);

    // A malformed SPS in band is refused and not added to the frame.
    H264Rig other(false);
    // 0x67 is an SPS header, but the data stops two bytes later, before the picture size could be
    // read.
    EXPECT_NE(other.Feed(1, 1000, Bytes{0x67, 0x64, 0x00}), 0);
    EXPECT_EQ(other.media->frame.length, 0u);
    // FRAME_SPS must stay clear for a refused SPS; otherwise the frame would count as having one
    // in band.
    EXPECT_EQ(other.media->flags, 0);
}

TEST(RTPH264, NoParameterSetsNoDelivery) {
    PrintCapture capture;
    H264Rig rig(false);
    FeedFrames(rig, {{H264Idr()}, {H264P()}}, {}, false, H264P());
    EXPECT_TRUE(rig.sink.frames.empty());
    EXPECT_NE(rig.media->broken, 0u);
    EXPECT_NE(capture.Text().find("CRTPH264::CRTPH264::PackFrame(292)---------->Error.\n"),
              std::string::npos);
}

// --- Losses -------------------------------------------------------------------------------

// Frames: F0 IDR, F1 P, F2 P, F3 IDR, F4 P, each of three slices (packets 0-2, 3-5, ...).
TEST(RTPH264, LossesNeverDeliverADamagedFrame) {
    auto three = [](bool key) {
        return FramePackets{key ? H264Idr(true) : H264P(true), key ? H264Idr(false) : H264P(false),
                            key ? H264Idr(false) : H264P(false)};
    };
    std::vector<FramePackets> stream = {three(true), three(false), three(false), three(true),
                                        three(false)};
    const std::vector<int> i3 = {7, 8, 5, 5, 5}, p3 = {1, 1, 1};
    const struct {
        const char* name;
        std::set<int> lost;
        bool marker;
        std::vector<Out> out;
    } cases[] = {
        {"no loss",
         {},
         false,
         {{FRAME_TYPE_I, i3},
          {FRAME_TYPE_P, p3},
          {FRAME_TYPE_P, p3},
          {FRAME_TYPE_I, i3},
          {FRAME_TYPE_P, p3}}},
        {"middle slice of an IDR lost: no frame until the next IDR",
         {1},
         false,
         {{FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}}},
        {"first slice of an IDR lost, no marker: the P before it and the IDR dropped",
         {9},
         false,
         {{FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}}},
        {"last slice lost, no marker: the frame ending at the gap is dropped",
         {5},
         false,
         {{FRAME_TYPE_I, i3}, {FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}}},
        {"last slice lost, marker stream: its last packet had none, dropped",
         {5},
         true,
         {{FRAME_TYPE_I, i3}, {FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}}},
        {"first slice of a P lost, no marker: the frame before is dropped too",
         {6},
         false,
         {{FRAME_TYPE_I, i3}, {FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}}},
        {"first slice of a P lost, marker: the frame before is whole",
         {6},
         true,
         {{FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}, {FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}}},
        {"a whole P lost, marker: the next IDR starts its picture and is kept",
         {6, 7, 8},
         true,
         {{FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}, {FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}}},
        {"first slice of an IDR lost, marker: that IDR is dropped",
         {9},
         true,
         {{FRAME_TYPE_I, i3}, {FRAME_TYPE_P, p3}, {FRAME_TYPE_P, p3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture quiet;
        H264Rig rig;
        FeedFrames(rig, stream, c.lost, c.marker, H264Idr());
        ExpectFrames(rig.sink.frames, c.out);
    }
}

TEST(RTPH264, FragmentLosses) {
    Bytes idr = H264Idr(true, 4000);
    FramePackets fuIdr = H264FuA(idr, 3);
    ASSERT_EQ(fuIdr.size(), 3u);
    std::vector<FramePackets> stream = {fuIdr, {H264P()}, {H264P()}, fuIdr, {H264P()}};
    const struct {
        const char* name;
        std::set<int> lost;
        bool marker;
        size_t frames;
    } cases[] = {
        {"no loss", {}, false, 5},
        {"middle fragment lost", {1}, false, 2},
        {"last fragment lost", {2}, false, 2},
        {"last fragment lost, marker stream", {2}, true, 2},
        {"first fragment lost: continuation without start", {0}, false, 2},
        {"fragment lost in the second IDR", {7}, false, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture quiet;
        H264Rig rig;
        FeedFrames(rig, stream, c.lost, c.marker, H264P());
        EXPECT_EQ(rig.sink.frames.size(), c.frames);
        for (const DeliveredFrame& f : rig.sink.frames) {
            std::vector<Bytes> units = SplitAnnexB(f.data);
            ASSERT_FALSE(units.empty());
            if (H264Type(units.back()) == 5) {
                EXPECT_EQ(units.back(), idr);
            }
        }
    }
}

// Some encoders never set the FU-A end bit: with no packet lost, the unit ends where the next
// unit or the next timestamp begins. A lost fragment still drops the frame.
TEST(RTPH264, UnitWhoseEndBitNeverComes) {
    Bytes a = H264Idr(true, 300), b = H264Idr(false, 300);
    FramePackets fa = H264FuA(a, 3), fb = H264FuA(b, 3);
    fa[2][1] &= 0xBF;  // the last fragment without its end bit
    fb[2][1] &= 0xBF;
    const struct {
        const char* name;
        std::vector<FramePackets> frames;
        std::set<int> lost;
        std::vector<Bytes> units;  // of the first delivered frame, after SPS and PPS
    } cases[] = {
        {"at the next timestamp", {fa, {H264P()}}, {}, {a}},
        {"at the next fragmented unit",
         {{fa[0], fa[1], fa[2], fb[0], fb[1], fb[2]}, {H264P()}},
         {},
         {a, b}},
        {"at the next single NAL unit",
         {{fa[0], fa[1], fa[2], H264Sei()}, {H264P()}},
         {},
         {a, H264Sei()}},
        {"a lost fragment drops the frame", {fa, {H264P()}, {H264Idr()}}, {1}, {H264Idr()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture quiet;
        H264Rig rig;
        FeedFrames(rig, c.frames, c.lost, false, H264P());
        ASSERT_GE(rig.sink.frames.size(), 1u);
        std::vector<Bytes> units = SplitAnnexB(rig.sink.frames[0].data);
        ASSERT_EQ(units.size(), c.units.size() + 2);
        EXPECT_EQ(std::vector<Bytes>(units.begin() + 2, units.end()), c.units);
    }
}

// --- fmtp and hints -----------------------------------------------------------------------

TEST(RTPH264, FmtpSpropParameterSets) {
    auto b64 = [](const Bytes& b) {
        char* out = nullptr;
        uint32_t n = 0;
        // The encoder allocates the text and the caller frees it, so it is copied into a string of
        // n characters first.
        ZRBASE64Encode(&out, &n, b.data(), uint32_t(b.size()));
        std::string s(out, n);
        std::free(out);
        return s;
    };
    Bytes sps1080 = Fixture("h264_1920x1080.sps");
    // A head is valid only with both sets: an SPS alone already gives the width 642 but valid
    // stays false. A missing packetization-mode reads as 1 and a missing profile-level-id as 0.
    // Parameter names match in any letter case, but only as a whole, so the x- form is ignored.
    const struct {
        std::string fmtp;
        bool valid;
        uint16_t width;
        uint32_t profile, mode;
    } cases[] = {
        {"packetization-mode=1;profile-level-id=64001E;sprop-parameter-sets=" + b64(kSps) + "," +
             b64(kPps),
         true, 642, 0x64001E, 1},
        {"profile-level-id=42e01f; packetization-mode=0;  SPROP-PARAMETER-SETS=" + b64(kSps) + "," +
             b64(kPps),
         true, 642, 0x42E01F, 0},
        // Three elements, stored in order: the later SPS of the same id wins.
        {"sprop-parameter-sets=" + b64(kSps) + "," + b64(kPps) + "," + b64(sps1080), true, 1920, 0,
         1},
        {"sprop-parameter-sets=H264", false, 0, 0, 1},
        {"sprop-parameter-sets=", false, 0, 0, 1},
        {"sprop-parameter-sets=" + b64(kSps), false, 642, 0, 1},  // no PPS
        {"x-sprop-parameter-sets=" + b64(kSps) + "," + b64(kPps), false, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        H264Rig rig(false);
        // The result is 0 even when the sets are unusable, so whether they were accepted has to be
        // asked of the head.
        EXPECT_EQ(rig.media->ParseFmtp(c.fmtp.c_str()), 0);
        EXPECT_EQ(rig.head->IsValid(), c.valid);
        EXPECT_EQ(rig.head->GetWidth(), c.width);
        EXPECT_EQ(rig.media->profileLevelId, c.profile);
        EXPECT_EQ(rig.media->packetizationMode, c.mode);
        // Sets from fmtp go to the head only. The flags describe sets received in band for the
        // current frame, and setting them here would keep the stored sets from being put in front
        // of it.
        EXPECT_EQ(rig.media->flags, 0);
    }
    H264Rig rig(false);
    EXPECT_EQ(rig.media->ParseFmtp(nullptr), 0);
}

TEST(RTPH264, FrameHintsAndCodecNumbers) {
    const struct {
        const char* name;
        bool hints;
        uint16_t vi, pb, codec, ext;
        uint8_t type, outCodec;
    } cases[] = {
        {"VI match", true, 5, 6, 0, 5, FRAME_TYPE_VI, CODEC_H264},
        {"PB match", true, 5, 6, 0, 6, FRAME_TYPE_PB, CODEC_H264},
        {"no match", true, 5, 6, 0, 7, FRAME_TYPE_I, CODEC_H264},
        {"hints absent", false, 5, 6, 0, 5, FRAME_TYPE_I, CODEC_H264},
        {"codec 20 passed on", false, 0, 0, 20, 0, FRAME_TYPE_I, 20},
        {"codec 16 passed on", false, 0, 0, 16, 0, FRAME_TYPE_I, 16},
        {"codec 31 passed on", false, 0, 0, 31, 0, FRAME_TYPE_I, 31},
        {"codec 40 is H.265's range", false, 0, 0, 40, 0, FRAME_TYPE_I, CODEC_H264},
        {"codec 15", false, 0, 0, 15, 0, FRAME_TYPE_I, CODEC_H264},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H264Rig rig;
        rig.track.hasFrameHints = c.hints;
        rig.track.frameHintVI = c.vi;
        rig.track.frameHintPB = c.pb;
        rig.track.frameHintCodec = c.codec;
        ASSERT_EQ(rig.Feed(RtpPacket().Pt(96).Seq(1).Ts(1000).Extension(c.ext).Payload(H264Idr())),
                  0);
        rig.Feed(2, 4600, H264P());
        ASSERT_EQ(rig.sink.frames.size(), 1u);
        EXPECT_EQ(rig.sink.frames[0].type, c.type);
        EXPECT_EQ(rig.sink.frames[0].codec, c.outCodec);
    }
}

TEST(RTPH264, PacketWithoutDataKeepsTheBookkeeping) {
    H264Rig rig;
    ASSERT_EQ(rig.Feed(1, 1000, H264Idr()), 0);
    // The X bit set with no room for the extension header: the record comes without data.
    Bytes cut = RtpPacket().Pt(96).Seq(2).Ts(4600).Payload({0xBE, 0xDE, 0x00}).Build();
    cut[0] |= 0x10;
    EXPECT_EQ(rig.FeedBytes(cut), -1);
    EXPECT_EQ(rig.sink.frames.size(), 1u);  // the frame before it ended
    EXPECT_EQ(rig.media->seq, 2);
}
