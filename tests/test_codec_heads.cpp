// Codec heads: parameter sets stored by id, the Annex B prefix of key frames, and the picture
// size parsed from real SPS units (tests/fixtures, made by ffmpeg with libx264/libx265) and from
// synthetic ones that reach the SPS branches the encoders do not write.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "support/zrbitreader.h"
#include "support/zrh264head.h"
#include "support/zrh265head.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, not an error. SetH264 and SetH265 index the
// leading header bytes of what they get, so check the size before passing a fixture on.
Bytes Fixture(const std::string& name) {
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Looks for the bytes 00 00 03 in a row. Starting at index 2 keeps b[i - 2] in range and makes
// inputs shorter than three bytes return false.
bool HasEmulationPrevention(const Bytes& b) {
    for (size_t i = 2; i < b.size(); ++i)
        if (b[i - 2] == 0 && b[i - 1] == 0 && b[i] == 3) return true;
    return false;
}

// Writes RBSP bits, then escapes them as a NAL unit payload.
class BitWriter {
public:
    // Appends the low n bits of v, highest first, one vector element per bit. n = 0 appends
    // nothing, which UE(0) relies on for its empty zero prefix; n may be at most 32, the width of
    // v.
    void Bits(uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i)
            bits.push_back((v >> i) & 1);
    }
    // Exp-Golomb: v + 1 in binary, preceded by one zero for each bit after its leading 1. For v =
    // 3, x = 4 and len = 2, so 00 and then 100 are written.
    void UE(uint32_t v) {
        uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1)
            ++len;
        Bits(0, len);
        Bits(uint32_t(x), len + 1);
    }
    // Maps signed to unsigned before coding: positive values take the odd codes, zero and negative
    // ones the even codes. So 1 becomes 1, -1 becomes 2, 2 becomes 3 and -8 becomes 16.
    void SE(int32_t v) { UE(v > 0 ? uint32_t(2 * v - 1) : uint32_t(-2 * v)); }
    // rbsp_trailing_bits, then emulation prevention.
    Bytes Finish() {
        // The stop bit is written even when the bits already fill whole bytes, which then adds a
        // byte 0x80. The padding makes the count a multiple of 8, as the packing loop below needs.
        // It changes the stored bits, so call Finish once per writer.
        bits.push_back(1);
        while (bits.size() % 8)
            bits.push_back(0);
        Bytes raw;
        for (size_t i = 0; i < bits.size(); i += 8) {
            uint8_t b = 0;
            for (int k = 0; k < 8; ++k)
                b = uint8_t((b << 1) | bits[i + k]);
            raw.push_back(b);
        }
        Bytes out;
        int zeros = 0;
        for (uint8_t b : raw) {
            // Bytes 0 to 3 after two zeros get a 03 in front. The value 3 is included so that a
            // real 03 in the data is not taken for an escape and dropped by the reader.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                // The run restarts before the current byte is counted, so an escaped zero is the
                // first of a new run: five zero bytes become 00 00 03 00 00 03 00.
                zeros = 0;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            out.push_back(b);
        }
        return out;
    }

private:
    std::vector<int> bits;
};

// The defaults give a valid 640x368 progressive 4:2:0 picture (40 * 16 by 23 * 16) without
// cropping, so a test sets only the fields it is about. With frameMbsOnly false a height unit
// covers 32 rows instead of 16.
struct SpsShape {
    uint8_t profile = 100;
    uint32_t id = 0;
    uint32_t chroma = 1;
    bool separatePlanes = false;
    bool scalingLists = false;
    uint32_t pocType = 0;
    uint32_t widthMbs = 40, heightUnits = 23;
    bool frameMbsOnly = true;
    bool crop = false;
    // Counted in crop units, not pixels, and written only when crop is true. The unit depends on
    // the chroma format and on frameMbsOnly.
    uint32_t cropL = 0, cropR = 0, cropT = 0, cropB = 0;
};

// An H.264 SPS payload (after the NAL header byte) of the given shape.
Bytes MakeH264Sps(const SpsShape& s) {
    BitWriter w;
    w.Bits(s.profile, 8);
    w.Bits(0, 8);
    w.Bits(40, 8);
    w.UE(s.id);
    // Only these profiles carry the chroma format, bit depths and scaling lists here. For others,
    // such as 66 and 77, chroma, separatePlanes and scalingLists in the shape have no effect.
    if (s.profile == 100 || s.profile == 122 || s.profile == 244) {
        w.UE(s.chroma);
        if (s.chroma == 3) w.Bits(s.separatePlanes, 1);
        w.UE(0);
        w.UE(0);
        w.Bits(0, 1);
        w.Bits(s.scalingLists, 1);
        if (s.scalingLists) {
            // Six 4x4 lists come first, then two 8x8 lists, or six for 4:4:4.
            int lists = s.chroma != 3 ? 8 : 12;
            for (int i = 0; i < lists; ++i) {
                // Lists 2, 5, 8 and 11 are marked absent, so the reader has to step over gaps
                // between lists that are present.
                bool present = i % 3 != 2;
                w.Bits(present, 1);
                if (!present) continue;
                int size = i < 6 ? 16 : 64;
                // Deltas that walk the scale up and down; on the 8x8 lists the first delta
                // makes nextScale 0, which ends the list (the default matrix is used).
                if (size == 64) {
                    // The scale starts at 8, so a delta of -8 gives 0 at once. No further delta
                    // may follow, as the reader would take it for the next list's flag.
                    w.SE(-8);
                    continue;
                }
                // From 8 the scale goes 5, 10, 7, 12 and so on up to 24. It never reaches 0, so
                // the reader must consume all 16 deltas.
                for (int j = 0; j < size; ++j)
                    w.SE(j % 2 ? 5 : -3);
            }
        }
    }
    w.UE(0);  // log2_max_frame_num_minus4
    w.UE(s.pocType);
    // Type 0 has one field of its own and type 1 a whole cycle; for type 2 nothing is written.
    if (s.pocType == 0) {
        w.UE(2);
    } else if (s.pocType == 1) {
        w.Bits(0, 1);
        w.SE(-1);
        w.SE(2);
        // The cycle length, which must match the number of SE values written after it. A mismatch
        // would shift the size fields that follow.
        w.UE(3);
        w.SE(1);
        w.SE(-2);
        w.SE(300);
    }
    w.UE(4);  // max_num_ref_frames
    w.Bits(0, 1);
    // Sizes are stored minus one, so widthMbs and heightUnits must be at least 1; 0 would wrap to
    // the largest uint32_t.
    w.UE(s.widthMbs - 1);
    w.UE(s.heightUnits - 1);
    w.Bits(s.frameMbsOnly, 1);
    // This flag exists in the syntax only when frameMbsOnly is false; writing it otherwise would
    // shift the crop fields by one bit.
    if (!s.frameMbsOnly) w.Bits(1, 1);
    w.Bits(1, 1);
    w.Bits(s.crop, 1);
    if (s.crop) {
        w.UE(s.cropL);
        w.UE(s.cropR);
        w.UE(s.cropT);
        w.UE(s.cropB);
    }
    w.Bits(0, 1);  // vui_parameters_present_flag
    return w.Finish();
}

int32_t SetH264(CZrH264Head& head, const Bytes& unit) {
    return head.SetNAL(unit[0], unit.data() + 1, int32_t(unit.size() - 1));
}

// The two header bytes are combined with the first one in the low half: 0x42 0x01 is passed as
// 0x0142. The unit must hold at least two bytes.
int32_t SetH265(CZrH265Head& head, const Bytes& unit) {
    return head.SetNAL(uint16_t(unit[0] | (unit[1] << 8)), unit.data() + 2,
                       int32_t(unit.size() - 2));
}

// Rebuilds a whole unit from a bare payload, so that SetH264 can split it again and its size can
// be compared with GetLength, which counts the header byte too.
Bytes WithHeader(uint8_t header, const Bytes& payload) {
    Bytes out{header};
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace

// --- Sizes from real encoders -----------------------------------------------------------------

TEST(CodecHeads, H264SizesFromFfmpegParameterSets) {
    const struct {
        const char* name;
        uint16_t width, height;
    } cases[] = {
        {"h264_1920x1080", 1920, 1080},             // high, 1088 coded, crop 8 lines
        {"h264_1280x720_baseline", 1280, 720},      // no chroma fields in the SPS
        {"h264_642x362", 642, 362},                 // main, crop 14 columns and 6 lines
        {"h264_642x362_high422", 642, 362},         // 4:2:2: vertical crop unit 1
        {"h264_642x362_high444", 642, 362},         // 4:4:4: crop units 1 and 1
        {"h264_1920x1080_interlaced", 1920, 1080},  // frame_mbs_only 0: map units are pairs
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sps = Fixture(std::string(c.name) + ".sps");
        Bytes pps = Fixture(std::string(c.name) + ".pps");
        ASSERT_GT(sps.size(), 4u);
        ASSERT_GT(pps.size(), 1u);
        // Makes sure the fixture really contains escapes; without them a parser that skipped
        // unescaping could still get the size right.
        EXPECT_TRUE(HasEmulationPrevention(sps));
        CZrH264Head head;
        EXPECT_FALSE(head.IsValid());
        EXPECT_EQ(SetH264(head, sps), 0);
        EXPECT_FALSE(head.IsValid());
        EXPECT_EQ(SetH264(head, pps), 0);
        EXPECT_TRUE(head.IsValid());
        EXPECT_EQ(head.GetWidth(), c.width);
        EXPECT_EQ(head.GetHeight(), c.height);
        EXPECT_EQ(head.GetCodec(), CODEC_H264);
    }
}

TEST(CodecHeads, H265SizesFromFfmpegParameterSets) {
    const struct {
        const char* name;
        uint16_t width, height;
    } cases[] = {
        {"h265_1920x1080", 1920, 1080},          // conformance window: 8 lines
        {"h265_642x362", 642, 362},              // 4:2:0 window in chroma units
        {"h265_642x362_main422", 642, 362},      // 4:2:2: vertical unit 1
        {"h265_1280x720_sublayers", 1280, 720},  // two temporal sub-layers in the PTL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes vps = Fixture(std::string(c.name) + ".vps");
        Bytes sps = Fixture(std::string(c.name) + ".sps");
        Bytes pps = Fixture(std::string(c.name) + ".pps");
        ASSERT_GT(sps.size(), 4u);
        EXPECT_TRUE(HasEmulationPrevention(sps));
        CZrH265Head head;
        EXPECT_EQ(SetH265(head, sps), 0);
        EXPECT_EQ(SetH265(head, pps), 0);
        EXPECT_FALSE(head.IsValid());  // no VPS yet
        EXPECT_EQ(SetH265(head, vps), 0);
        EXPECT_TRUE(head.IsValid());
        EXPECT_EQ(head.GetWidth(), c.width);
        EXPECT_EQ(head.GetHeight(), c.height);
        EXPECT_EQ(head.GetCodec(), CODEC_H265);
    }
}

// --- SPS branches the encoders above do not write ---------------------------------------------

TEST(CodecHeads, H264SyntheticSpsBranches) {
    const struct {
        const char* name;
        SpsShape shape;
        uint16_t width, height;
    } cases[] = {
        {"scaling lists 4:2:0",
         [] {
             SpsShape s;
             // The size fields come after the lists, so 640x368 is read correctly only if the
             // lists were consumed to the exact bit.
             s.scalingLists = true;
             return s;
         }(),
         640, 368},
        {"scaling lists 4:4:4 (12 lists)",
         [] {
             SpsShape s;
             s.profile = 244;
             s.chroma = 3;
             s.scalingLists = true;
             s.crop = true;
             // In 4:4:4 a horizontal crop unit is one column: 640 - 3 = 637.
             s.cropR = 3;
             return s;
         }(),
         637, 368},
        {"4:4:4 separate planes: crop units 1",
         [] {
             SpsShape s;
             s.profile = 244;
             s.chroma = 3;
             // Separately coded planes are cropped like monochrome, in single columns and rows:
             // 640 - 5 = 635 and 368 - 3 = 365.
             s.separatePlanes = true;
             s.crop = true;
             s.cropR = 5;
             s.cropB = 3;
             return s;
         }(),
         635, 365},
        {"monochrome: crop units 1",
         [] {
             SpsShape s;
             s.chroma = 0;
             s.crop = true;
             s.cropR = 1;
             s.cropB = 1;
             return s;
         }(),
         639, 367},
        {"poc type 1 cycle",
         [] {
             SpsShape s;
             s.profile = 77;
             s.pocType = 1;
             return s;
         }(),
         640, 368},
        {"fields 4:2:0: vertical unit 4",
         [] {
             SpsShape s;
             s.frameMbsOnly = false;
             // 12 units of 32 rows make 384. The crop unit is 2 for 4:2:0 times 2 for field pairs,
             // so cropB = 2 removes 8 rows and leaves 376.
             s.heightUnits = 12;
             s.crop = true;
             s.cropB = 2;
             return s;
         }(),
         640, 376},
        {"width needs zero bytes escaped",
         [] {
             SpsShape s;
             s.profile = 66;
             // 4000 * 16 = 64000 columns, still within the 65535 that the uint16_t expectation can
             // hold.
             s.widthMbs = 4000;
             s.heightUnits = 2;
             return s;
         }(),
         64000, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes sps = MakeH264Sps(c.shape);
        CZrH264Head head;
        ASSERT_EQ(head.SetNAL(0x67, sps.data(), int32_t(sps.size())), 0);
        EXPECT_EQ(head.GetWidth(), c.width);
        EXPECT_EQ(head.GetHeight(), c.height);
    }
}

TEST(CodecHeads, MalformedSpsIsRefused) {
    // A head without a PPS is not valid in any case, so GetLength(0) == 0 is the check that shows
    // the refused SPS was not stored.
    auto refused = [](const SpsShape& s) {
        Bytes sps = MakeH264Sps(s);
        CZrH264Head head;
        int32_t r = head.SetNAL(0x67, sps.data(), int32_t(sps.size()));
        return r != 0 && !head.IsValid() && head.GetLength(0) == 0;
    };
    SpsShape cropAll;
    cropAll.crop = true;
    // For 4:2:0 a unit is two columns, so 160 + 160 units are exactly the 640 coded columns and no
    // width is left.
    cropAll.cropL = 160;
    cropAll.cropR = 160;  // 640 columns cropped away
    EXPECT_TRUE(refused(cropAll));
    SpsShape badChroma;
    badChroma.chroma = 4;
    EXPECT_TRUE(refused(badChroma));
    SpsShape tooWide;
    // 5000 * 16 = 80000 columns, more than 16 bits can hold.
    tooWide.widthMbs = 5000;
    EXPECT_TRUE(refused(tooWide));

    // An exp-Golomb code of 32 leading zeros.
    Bytes longCode = {0x64, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x01, 0xFF};
    CZrH264Head head;
    EXPECT_NE(head.SetNAL(0x67, longCode.data(), int32_t(longCode.size())), 0);
    EXPECT_NE(head.SetNAL(0x67, nullptr, 10), 0);
    EXPECT_NE(head.SetNAL(0x67, longCode.data(), 0), 0);
    EXPECT_NE(head.SetNAL(0x68, longCode.data() + 3, 4), 0);  // PPS of zero bits
    EXPECT_FALSE(head.IsValid());
}

// Every prefix of every real SPS either parses or is refused; under ASan a read past the end
// fails the test. Random bytes the same.
TEST(CodecHeads, TruncatedAndRandomSpsNeverReadPastTheEnd) {
    for (const char* name :
         {"h264_1920x1080", "h264_642x362_high444", "h264_1920x1080_interlaced"}) {
        Bytes sps = Fixture(std::string(name) + ".sps");
        size_t refusedCount = 0;
        for (size_t n = 1; n < sps.size(); ++n) {
            // Copying the prefix into a vector of its own puts the end of the data at the end of
            // the allocation, where ASan notices an overread. Reading within the full fixture
            // would go unnoticed.
            Bytes cut(sps.begin() + 1, sps.begin() + long(n));
            CZrH264Head head;
            if (head.SetNAL(sps[0], cut.data(), int32_t(cut.size())) != 0) ++refusedCount;
        }
        // Some prefixes may parse, so only a floor is checked. It keeps the loop from passing with
        // a reader that accepts everything.
        EXPECT_GT(refusedCount, sps.size() / 3) << name;
    }
    for (const char* name : {"h265_1920x1080", "h265_1280x720_sublayers"}) {
        Bytes sps = Fixture(std::string(name) + ".sps");
        size_t refusedCount = 0;
        // Starts at 2 because the H.265 NAL header takes two bytes; a smaller n would put the end
        // of the range before its start.
        for (size_t n = 2; n < sps.size(); ++n) {
            Bytes cut(sps.begin() + 2, sps.begin() + long(n));
            CZrH265Head head;
            if (head.SetNAL(uint16_t(sps[0] | (sps[1] << 8)), cut.data(), int32_t(cut.size())) != 0)
                ++refusedCount;
        }
        EXPECT_GT(refusedCount, sps.size() / 3) << name;
    }
    // The fixed seed gives the same junk on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        Bytes junk(1 + rng() % 40);
        for (uint8_t& b : junk)
            b = uint8_t(rng());
        CZrH264Head h4;
        // The result is not checked, since random bytes may happen to parse; only the memory
        // accesses matter.
        h4.SetNAL(0x67, junk.data(), int32_t(junk.size()));
        h4.SetNAL(0x68, junk.data(), int32_t(junk.size()));
        CZrH265Head h5;
        h5.SetNAL(0x4201, junk.data(), int32_t(junk.size()));
        h5.SetNAL(0x4401, junk.data(), int32_t(junk.size()));
        h5.SetNAL(0x4001, junk.data(), int32_t(junk.size()));
    }
}

// --- Storage and the key-frame prefix ---------------------------------------------------------

TEST(CodecHeads, H264PrefixHoldsExactlyTheSetsNotInBand) {
    Bytes sps = Fixture("h264_1920x1080.sps");
    Bytes pps = Fixture("h264_1920x1080.pps");
    CZrH264Head head;
    ASSERT_EQ(SetH264(head, sps), 0);
    ASSERT_EQ(SetH264(head, pps), 0);
    EXPECT_EQ(head.SetNAL(0x06, pps.data(), 3), 0);  // SEI: not a parameter set, ignored

    auto annexB = [](std::initializer_list<const Bytes*> units) {
        Bytes out;
        for (const Bytes* u : units) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), u->begin(), u->end());
        }
        return out;
    };
    // A set flag bit leaves that kind of set out of the prefix: 0x0100 drops the SPS, 0x0200 the
    // PPS, and 0x0300 both, which gives an empty prefix.
    const struct {
        uint16_t flags;
        Bytes expected;
    } cases[] = {
        {0, annexB({&sps, &pps})}, {0x0100, annexB({&pps})},       {0x0200, annexB({&sps})},
        {0x0300, Bytes()},         {0x0400, annexB({&sps, &pps})},  // VPS bit means nothing to
                                                                    // H.264
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        // Must hold before GetData runs: GetData is given no buffer size, so the buffer below is
        // sized from this length.
        ASSERT_EQ(head.GetLength(c.flags), int32_t(c.expected.size()));
        // The eight extra bytes are a guard. The check after the copy sees whether GetData wrote
        // past the length it reported.
        Bytes out(c.expected.size() + 8, 0xEE);
        EXPECT_EQ(head.GetData(out.data(), c.flags), int32_t(c.expected.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + long(c.expected.size())), c.expected);
        EXPECT_EQ(out[c.expected.size()], 0xEE);
    }
}

TEST(CodecHeads, LatestSetOfEachIdWins) {
    CZrH264Head head;
    SpsShape big;
    big.widthMbs = 120;
    big.heightUnits = 68;
    SpsShape small;  // 640x368, same id 0
    SpsShape other = small;
    other.id = 3;
    other.widthMbs = 20;
    other.heightUnits = 15;
    Bytes spsBig = WithHeader(0x67, MakeH264Sps(big));
    Bytes spsSmall = WithHeader(0x67, MakeH264Sps(small));
    Bytes spsOther = WithHeader(0x67, MakeH264Sps(other));
    Bytes pps = Fixture("h264_1920x1080.pps");

    ASSERT_EQ(SetH264(head, spsBig), 0);
    EXPECT_EQ(head.GetWidth(), 1920);
    ASSERT_EQ(SetH264(head, spsSmall), 0);  // replaces id 0
    EXPECT_EQ(head.GetWidth(), 640);
    // 0x0200 leaves the PPS out, so this is one start code plus one SPS: the first SPS was
    // replaced, not kept beside the new one.
    EXPECT_EQ(head.GetLength(0x0200), int32_t(4 + spsSmall.size()));
    ASSERT_EQ(SetH264(head, spsOther), 0);  // a second id is kept beside it
    // The size follows the SPS stored last, whatever its id: 20 * 16 = 320 and 15 * 16 = 240.
    EXPECT_EQ(head.GetWidth(), 320);
    EXPECT_EQ(head.GetHeight(), 240);
    EXPECT_EQ(head.GetLength(0x0200), int32_t(8 + spsSmall.size() + spsOther.size()));
    ASSERT_EQ(SetH264(head, pps), 0);
    ASSERT_EQ(SetH264(head, pps), 0);
    EXPECT_EQ(head.GetLength(0x0100), int32_t(4 + pps.size()));

    // A refused SPS leaves what was stored.
    Bytes bad = {0x67, 0x64};
    // The payload ends after the profile byte, before the id could be read.
    EXPECT_NE(SetH264(head, bad), 0);
    EXPECT_EQ(head.GetWidth(), 320);
    EXPECT_TRUE(head.IsValid());

    // Clone is an independent copy.
    CZrMediaHead* copy = head.Clone();
    // Changing the original after cloning shows that the two share no storage: the copy must still
    // report 320, not 1920.
    ASSERT_EQ(SetH264(head, spsBig), 0);
    EXPECT_EQ(static_cast<CZrVideoHead*>(copy)->GetWidth(), 320);
    // The caller owns the clone and has to release it.
    copy->Release();
}

TEST(CodecHeads, H265PrefixOrderAndFlags) {
    Bytes vps = Fixture("h265_642x362.vps");
    Bytes sps = Fixture("h265_642x362.sps");
    Bytes pps = Fixture("h265_642x362.pps");
    CZrH265Head head;
    ASSERT_EQ(SetH265(head, pps), 0);
    ASSERT_EQ(SetH265(head, sps), 0);
    ASSERT_EQ(SetH265(head, vps), 0);
    // 12 is three start codes of 4 bytes each.
    size_t all = 12 + vps.size() + sps.size() + pps.size();
    EXPECT_EQ(head.GetLength(0), int32_t(all));
    EXPECT_EQ(head.GetLength(0x0700), 0);
    EXPECT_EQ(head.GetLength(0x0400), int32_t(8 + sps.size() + pps.size()));
    Bytes out(all);
    ASSERT_EQ(head.GetData(out.data(), 0), int32_t(all));
    Bytes expected;
    for (const Bytes* u : {&vps, &sps, &pps}) {  // VPS, SPS, PPS whatever the storing order
        expected.insert(expected.end(), {0, 0, 0, 1});
        expected.insert(expected.end(), u->begin(), u->end());
    }
    EXPECT_EQ(out, expected);
}

TEST(CodecHeads, BitReaderRemovesEmulationPreventionAndBoundsReads) {
    const uint8_t escaped[] = {0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x03};
    // Nine bytes become seven. The last 03 stays because only one zero stands between it and the
    // 03 removed before it.
    Bytes rbsp = CZrBitReader::Unescape(escaped, sizeof(escaped));
    EXPECT_EQ(rbsp, (Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03}));

    const uint8_t bytes[] = {0xA0};  // 1 010 0000: ue 0, ue 1, then zeros to the end
    CZrBitReader r(bytes, 1);
    EXPECT_EQ(r.ReadUE(), 0u);
    EXPECT_EQ(r.ReadUE(), 1u);
    EXPECT_FALSE(r.Failed());
    EXPECT_EQ(r.ReadUE(), 0u);  // four zeros and no end: a short read
    EXPECT_TRUE(r.Failed());
    // Reading on after a failure is allowed and gives 0.
    EXPECT_EQ(r.ReadBits(1), 0u);
}
