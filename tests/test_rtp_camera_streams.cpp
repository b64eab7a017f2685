// H.264 and H.265 as some cameras packetize them, on a libx264 / libx265 clip encoded at test
// time (3 slices a picture, a key frame every 10, an access unit delimiter in front of each):
// every row is one tolerant read, fed with the encoder's own units, and must deliver exactly the
// encoder's access units, which ffprobe then decodes without a message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "support/ffprobe.h"
#include "support/h26x_clip.h"
#include "support/zrbase64.h"

using namespace h26x;

namespace {

const Bytes kStartCode = {0, 0, 0, 1};

bool IsSet(bool h265, const Bytes& u) {
    return h265 ? H265Type(u) >= 32 && H265Type(u) <= 34 : H264Type(u) == 7 || H264Type(u) == 8;
}

std::string Base64(const Bytes& b) {
    char* text = nullptr;
    uint32_t n = 0;
    ZRBASE64Encode(&text, &n, b.data(), uint32_t(b.size()));
    std::string out(text != nullptr ? text : "");
    std::free(text);
    return out;
}

// The units of an access unit as one Annex B byte stream, with or without a leading start code.
Bytes AnnexB(const std::vector<Bytes>& units, bool leadingCode) {
    Bytes out;
    for (const Bytes& u : units) {
        if (leadingCode || !out.empty())
            out.insert(out.end(), kStartCode.begin(), kStartCode.end());
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

// What a camera sends for a clip: an fmtp line, the payloads of each access unit, and the
// access units a receiver must deliver.
struct Sent {
    std::string fmtp;
    std::vector<FramePackets> frames;
    std::vector<std::vector<Bytes>> expected;
};

Sent AsEncoded(const Clip& clip, bool h265) {
    Sent s;
    for (const std::vector<Bytes>& au : clip.accessUnits)
        s.frames.push_back(PacketizeAccessUnit(au, kMtu, h265));
    s.expected = clip.accessUnits;
    return s;
}

// Sets the given bits of every FU header and clears the others in `clear`.
Sent RewriteFuHeaders(const Clip& clip, bool h265, uint8_t set, uint8_t clear) {
    Sent s = AsEncoded(clip, h265);
    for (FramePackets& f : s.frames)
        for (Bytes& p : f) {
            bool fu = h265 ? H265Type(p) == 49 : H264Type(p) == 28;
            size_t at = h265 ? 2 : 1;
            if (fu) p[at] = uint8_t((p[at] | set) & ~clear);
        }
    return s;
}

struct Row {
    const char* name;
    bool h264, h265;  // the codecs the row applies to
    Sent (*make)(const Clip& clip, bool h265);
};

const Row kRows[] = {
    {"as encoded", true, true, AsEncoded},
    // Some cameras write the sets of sprop-parameter-sets (H.265: of one sprop-vps) with their
    // start codes, all in one element, and send none in band.
    {"sprop sets with start codes, one element", true, true,
     [](const Clip& clip, bool h265) {
         Sent s;
         std::vector<Bytes> sets;
         for (const Bytes& u : clip.accessUnits[0])
             if (IsSet(h265, u)) sets.push_back(u);
         s.fmtp = std::string(h265 ? "sprop-vps=" : "packetization-mode=1;sprop-parameter-sets=") +
                  Base64(AnnexB(sets, true));
         for (std::vector<Bytes> au : clip.accessUnits) {
             au.erase(std::remove_if(au.begin(), au.end(),
                                     [h265](const Bytes& u) { return IsSet(h265, u); }),
                      au.end());
             s.frames.push_back(PacketizeAccessUnit(au, kMtu, h265));
             s.expected.push_back(au);
         }
         return s;
     }},
    // Annex B inside RTP: the whole access unit as the encoder wrote it, in one single NAL unit
    // packet with a start code in front.
    {"access unit in one packet behind start codes", true, true,
     [](const Clip& clip, bool) {
         Sent s;
         for (const std::vector<Bytes>& au : clip.accessUnits)
             s.frames.push_back({AnnexB(au, true)});
         s.expected = clip.accessUnits;
         return s;
     }},
    // The same byte stream, without the first start code, cut into FU fragments as one unit.
    {"access unit in one FU behind start codes", true, true,
     [](const Clip& clip, bool h265) {
         Sent s;
         for (const std::vector<Bytes>& au : clip.accessUnits) {
             Bytes unit = AnnexB(au, false);
             size_t parts = unit.size() / kMtu + 2;
             s.frames.push_back(h265 ? H265Fu(unit, parts) : H264FuA(unit, parts));
         }
         s.expected = clip.accessUnits;
         return s;
     }},
    // RFC 6184 asks receivers to ignore the FU-A R bit; some encoders set it.
    {"FU-A reserved bit set", true, false,
     [](const Clip& clip, bool h265) { return RewriteFuHeaders(clip, h265, 0x20, 0); }},
    // Some encoders never set the FU end bit: each unit ends where the next one begins.
    {"FU end bit never set", true, true,
     [](const Clip& clip, bool h265) { return RewriteFuHeaders(clip, h265, 0, 0x40); }},
};

class CameraStreams : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (!HaveTool("ffmpeg") || !zrtest::FfprobeAvailable()) GTEST_SKIP() << "no ffmpeg";
    }
    TempDir dir;
};

}  // namespace

TEST_P(CameraStreams, EveryAccessUnitDeliveredAsEncoded) {
    const bool h265 = GetParam();
    Clip clip = EncodeClip(dir, h265, "320x240", 20);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    for (const Row& row : kRows) {
        if (!(h265 ? row.h265 : row.h264)) continue;
        SCOPED_TRACE(row.name);
        Sent sent = row.make(clip, h265);
        TrackRig rig(h265, 96);
        if (!sent.fmtp.empty()) {
            ASSERT_EQ(rig.media->ParseFmtp(sent.fmtp.c_str()), 0);
        }
        FeedFrames(rig, sent.frames, {}, true, h265 ? H265Unit(35) : H264Aud(), 100);
        const std::vector<DeliveredFrame>& frames = rig.sink.frames;
        ASSERT_EQ(frames.size(), sent.expected.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(i);
            std::vector<Bytes> units = SplitAnnexB(frames[i].data);
            // Key frames may carry the stored sets in front; nothing else is added.
            bool key = frames[i].type == FRAME_TYPE_I;
            EXPECT_EQ(key, i % 10 == 0);
            size_t front = units.size() - sent.expected[i].size();
            EXPECT_TRUE(FrameHoldsAccessUnit(frames[i].data, sent.expected[i]));
            for (size_t k = 0; k < front; ++k)
                EXPECT_TRUE(key && IsSet(h265, units[k])) << k;
        }
        zrtest::ProbeResult probe = zrtest::Ffprobe(WriteFrames(dir, frames, h265));
        ASSERT_TRUE(probe.ran) << probe.stderrText;
        EXPECT_FALSE(probe.errors) << probe.stderrText;
        ASSERT_NE(probe.Video(), nullptr);
        EXPECT_EQ(probe.Video()->frames, int(frames.size()));
    }
}

namespace {

// --- Access units as some cameras cut them -------------------------------------------------
// The clip as these cameras send it: no access unit delimiters, VPS/SPS/PPS (H.264: SPS/PPS) in
// front of every key picture. A receiver must deliver exactly these access units, as an Annex B
// parser cuts them from the byte stream.

bool IsVcl(bool h265, const Bytes& u) {
    return h265 ? H265Type(u) < 32 : H264Type(u) >= 1 && H264Type(u) <= 5;
}

std::vector<std::vector<Bytes>> CameraAccessUnits(const Clip& clip, bool h265) {
    std::vector<Bytes> sets;
    for (const Bytes& u : clip.accessUnits[0])
        if (IsSet(h265, u)) sets.push_back(u);
    std::vector<std::vector<Bytes>> out;
    for (size_t i = 0; i < clip.accessUnits.size(); ++i) {
        std::vector<Bytes> au;
        bool hasSets = false;
        for (const Bytes& u : clip.accessUnits[i]) {
            if ((h265 ? H265Type(u) == 35 : H264Type(u) == 9)) continue;
            hasSets = hasSets || IsSet(h265, u);
            au.push_back(u);
        }
        if (i % 10 == 0 && !hasSets) au.insert(au.begin(), sets.begin(), sets.end());
        out.push_back(au);
    }
    return out;
}

// The units in front of the first picture unit of an access unit, and the others.
size_t LeadingCount(bool h265, const std::vector<Bytes>& au) {
    size_t k = 0;
    while (k < au.size() && !IsVcl(h265, au[k]))
        ++k;
    return k;
}

enum Form { SINGLE, AGGREGATE, FRAGMENTS };

// Payloads of units in one packet form; FU in two fragments each.
FramePackets InForm(bool h265, const std::vector<Bytes>& units, Form form) {
    if (form == AGGREGATE) return {h265 ? H265Ap(units) : H264StapA(units)};
    FramePackets out;
    for (const Bytes& u : units)
        for (Bytes& p : form == SINGLE ? FramePackets{u} : h265 ? H265Fu(u, 2) : H264FuA(u, 2))
            out.push_back(p);
    return out;
}

// A widespread camera line sends a key picture's parameter sets (and SEI) right after the last
// packet of the picture before it, with that picture's timestamp, then the key picture with
// the next.
Sent SetsAfterThePicture(const Clip& clip, bool h265, Form form) {
    Sent s;
    s.expected = CameraAccessUnits(clip, h265);
    for (size_t i = 0; i < s.expected.size(); ++i) {
        const std::vector<Bytes>& au = s.expected[i];
        size_t lead = i == 0 ? 0 : LeadingCount(h265, au);
        if (lead > 0) {
            FramePackets sets = InForm(h265, {au.begin(), au.begin() + long(lead)}, form);
            s.frames.back().insert(s.frames.back().end(), sets.begin(), sets.end());
        }
        s.frames.push_back(PacketizeAccessUnit({au.begin() + long(lead), au.end()}, kMtu, h265));
    }
    return s;
}

// An FU of `bytes` in two fragments, its payload and FU header built from `header` (H.264: one
// byte, H.265: two), as an encoder builds them from what it takes for a NAL header.
FramePackets FuOf(bool h265, const Bytes& header, const Bytes& bytes) {
    FramePackets out;
    size_t half = bytes.size() / 2;
    for (int k = 0; k < 2; ++k) {
        Bytes p;
        uint8_t bits = uint8_t(k == 0 ? 0x80 : 0x40);
        if (h265)
            p = {uint8_t((header[0] & 0x81) | (49 << 1)), header[1],
                 uint8_t(bits | ((header[0] >> 1) & 0x3F))};
        else
            p = {uint8_t((header[0] & 0xE0) | 28), uint8_t(bits | (header[0] & 0x1F))};
        p.insert(p.end(), bytes.begin() + long(k == 0 ? 0 : half),
                 k == 0 ? bytes.begin() + long(half) : bytes.end());
        out.push_back(p);
    }
    return out;
}

// A recorder family sends the sets as its encoder wrote them, each behind its start code, in
// one FU series. withSetHeader: the FU header names the first set's type and the fragments
// hold the start codes; otherwise the byte stream's first zero bytes were taken for the NAL
// header (type 0) and the fragments hold the rest.
Sent SetsAsByteStreamInFu(const Clip& clip, bool h265, bool withSetHeader) {
    Sent s;
    s.expected = CameraAccessUnits(clip, h265);
    for (const std::vector<Bytes>& au : s.expected) {
        size_t lead = LeadingCount(h265, au);
        FramePackets f;
        if (lead > 0) {
            Bytes stream = AnnexB({au.begin(), au.begin() + long(lead)}, true);
            size_t headerLength = h265 ? 2 : 1;
            if (withSetHeader)
                f = FuOf(h265, Bytes(au[0].begin(), au[0].begin() + long(headerLength)), stream);
            else
                f = FuOf(h265, Bytes(stream.begin(), stream.begin() + long(headerLength)),
                         Bytes(stream.begin() + long(headerLength), stream.end()));
        }
        for (Bytes& p : PacketizeAccessUnit({au.begin() + long(lead), au.end()}, kMtu, h265))
            f.push_back(p);
        s.frames.push_back(f);
    }
    return s;
}

// Some encoders cut their byte stream before each four-byte start code, leaving its zero byte
// on every unit (trailing_zero_8bits), and split even the parameter sets into FU, the first
// fragment holding only a few bytes of the set.
Sent TinyFirstFragmentsAndTrailingZeros(const Clip& clip, bool h265) {
    Sent s;
    s.expected = CameraAccessUnits(clip, h265);
    for (const std::vector<Bytes>& au : s.expected) {
        FramePackets f;
        std::vector<Bytes> rest;
        for (Bytes u : au) {
            u.push_back(0);
            if (!IsSet(h265, u)) {
                rest.push_back(u);
                continue;
            }
            size_t headerLength = h265 ? 2 : 1;
            Bytes header(u.begin(), u.begin() + long(headerLength));
            Bytes data(u.begin() + long(headerLength), u.end());
            FramePackets fu = FuOf(h265, header, data);
            // The first fragment: 3 bytes of the set; the second the rest.
            size_t fuHead = h265 ? 3 : 2;
            Bytes& first = fu[0];
            Bytes& second = fu[1];
            first.resize(fuHead + 3);
            second.erase(second.begin() + long(fuHead), second.end());
            second.insert(second.end(), data.begin() + 3, data.end());
            f.insert(f.end(), fu.begin(), fu.end());
        }
        for (Bytes& p : PacketizeAccessUnit(rest, kMtu, h265))
            f.push_back(p);
        s.frames.push_back(f);
    }
    return s;
}

const struct QuirkRow {
    const char* name;
    Sent (*make)(const Clip& clip, bool h265);
} kAccessUnitRows[] = {
    {"as these cameras encode", [](const Clip& c, bool h265) {
         Sent s;
         s.expected = CameraAccessUnits(c, h265);
         for (const std::vector<Bytes>& au : s.expected)
             s.frames.push_back(PacketizeAccessUnit(au, kMtu, h265));
         return s;
     }},
    {"sets after the picture with its timestamp, single NAL units",
     [](const Clip& c, bool h265) { return SetsAfterThePicture(c, h265, SINGLE); }},
    {"sets after the picture with its timestamp, STAP-A / AP",
     [](const Clip& c, bool h265) { return SetsAfterThePicture(c, h265, AGGREGATE); }},
    {"sets after the picture with its timestamp, FU-A / FU",
     [](const Clip& c, bool h265) { return SetsAfterThePicture(c, h265, FRAGMENTS); }},
    {"sets behind start codes in an FU headed by the first set",
     [](const Clip& c, bool h265) { return SetsAsByteStreamInFu(c, h265, true); }},
    {"sets behind start codes in an FU of type 0",
     [](const Clip& c, bool h265) { return SetsAsByteStreamInFu(c, h265, false); }},
    {"sets in FU with a 3-byte first fragment, a zero byte after every unit",
     TinyFirstFragmentsAndTrailingZeros},
};

}  // namespace

// Every row with the marker on the last packet of each timestamp and without: the frames are
// the access units byte for byte (the sets in band, nothing added), each stamped with its
// picture's timestamp, and ffprobe decodes them without a message. No sets come from the SDP.
TEST_P(CameraStreams, AccessUnitsCutAsTheByteStreamCutsThem) {
    const bool h265 = GetParam();
    Clip clip = EncodeClip(dir, h265, "320x240", 20);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    for (const QuirkRow& row : kAccessUnitRows) {
        for (bool marker : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (marker ? ", marker" : ", no marker"));
            Sent sent = row.make(clip, h265);
            TrackRig rig(h265, 96);
            FeedFrames(rig, sent.frames, {}, marker, h265 ? H265Unit(35) : H264Aud(), 100);
            const std::vector<DeliveredFrame>& frames = rig.sink.frames;
            EXPECT_EQ(frames.size(), sent.expected.size());
            if (frames.size() != sent.expected.size()) continue;
            for (size_t i = 0; i < frames.size(); ++i) {
                SCOPED_TRACE(i);
                const Bytes au = AnnexB(sent.expected[i], true);
                EXPECT_TRUE(frames[i].data == au)
                    << frames[i].data.size() << " bytes delivered for " << au.size();
                EXPECT_EQ(frames[i].type == FRAME_TYPE_I, i % 10 == 0);
                EXPECT_EQ(RecordMs(frames[i].time, frames[i].millisecond) -
                              RecordMs(frames[0].time, frames[0].millisecond),
                          int64_t(40 * i));
            }
            zrtest::ProbeResult probe = zrtest::Ffprobe(WriteFrames(dir, frames, h265));
            ASSERT_TRUE(probe.ran) << probe.stderrText;
            EXPECT_FALSE(probe.errors) << probe.stderrText;
            ASSERT_NE(probe.Video(), nullptr);
            EXPECT_EQ(probe.Video()->frames, int(frames.size()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, CameraStreams, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "H265" : "H264");
                         });

// An open-GOP H.265 stream (x265's CRA key pictures, RASL pictures after them) joined after its
// first picture: the first CRA is a key frame with the sets in front, decodable alone; the RASL
// pictures that refer to what came before it are left out; everything from it on decodes.
TEST(CameraStreamsH265, OpenGopJoinedLateStartsAtTheCra) {
    if (!HaveTool("ffmpeg") || !zrtest::FfprobeAvailable()) GTEST_SKIP() << "no ffmpeg";
    TempDir dir;
    Clip clip = EncodeClip(dir, true, "320x240", 30, true);
    ASSERT_TRUE(clip.error.empty()) << clip.error;
    auto vclType = [](const std::vector<Bytes>& au) {
        for (const Bytes& u : au)
            if (H265Type(u) < 32) return int(H265Type(u));
        return -1;
    };
    // The sets of the SDP, from the first access unit; the stream is joined after it.
    std::string fmtp;
    for (const Bytes& u : clip.accessUnits[0])
        if (IsSet(true, u)) {
            const char* key = H265Type(u) == 32   ? "sprop-vps="
                              : H265Type(u) == 33 ? "sprop-sps="
                                                  : "sprop-pps=";
            fmtp += std::string(fmtp.empty() ? "" : ";") + key + Base64(u);
        }
    size_t cra = 1;
    while (cra < clip.accessUnits.size() && vclType(clip.accessUnits[cra]) != 21)
        ++cra;
    ASSERT_LT(cra, clip.accessUnits.size()) << "x265 wrote no CRA";
    std::vector<FramePackets> frames;
    std::vector<std::vector<Bytes>> expected;
    bool leading = true;
    for (size_t i = cra; i < clip.accessUnits.size(); ++i) {
        const std::vector<Bytes>& au = clip.accessUnits[i];
        frames.push_back(PacketizeAccessUnit(au, kMtu, true));
        int type = vclType(au);
        if (type >= 16 && type <= 21 && i != cra) leading = false;
        if (!(leading && (type == 8 || type == 9))) expected.push_back(au);
    }
    ASSERT_LT(expected.size(), frames.size()) << "x265 wrote no RASL picture";

    TrackRig rig(true, 96);
    ASSERT_EQ(rig.media->ParseFmtp(fmtp.c_str()), 0);
    FeedFrames(rig, frames, {}, true, H265Unit(35), 100);
    const std::vector<DeliveredFrame>& got = rig.sink.frames;
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(FrameHoldsAccessUnit(got[i].data, expected[i])) << i;
    ASSERT_EQ(got[0].type, FRAME_TYPE_I);
    std::vector<int> types = H265Types(got[0].data);
    for (int set : {32, 33, 34})
        EXPECT_EQ(std::count(types.begin(), types.end(), set), 1) << set;

    zrtest::ProbeResult alone = zrtest::Ffprobe(WriteFrames(dir, {got[0]}, true));
    ASSERT_TRUE(alone.ran) << alone.stderrText;
    EXPECT_FALSE(alone.errors) << alone.stderrText;
    ASSERT_NE(alone.Video(), nullptr);
    EXPECT_EQ(alone.Video()->frames, 1);
    zrtest::ProbeResult all = zrtest::Ffprobe(WriteFrames(dir, got, true));
    ASSERT_TRUE(all.ran) << all.stderrText;
    EXPECT_FALSE(all.errors) << all.stderrText;
    ASSERT_NE(all.Video(), nullptr);
    EXPECT_EQ(all.Video()->frames, int(got.size()));
}
