// H.265 depacketizer: tables of packet sequences (forms, losses) and what comes out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "rtp/rtph265.h"
#include "support/h26x_stream.h"
#include "support/track_fixture.h"
#include "support/zrbase64.h"
#include "support/zrh265head.h"

using namespace h26x;

namespace {

const Bytes kVps = Fixture("h265_642x362.vps");
const Bytes kSps = Fixture("h265_642x362.sps");
const Bytes kPps = Fixture("h265_642x362.pps");

// By default the head starts with the three sets, so that a bare IDR can be delivered. With false
// it starts empty, and the sets have to come from packets or from the fmtp.
struct H265Rig : H26xRig<CRTPH265, CZrH265Head> {
    explicit H265Rig(bool withSets = true)
        : H26xRig(98, withSets ? std::vector<Bytes>{kVps, kSps, kPps} : std::vector<Bytes>{}) {}
};

struct Out {
    uint8_t type;
    std::vector<int> nals;
};

// Compares the NAL unit types of each frame, not their bytes. The size is asserted first because
// the loop indexes both lists; a failed assertion leaves only this helper, and the calling test
// goes on.
void ExpectFrames(const std::vector<DeliveredFrame>& got, const std::vector<Out>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(got[i].type, want[i].type);
        EXPECT_EQ(H265Types(got[i].data), want[i].nals);
        EXPECT_EQ(got[i].codec, CODEC_H265);
        EXPECT_EQ(got[i].width, 642);
        EXPECT_EQ(got[i].height, 362);
    }
}

Bytes Idr(bool first = true, size_t n = 12) {
    return H265Unit(19, first, n);
}
Bytes Trail(bool first = true) {
    return H265Unit(1, first);
}
const std::vector<int> kPrefix = {32, 33, 34};

// Turns {19} into {32, 33, 34, 19}, a key frame with the stored sets put in front.
std::vector<int> WithPrefix(std::vector<int> nals) {
    nals.insert(nals.begin(), kPrefix.begin(), kPrefix.end());
    return nals;
}

}  // namespace

TEST(RTPH265, PacketizationForms) {
    Bytes bigIdr = Idr(true, 3000);
    // Each inner list of packets is one frame. Sets that came in band stay where they were and
    // missing ones go to the very front, so an SPS (33) and an IDR (19) give 32, 34, 33, 19. An
    // AUD (35) begins the access unit anew: the SEI (39) sent before it is gone, while the stored
    // sets are put even before the AUD.
    const struct {
        const char* name;
        std::vector<FramePackets> frames;
        std::vector<Out> out;
    } cases[] = {
        {"single NAL units with the sets in band",
         {{kVps, kSps, kPps, Idr()}, {Trail()}},
         {{FRAME_TYPE_I, {32, 33, 34, 19}}, {FRAME_TYPE_P, {1}}}},
        {"AP with VPS, SPS and PPS, then FU",
         {[&] {
             FramePackets f{H265Ap({kVps, kSps, kPps})};
             for (Bytes& p : H265Fu(bigIdr, 3))
                 f.push_back(p);
             return f;
         }()},
         {{FRAME_TYPE_I, {32, 33, 34, 19}}}},
        {"key frame without sets gets VPS, SPS, PPS in front",
         {{Idr()}, {Trail()}},
         {{FRAME_TYPE_I, WithPrefix({19})}, {FRAME_TYPE_P, {1}}}},
        {"only the SPS in band: VPS and PPS added",
         {{kSps, Idr()}},
         {{FRAME_TYPE_I, {32, 34, 33, 19}}}},
        {"IDR_N_LP is a key frame", {{H265Unit(20)}}, {{FRAME_TYPE_I, WithPrefix({20})}}},
        {"CRA and BLA are key frames",
         {{H265Unit(21)}, {H265Unit(16)}, {H265Unit(17)}, {H265Unit(18)}},
         {{FRAME_TYPE_I, WithPrefix({21})},
          {FRAME_TYPE_I, WithPrefix({16})},
          {FRAME_TYPE_I, WithPrefix({17})},
          {FRAME_TYPE_I, WithPrefix({18})}}},
        {"RASL after the CRA that begins the stream is left out",
         {{H265Unit(21)}, {H265Unit(8)}, {H265Unit(9)}, {Trail()}},
         {{FRAME_TYPE_I, WithPrefix({21})}, {FRAME_TYPE_P, {1}}}},
        {"RASL after a later CRA plays, after a BLA it is left out",
         {{Idr()}, {H265Unit(21)}, {H265Unit(9)}, {H265Unit(16)}, {H265Unit(8)}, {Trail()}},
         {{FRAME_TYPE_I, WithPrefix({19})},
          {FRAME_TYPE_I, WithPrefix({21})},
          {FRAME_TYPE_P, {9}},
          {FRAME_TYPE_I, WithPrefix({16})},
          {FRAME_TYPE_P, {1}}}},
        {"TRAIL_N (type 0) single NAL units play",
         {{Idr()}, {H265Unit(0)}, {H265Unit(0)}},
         {{FRAME_TYPE_I, WithPrefix({19})}, {FRAME_TYPE_P, {0}}, {FRAME_TYPE_P, {0}}}},
        {"type 0 inside an AP and an FU",
         {{Idr()}, {H265Ap({H265Unit(0), H265Unit(0, false)})}, H265Fu(H265Unit(0, true, 90), 2)},
         {{FRAME_TYPE_I, WithPrefix({19})}, {FRAME_TYPE_P, {0, 0}}, {FRAME_TYPE_P, {0}}}},
        {"multi-segment frames",
         {{Idr(true), Idr(false)}, {Trail(true), Trail(false), Trail(false)}},
         {{FRAME_TYPE_I, WithPrefix({19, 19})}, {FRAME_TYPE_P, {1, 1, 1}}}},
        {"AUD drops what came before it",
         {{H265Unit(39), H265Unit(35), Idr()}},
         {{FRAME_TYPE_I, WithPrefix({35, 19})}}},
        {"SEI-only frame dropped, marks broken: TRAIL dropped until the IDR",
         {{Idr()}, {H265Unit(39)}, {Trail()}, {Idr()}},
         {{FRAME_TYPE_I, WithPrefix({19})}, {FRAME_TYPE_I, WithPrefix({19})}}},
        {"end of sequence after a picture is kept",
         {{Idr(), H265Unit(36)}},
         {{FRAME_TYPE_I, WithPrefix({19, 36})}}},
        {"reserved VCL type 22 counts as a non-key picture",
         {{H265Unit(22)}},
         {{FRAME_TYPE_P, {22}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        H265Rig rig;
        // No losses and no marker, so a frame ends when a packet with a new timestamp arrives. The
        // closing Trail() is there to end the last frame and is not itself delivered, which is why
        // the expected lists leave it out.
        FeedFrames(rig, c.frames, {}, false, Trail());
        ExpectFrames(rig.sink.frames, c.out);
    }
}

// An AUD, VPS, SPS or PPS after a picture begins the next access unit, whatever its
// timestamp; a prefix SEI between goes with them, one with nothing after it stays with the
// picture. With the marker on the last packet of every timestamp and without.
TEST(RTPH265, SetsAfterAPictureBeginTheNextAccessUnit) {
    const struct {
        const char* name;
        std::vector<FramePackets> frames;
        std::vector<Out> out;
    } cases[] = {
        {"VPS, SPS and PPS after the TRAIL",
         {{Idr()}, {Trail(), kVps, kSps, kPps}, {Idr()}, {Trail()}},
         {{FRAME_TYPE_I, WithPrefix({19})},
          {FRAME_TYPE_P, {1}},
          {FRAME_TYPE_I, {32, 33, 34, 19}},
          {FRAME_TYPE_P, {1}}}},
        {"prefix SEI and the sets in an AP after the TRAIL",
         {{Idr()}, {Trail(), H265Ap({H265Unit(39), kVps, kSps, kPps})}, {Idr()}},
         {{FRAME_TYPE_I, WithPrefix({19})},
          {FRAME_TYPE_P, {1}},
          {FRAME_TYPE_I, {39, 32, 33, 34, 19}}}},
        {"the sets in FU after the TRAIL",
         {{Idr()},
          [] {
              // Six packets follow the TRAIL, two fragments for each of the three sets. Their
              // payload type is 49 throughout, so the start of the next access unit has to be
              // recognised from the type in the FU header.
              FramePackets f{Trail()};
              for (const Bytes& u : {kVps, kSps, kPps})
                  for (Bytes& p : H265Fu(u, 2))
                      f.push_back(p);
              return f;
          }(),
          {Idr()}},
         {{FRAME_TYPE_I, WithPrefix({19})}, {FRAME_TYPE_P, {1}}, {FRAME_TYPE_I, {32, 33, 34, 19}}}},
        {"a prefix SEI after the TRAIL and nothing else stays with it",
         {{Idr()}, {Trail(), H265Unit(39)}, {Trail()}},
         {{FRAME_TYPE_I, WithPrefix({19})}, {FRAME_TYPE_P, {1, 39}}, {FRAME_TYPE_P, {1}}}},
    };
    for (const auto& c : cases) {
        for (bool marker : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (marker ? ", marker" : ""));
            H265Rig rig;
            rig.viaReceive = true;
            FeedFrames(rig, c.frames, {}, marker, Trail());
            ExpectFrames(rig.sink.frames, c.out);
            // Units that move to the next access unit must not count as a loss, which would hold
            // back TRAIL frames until a key frame.
            EXPECT_EQ(rig.media->broken, 0u);
        }
    }
}

TEST(RTPH265, HeaderBytesKeepTheirOrder) {
    H265Rig rig;
    // 0x62 >> 1 is 49, an FU. Its third byte 0x93 is the start bit 0x80 plus 19, and 0x53 in the
    // second packet is the end bit 0x40 plus 19. The rebuilt header is 19 << 1 = 0x26, then the
    // 0x01 from the FU's own second byte; the data AF 11 and 22 are joined behind it.
    Bytes idr = {0x26, 0x01, 0xAF, 0x11, 0x22};  // IDR_W_RADL, TID 1
    Bytes fu = {0x62, 0x01, 0x93, 0xAF, 0x11};   // FU start of type 19, then its end
    Bytes fuEnd = {0x62, 0x01, 0x53, 0x22};
    ASSERT_EQ(rig.Feed(1, 1000, fu), 0);
    ASSERT_EQ(rig.Feed(2, 1000, fuEnd), 0);
    rig.Feed(3, 4600, Trail());
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    EXPECT_EQ(SplitAnnexB(rig.sink.frames[0].data).back(), idr);
}

TEST(RTPH265, PacketResults) {
    // In this table -15 stands for a malformed or unsupported packet, -4 for a unit or fragment
    // without data, and -1 for an end of sequence with no picture before it. An AP with just 4
    // bytes after its header gives 0 and adds nothing.
    const struct {
        const char* name;
        Bytes payload;
        int32_t result;
        // True when the bad packet also spoils the rest of its timestamp, as the FU errors do once
        // the FU header is there. The IDR fed next shares timestamp 1000, so it is then refused;
        // otherwise it is the one frame delivered, ended by the Trail() at 4600.
        bool dropsFrame;
    } cases[] = {
        {"type 41", {41 << 1, 0x01, 0x11}, -15, false},
        {"type 47", {47 << 1, 0x01, 0x11}, -15, false},
        {"type 50", {50 << 1, 0x01, 0x11}, -15, false},
        {"type 63", {63 << 1, 0x01, 0x11}, -15, false},
        {"payload under the header size", {0x02}, -15, false},
        {"single NAL unit of a header only", {0x02, 0x01}, -4, false},
        {"FU under 3 bytes", {0x62, 0x01}, -15, false},
        {"FU with S and E both set", {0x62, 0x01, 0xC1, 0x11}, -15, true},
        {"FU continuation without a start", {0x62, 0x01, 0x01, 0x11}, -15, true},
        {"FU start without data", {0x62, 0x01, 0x81}, -4, true},
        {"end of sequence before any picture", {36 << 1, 0x01, 0x11}, -1, false},
        {"AP of 4 bytes or fewer", {0x60, 0x01, 0x00, 0x02, 0x02, 0x01}, 0, false},
        {"AP unit size under 2", {0x60, 0x01, 0x00, 0x01, 0x02, 0x01, 0x00}, -15, false},
        {"AP unit past the payload", {0x60, 0x01, 0x00, 0x09, 0x02, 0x01, 0x00}, -15, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture quiet;
        H265Rig rig;
        EXPECT_EQ(rig.Feed(10, 1000, c.payload), c.result);
        EXPECT_EQ(rig.Feed(11, 1000, Idr()), c.dropsFrame ? -15 : 0);  // the rest is refused
        rig.Feed(12, 4600, Trail());
        EXPECT_EQ(rig.sink.frames.size(), c.dropsFrame ? 0u : 1u);
    }
}

TEST(RTPH265, FuWithStartAndEndIsReported) {
    PrintCapture capture;
    H265Rig rig;
    // 0xD3 is 0x80 + 0x40 + 19, so start and end are both set on type 19, and the payload has 5
    // bytes. The message is compared as exact text, so a change of its wording has to be made here
    // too.
    rig.Feed(1, 1000, Bytes{0x62, 0x01, 0xD3, 0x11, 0x22});
    EXPECT_NE(capture.Text().find("CRTPH265::CRTPH265::OnRecvRTP49(174)------>Error(s = 1, e = 1, "
                                  "type = 19, len = 5)\n"),
              std::string::npos);
}

TEST(RTPH265, ApStopsAtTheFirstFailingUnit) {
    H265Rig rig;
    // A unit of end of sequence before any picture fails: the IDR after it is skipped.
    EXPECT_EQ(rig.Feed(1, 1000, H265Ap({H265Unit(39), H265Unit(36), Idr()})), -1);
    // Nothing has ended the frame, so its bytes are read while it is still being assembled. The
    // SEI before the failing unit stays, and the -1 is that unit's own result, as in
    // PacketResults.
    EXPECT_EQ(
        H265Types(Bytes(rig.media->frame.data, rig.media->frame.data + rig.media->frame.length)),
        (std::vector<int>{39}));
}

// A unit whose size reaches past the packet, by one byte or two, is refused and adds nothing;
// the units before it stay. Exactly at the end it is added.
TEST(RTPH265, ApUnitSizeAtTheEndOfThePacket) {
    const Bytes last = H265Unit(39, true, 3);
    for (uint32_t over : {0u, 1u, 2u}) {
        SCOPED_TRACE(over);
        H265Rig rig;
        // The last unit is appended by hand so that its size field can differ from its real
        // length. The field is 16 bits, high byte first; over is added to the field but not to the
        // bytes.
        Bytes p = H265Ap({H265Unit(39), Idr()});
        p.push_back(uint8_t((last.size() + over) >> 8));
        p.push_back(uint8_t(last.size() + over));
        p.insert(p.end(), last.begin(), last.end());
        EXPECT_EQ(rig.Feed(1, 1000, p), over == 0 ? 0 : -15);
        rig.Feed(2, 4600, Trail());
        // A refused last unit does not cost the frame: the SEI and the IDR are still delivered,
        // unlike after the FU errors in PacketResults that drop it.
        ExpectFrames(rig.sink.frames,
                     {{FRAME_TYPE_I, over == 0 ? WithPrefix({39, 19, 39}) : WithPrefix({39, 19})}});
    }
}

TEST(RTPH265, ParameterSetsSetTheFlags) {
    H265Rig rig(false);
    ASSERT_EQ(rig.Feed(1, 1000, H265Ap({kVps, kSps, kPps})), 0);
    EXPECT_EQ(rig.media->flags & (FRAME_VPS | FRAME_SPS | FRAME_PPS),
              FRAME_VPS | FRAME_SPS | FRAME_PPS);
    EXPECT_TRUE(rig.head->IsValid());
    EXPECT_EQ(
        H265Types(Bytes(rig.media->frame.data, rig.media->frame.data + rig.media->frame.length)),
        (std::vector<int>{32, 33, 34}));
    // A malformed SPS is refused and not added.
    H265Rig other(false);
    // 0x42 >> 1 is 33, an SPS, with just two bytes after its unit header, too few to parse.
    EXPECT_NE(other.Feed(1, 1000, Bytes{0x42, 0x01, 0x01, 0x01}), 0);
    EXPECT_EQ(other.media->frame.length, 0u);
    // Without the sets nothing is delivered.
    FeedFrames(other, {{Idr()}, {Trail()}}, {}, false, Trail());
    EXPECT_TRUE(other.sink.frames.empty());
    EXPECT_NE(other.media->broken, 0u);
}

TEST(RTPH265, LossesAndCra) {
    auto two = [](uint8_t type) {
        return FramePackets{H265Unit(type, true), H265Unit(type, false)};
    };
    // F0 IDR, F1 CRA, F2 CRA, F3 IDR, F4 TRAIL; two segments each (packets 0-1, 2-3, ...).
    std::vector<FramePackets> stream = {two(19), two(21), two(21), two(19), two(1)};
    const std::vector<int> i2 = WithPrefix({19, 19}), c2 = WithPrefix({21, 21}), t2 = {1, 1};
    const struct {
        const char* name;
        // Packet numbers counted over the whole stream, two packets a frame: 1 is the second
        // segment of F0, 2 the first of F1.
        std::set<int> lost;
        // Decides how far a loss reaches. With packet 2 lost and the marker in use, packet 1 had
        // already ended F0, so only F1 is dropped. Without the marker nothing tells whether F0 had
        // more segments when the gap appears, so F0 goes too and delivery resumes at F2, a CRA and
        // so a key frame.
        bool marker;
        std::vector<Out> out;
    } cases[] = {
        {"no loss",
         {},
         false,
         {{FRAME_TYPE_I, i2},
          {FRAME_TYPE_I, c2},
          {FRAME_TYPE_I, c2},
          {FRAME_TYPE_I, i2},
          {FRAME_TYPE_P, t2}}},
        {"segment of the IDR lost: delivery resumes at the CRA",
         {1},
         false,
         {{FRAME_TYPE_I, c2}, {FRAME_TYPE_I, c2}, {FRAME_TYPE_I, i2}, {FRAME_TYPE_P, t2}}},
        {"first segment of a CRA lost, marker: the frame before is whole",
         {2},
         true,
         {{FRAME_TYPE_I, i2}, {FRAME_TYPE_I, c2}, {FRAME_TYPE_I, i2}, {FRAME_TYPE_P, t2}}},
        {"first segment of a CRA lost, no marker: the IDR before is dropped too",
         {2},
         false,
         {{FRAME_TYPE_I, c2}, {FRAME_TYPE_I, i2}, {FRAME_TYPE_P, t2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCapture quiet;
        H265Rig rig;
        FeedFrames(rig, stream, c.lost, c.marker, Idr());
        ExpectFrames(rig.sink.frames, c.out);
    }
}

TEST(RTPH265, Fmtp) {
    // ZRBASE64Encode allocates the output, which is freed here with free(). The string is built
    // from the length n, so it does not rely on a terminator.
    auto b64 = [](const Bytes& b) {
        char* out = nullptr;
        uint32_t n = 0;
        ZRBASE64Encode(&out, &n, b.data(), uint32_t(b.size()));
        std::string s(out, n);
        std::free(out);
        return s;
    };
    const struct {
        std::string fmtp;
        bool valid;
        // Comes from the SPS alone: with VPS and SPS but no PPS the width is 642 although the head
        // is not valid.
        uint16_t width;
    } cases[] = {
        {"sprop-vps=" + b64(kVps) + "; sprop-sps=" + b64(kSps) + "; sprop-pps=" + b64(kPps), true,
         642},
        {"SPROP-VPS=" + b64(kVps) + ";Sprop-Sps=" + b64(kSps) + ";sprop-PPS=" + b64(kPps), true,
         642},
        {"sprop-parameter-sets=" + b64(kVps) + "," + b64(kSps) + "," + b64(kPps), true, 642},
        {"sprop-vps=" + b64(kVps) + ";sprop-sps=" + b64(kSps), false, 642},
        {"sprop-parameter-sets=H265;sprop-sps=", false, 0},
        {"profile-level-id=1;packetization-mode=1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fmtp);
        H265Rig rig(false);
        // The result is 0 even for the rows without usable sets, so only the head shows whether
        // the sets were taken.
        EXPECT_EQ(rig.media->ParseFmtp(c.fmtp.c_str()), 0);
        EXPECT_EQ(rig.head->IsValid(), c.valid);
        EXPECT_EQ(rig.head->GetWidth(), c.width);
    }
    H265Rig rig(false);
    EXPECT_EQ(rig.media->ParseParameterSets(""), -4);
    // Unlike ParseFmtp, this reports a string that holds no usable set, with -4. A single VPS is
    // enough for 0.
    EXPECT_EQ(rig.media->ParseParameterSets("h265"), -4);
    EXPECT_EQ(rig.media->ParseParameterSets(b64(kVps).c_str()), 0);
    EXPECT_EQ(rig.media->ParseFmtp(nullptr), 0);
}

TEST(RTPH265, CodecNumbers) {
    // Hints 32, 40 and 47 are passed on as the codec number, while 0, 20 and 48 fall back to
    // CODEC_H265; 47 and 48 pin the upper edge of the accepted range.
    const struct {
        uint16_t hint;
        uint8_t codec;
    } cases[] = {{0, CODEC_H265}, {40, 40}, {32, 32}, {47, 47}, {20, CODEC_H265}, {48, CODEC_H265}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hint);
        H265Rig rig;
        rig.track.frameHintCodec = c.hint;
        FeedFrames(rig, {{Idr()}}, {}, false, Trail());
        ASSERT_EQ(rig.sink.frames.size(), 1u);
        EXPECT_EQ(rig.sink.frames[0].codec, c.codec);
    }
}
