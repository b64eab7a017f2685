// CRTPMJPEG on hand-made RFC 2435 packets: the rebuilt JPEG header byte for byte, the
// quantization tables from Q, restart markers, EOI, losses and short packets.
#include <gtest/gtest.h>

#include <cstring>

#include "rtp/rtpjpeg.h"
#include "support/rtp_frame_sink.h"

namespace {

// T.81 Table K.1 and K.2 as a JPEG file lists them: in zigzag order.
const uint8_t kLumaZigzag[64] = {
    16, 11, 12,  14,  12,  10, 16, 14,  13,  14,  18,  17,  16, 19,  24,  40,
    26, 24, 22,  22,  24,  49, 35, 37,  29,  40,  58,  51,  61, 60,  57,  51,
    56, 55, 64,  72,  92,  78, 64, 68,  87,  69,  55,  56,  80, 109, 81,  87,
    95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99,
};
// Only the first 14 zigzag entries of K.2 are listed. The other 50 are all 99, which the K1K2 test
// checks in a loop.
const uint8_t kChromaZigzagHead[14] = {17, 18, 18, 24, 21, 24, 47, 26, 26, 47, 99, 66, 56, 66};

// Main JPEG header: type-specific 0, fragment offset, type, Q, width/8, height/8.
Bytes Main(uint32_t offset, uint8_t type, uint8_t q, uint8_t w8, uint8_t h8) {
    // The fragment offset is a 24-bit big-endian number that counts scan bytes only, not the
    // headers in the packets. Sizes travel in units of 8 pixels: w8 = 80 and h8 = 60 mean 640x480.
    return {0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), type, q, w8, h8};
}
Bytes Restart(uint16_t interval) {
    // The interval is big-endian, so 100 goes out as 00 64, the same two bytes that end the
    // expected DRI segment.
    return {uint8_t(interval >> 8), uint8_t(interval), 0xC0, 0x00};  // F=1 L=1, count 0
}
Bytes QuantHeader(uint16_t length, uint8_t mbz = 0) {
    // The second byte is the precision, and 0 means 8-bit table entries. The length counts table
    // bytes only, not these four: 128 for two tables, 64 for one, 0 for none in band.
    return {mbz, 0, uint8_t(length >> 8), uint8_t(length)};
}

// Returns the index of the first match at or after from, or npos. A caller can pass from = 1 to
// look past a match it already knows sits at 0.
size_t Find(const Bytes& hay, const Bytes& needle, size_t from = 0) {
    if (needle.size() > hay.size()) return std::string::npos;
    // The sum is compared instead of a difference of sizes, which would wrap around in unsigned
    // arithmetic with a needle longer than the data.
    for (size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (std::memcmp(hay.data() + i, needle.data(), needle.size()) == 0) return i;
    return std::string::npos;
}

// The DQT segment bodies of a JPEG, each without its precision/table byte, and their ids.
struct Dqt {
    uint8_t id;
    Bytes table;
};
// Walks the marker segments from just after the two SOI bytes. A segment is taken to hold one
// table: with length 67 the body runs from i + 5 to i + 69, which is 64 bytes. Two tables in one
// segment would come out as a single 129-byte entry and fail the comparisons.
std::vector<Dqt> DqtSegments(const Bytes& jpeg) {
    std::vector<Dqt> out;
    for (size_t i = 2; i + 4 <= jpeg.size() && jpeg[i] == 0xFF;) {
        uint8_t marker = jpeg[i + 1];
        // The length field counts its own two bytes but not the marker, hence the step of 2 +
        // length to the next segment.
        size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (marker == 0xDB)
            out.push_back({jpeg[i + 4],
                           Bytes(jpeg.begin() + long(i) + 5, jpeg.begin() + long(i + 2 + length))});
        // Entropy-coded data follows SOS and has no length fields, so the walk cannot go on past
        // it.
        if (marker == 0xDA) break;
        i += 2 + length;
    }
    return out;
}

// Bytes after "FF C0 00 11": precision, height, width, the three components.
Bytes Sof0Body(const Bytes& jpeg) {
    // The length 0x0011 is 17 with its own two bytes, which leaves a 15-byte body and 19 bytes for
    // the whole segment. A missing segment gives an empty result, which no expected body equals.
    size_t at = Find(jpeg, {0xFF, 0xC0, 0x00, 0x11});
    if (at == std::string::npos || at + 19 > jpeg.size()) return {};
    return Bytes(jpeg.begin() + long(at) + 4, jpeg.begin() + long(at) + 19);
}

// The size matters: a second packet that follows this scan carries fragment offset 100. The two
// scans start from different values so that a swapped or missing part shows up.
const Bytes kScanA = Filled(100, 1);
const Bytes kScanB = Filled(50, 0x80);

}  // namespace

TEST(RtpJpeg, HeaderIs623BytesAndCarriesK1K2AtQ50) {
    // 26 is the static RTP payload type for JPEG.
    DepackRig<CRTPMJPEG> rig(26);
    ASSERT_EQ(rig.Feed(1, 1000, Concat({Main(0, 1, 50, 80, 60), kScanA})), 0);
    ASSERT_EQ(rig.Feed(2, 1000, Concat({Main(100, 1, 50, 80, 60), kScanB}), true), 0);
    // A frame goes out when a packet with a new timestamp arrives, not on the marker bit. This
    // third packet only pushes out the first image, and its own image stays pending, so one frame
    // is expected.
    ASSERT_EQ(rig.Feed(3, 4600, Concat({Main(0, 1, 50, 80, 60), kScanA})), 0);
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    const DeliveredFrame& f = rig.sink.frames[0];
    EXPECT_EQ(f.type, FRAME_TYPE_JPEG);
    EXPECT_EQ(f.codec, CODEC_JPEG);
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);

    // 623 is SOI 2, APP0 18, two DQT segments of 69, SOF0 19, the Huffman tables 432 and SOS 14.
    // The final 2 is the EOI added after the scan.
    ASSERT_EQ(f.data.size(), 623u + kScanA.size() + kScanB.size() + 2);
    Bytes header(f.data.begin(), f.data.begin() + 623);
    EXPECT_EQ(Bytes(header.begin(), header.begin() + 4), (Bytes{0xFF, 0xD8, 0xFF, 0xE0}));
    // SOS has to be the last header segment, because the decoder reads scan data right after it. Y
    // uses Huffman tables 0 and both chroma components use tables 1.
    EXPECT_EQ(Bytes(header.end() - 14, header.end()),
              (Bytes{0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3F,
                     0x00}));
    // 01 E0 is height 480 and 02 80 is width 640. Y is sampled 2x2 with quantization table 0, Cb
    // and Cr 1x1 with table 1.
    EXPECT_EQ(Sof0Body(f.data), (Bytes{0x08, 0x01, 0xE0, 0x02, 0x80, 0x03, 0x01, 0x22, 0x00, 0x02,
                                       0x11, 0x01, 0x03, 0x11, 0x01}));
    std::vector<Dqt> dqt = DqtSegments(f.data);
    ASSERT_EQ(dqt.size(), 2u);
    EXPECT_EQ(dqt[0].id, 0);
    EXPECT_EQ(dqt[0].table, Bytes(kLumaZigzag, kLumaZigzag + 64));
    EXPECT_EQ(dqt[1].id, 1);
    ASSERT_EQ(dqt[1].table.size(), 64u);
    EXPECT_EQ(Bytes(dqt[1].table.begin(), dqt[1].table.begin() + 14),
              Bytes(kChromaZigzagHead, kChromaZigzagHead + 14));
    for (size_t i = 14; i < 64; ++i)
        EXPECT_EQ(dqt[1].table[i], 99) << i;

    // The scan data of both packets follow the header, then EOI.
    EXPECT_EQ(Bytes(f.data.begin() + 623, f.data.end()), Concat({kScanA, kScanB, {0xFF, 0xD9}}));
}

// One row per header variant of the first packet: sampling, restart interval, size, tables.
TEST(RtpJpeg, HeaderVariants) {
    Bytes inBand128 = Filled(128, 2);
    Bytes inBand64 = Filled(64, 3);
    uint8_t scale2[128];
    // Q values of 100 and up compute as 99, so this gives scale 200 - 2 * 99 = 2. The row that
    // uses it only compares two paths through the same computation; the numbers themselves are
    // checked in QuantTablesFromQ.
    CRTPMJPEG::MakeQuantTables(100, scale2);
    const Bytes sof420 = {0x08, 0x00, 0xF0, 0x01, 0x40, 0x03, 0x01, 0x22,
                          0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01};
    // Header sizes start from 623. A DRI segment adds 6, giving 629, and a single table leaves out
    // one DQT segment of 2 + 2 + 1 + 64 = 69 bytes.
    struct Case {
        const char* name;
        Bytes first;              // first packet's payload
        size_t headerSize;        // bytes before the scan data
        Bytes scan;               // scan data expected after the header
        Bytes sof0;               // SOF0 body
        std::vector<Dqt> tables;  // DQT segments, empty: not checked
        Bytes dri;                // DRI segment expected right after APP0, or empty
    } cases[] = {
        {"type 0 samples Y 2x1",
         Concat({Main(0, 0, 50, 40, 30), kScanA}),
         623,
         kScanA,
         {0x08, 0x00, 0xF0, 0x01, 0x40, 0x03, 0x01, 0x21, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01},
         {},
         {}},
        {"type 65 restart 100 adds DRI",
         Concat({Main(0, 65, 50, 40, 30), Restart(100), kScanA}),
         629,
         kScanA,
         sof420,
         {},
         {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x64}},
        {"width and height byte 0 is 2048",
         Concat({Main(0, 1, 50, 0, 0), kScanA}),
         623,
         kScanA,
         {0x08, 0x08, 0x00, 0x08, 0x00, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01},
         {},
         {}},
        {"Q 255 with 128 in-band bytes",
         Concat({Main(0, 1, 255, 40, 30), QuantHeader(128), inBand128, kScanA}),
         623,
         kScanA,
         sof420,
         {{0, Bytes(inBand128.begin(), inBand128.begin() + 64)},
          {1, Bytes(inBand128.begin() + 64, inBand128.end())}},
         {}},
        {"Q 200 with length 0 computes scale 2",
         Concat({Main(0, 1, 200, 40, 30), QuantHeader(0), kScanA}),
         623,
         kScanA,
         sof420,
         {{0, Bytes(scale2, scale2 + 64)}, {1, Bytes(scale2 + 64, scale2 + 128)}},
         {}},
        {"one 64-byte table serves all components",
         Concat({Main(0, 1, 128, 40, 30), QuantHeader(64), inBand64, kScanA}),
         623 - 69,
         kScanA,
         {0x08, 0x00, 0xF0, 0x01, 0x40, 0x03, 0x01, 0x22, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00},
         {{0, inBand64}},
         {}},
        {"non-zero MBZ: tables from Q, the 4 bytes are scan data",
         Concat({Main(0, 1, 255, 40, 30), QuantHeader(128, 1), kScanA}),
         623,
         Concat({QuantHeader(128, 1), kScanA}),
         sof420,
         {},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepackRig<CRTPMJPEG> rig(26);
        ASSERT_EQ(rig.Feed(10, 0, c.first, true), 0);
        // The same payload under a new timestamp completes the first image; only that first one is
        // examined.
        ASSERT_EQ(rig.Feed(11, 3600, c.first, true), 0);
        ASSERT_EQ(rig.sink.frames.size(), 1u);
        const Bytes& jpeg = rig.sink.frames[0].data;
        ASSERT_EQ(jpeg.size(), c.headerSize + c.scan.size() + 2);
        EXPECT_EQ(Bytes(jpeg.begin() + long(c.headerSize), jpeg.end() - 2), c.scan);
        // SOS is 14 bytes long, so its marker must sit exactly 14 before the scan. This ties the
        // header size to the real layout, not just to the total.
        EXPECT_EQ(
            Bytes(jpeg.begin() + long(c.headerSize) - 14, jpeg.begin() + long(c.headerSize) - 12),
            (Bytes{0xFF, 0xDA}));
        // A size byte of 0 stands for 256 units, 256 * 8 = 2048, written as 08 00.
        EXPECT_EQ(Sof0Body(jpeg), c.sof0);
        if (!c.tables.empty()) {
            std::vector<Dqt> dqt = DqtSegments(jpeg);
            ASSERT_EQ(dqt.size(), c.tables.size());
            for (size_t i = 0; i < dqt.size(); ++i) {
                EXPECT_EQ(dqt[i].id, c.tables[i].id);
                EXPECT_EQ(dqt[i].table, c.tables[i].table);
            }
        }
        // Offset 20 is the end of SOI (2) and APP0 (18). Without a restart interval the whole
        // image is searched, scan included, so the scan bytes of such a row must not contain FF
        // DD.
        if (!c.dri.empty())
            EXPECT_EQ(Bytes(jpeg.begin() + 20, jpeg.begin() + 26), c.dri);
        else
            EXPECT_EQ(Find(jpeg, {0xFF, 0xDD}), std::string::npos);
    }
}

// The scale is 5000 / Q below 50 and 200 - 2 * Q from 50 on, and an entry is (base * scale + 50) /
// 100 held within 1 to 255. For Q 25 the scale is 200 and the last chroma entry is (99 * 200 + 50)
// / 100 = 198.
TEST(RtpJpeg, QuantTablesFromQ) {
    struct Case {
        uint8_t q;
        uint8_t luma0, chroma0, last;  // first luma, first chroma, last chroma entry
    } cases[] = {
        {50, 16, 17, 99},    // scale 100: the tables themselves
        {0, 255, 255, 255},  // scale 5000, clamped to 255
        {1, 255, 255, 255},  // 5000 / 1
        {25, 32, 34, 198},   // scale 200
        {75, 8, 9, 50},      // scale 50: (16 * 50 + 50) / 100 = 8
        {99, 1, 1, 2},       // scale 2: (16 * 2 + 50) / 100 = 0, clamped to 1; (99*2+50)/100 = 2
        {127, 1, 1, 2},      // above 99 as 99
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.q));
        uint8_t t[128];
        CRTPMJPEG::MakeQuantTables(c.q, t);
        // The first and last entries of a table are the same in zigzag and row order, so these
        // checks say nothing about the order. The byte-for-byte K.1 comparison covers that.
        EXPECT_EQ(t[0], c.luma0);
        EXPECT_EQ(t[64], c.chroma0);
        EXPECT_EQ(t[127], c.last);
    }
}

TEST(RtpJpeg, RestartHeaderIsSkippedInEveryPacket) {
    DepackRig<CRTPMJPEG> rig(26);
    ASSERT_EQ(rig.Feed(1, 0, Concat({Main(0, 65, 50, 40, 30), Restart(100), kScanA})), 0);
    // The offset is 100 although the first packet also carried 4 restart bytes. Those bytes must
    // be stripped here too, or they would land in the middle of the scan.
    ASSERT_EQ(rig.Feed(2, 0, Concat({Main(100, 65, 50, 40, 30), Restart(100), kScanB})), 0);
    ASSERT_EQ(rig.Feed(3, 3600, Concat({Main(0, 65, 50, 40, 30), Restart(100), kScanA})), 0);
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    const Bytes& jpeg = rig.sink.frames[0].data;
    // The scan starts at 629 because the DRI segment lengthens the header by 6.
    EXPECT_EQ(Bytes(jpeg.begin() + 629, jpeg.end()), Concat({kScanA, kScanB, {0xFF, 0xD9}}));
}

// Two first packets (offset 0) in one timestamp: the image starts over at the second, with one
// start-of-image marker and the second scan only.
TEST(RtpJpeg, SecondFirstPacketStartsTheImageOver) {
    DepackRig<CRTPMJPEG> rig(26);
    ASSERT_EQ(rig.Feed(1, 0, Concat({Main(0, 1, 50, 40, 30), kScanA})), 0);
    // The sequence numbers are consecutive, so the new start comes from offset 0 alone and not
    // from a loss.
    ASSERT_EQ(rig.Feed(2, 0, Concat({Main(0, 1, 50, 40, 30), kScanB})), 0);
    ASSERT_EQ(rig.Feed(3, 3600, Concat({Main(0, 1, 50, 40, 30), kScanA})), 0);
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    const Bytes& jpeg = rig.sink.frames[0].data;
    ASSERT_EQ(jpeg.size(), 623 + kScanB.size() + 2);
    // The search starts at 1 to pass over the image's own marker at 0.
    EXPECT_EQ(Find(jpeg, {0xFF, 0xD8}, 1), std::string::npos);
    EXPECT_EQ(Bytes(jpeg.begin() + 623, jpeg.end()), Concat({kScanB, {0xFF, 0xD9}}));
}

TEST(RtpJpeg, EndOfImageWrittenOnlyWhenMissing) {
    struct Case {
        const char* name;
        Bytes lastScan;
        // A lone FF is not half of an EOI to be completed: both bytes are still added, and the
        // image then ends in FF FF D9.
        size_t added;  // bytes added after the scan
    } cases[] = {
        {"ends in FF D9: no second EOI", Concat({kScanB, {0xFF, 0xD9}}), 0},
        {"no EOI: one added", kScanB, 2},
        {"FF alone at the end: EOI added", Concat({kScanB, {0xFF}}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepackRig<CRTPMJPEG> rig(26);
        ASSERT_EQ(rig.Feed(1, 0, Concat({Main(0, 1, 50, 40, 30), kScanA})), 0);
        ASSERT_EQ(rig.Feed(2, 0, Concat({Main(100, 1, 50, 40, 30), c.lastScan})), 0);
        ASSERT_EQ(rig.Feed(3, 3600, Concat({Main(0, 1, 50, 40, 30), kScanA})), 0);
        ASSERT_EQ(rig.sink.frames.size(), 1u);
        const Bytes& jpeg = rig.sink.frames[0].data;
        EXPECT_EQ(jpeg.size(), 623 + kScanA.size() + c.lastScan.size() + c.added);
        EXPECT_EQ(Bytes(jpeg.end() - 2, jpeg.end()), (Bytes{0xFF, 0xD9}));
    }
}

// A frame that lost a packet is never delivered, and nothing without its header goes out. The
// sender marks the last packet of each frame.
TEST(RtpJpeg, LossDropsTheRestOfTheFrame) {
    // A lost packet is simply a gap in seq. The last step of each row opens a new timestamp just
    // to push out the frame before it, and is not delivered itself.
    struct Step {
        uint16_t seq;
        uint32_t ts;
        uint32_t offset;
        bool marker;
    };
    // The marker decides whom a gap at a frame boundary hurts. With seq 3 missing after a marked
    // packet 2, the first frame is complete and delivered. With packet 2 unmarked, the missing
    // packet belonged to the first frame, which is dropped, while the frame starting at 4
    // survives.
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<uint32_t> delivered;  // sequence number of each delivered frame's first packet
    } cases[] = {
        {"whole frames",
         {{1, 0, 0, 0}, {2, 0, 100, 1}, {3, 3600, 0, 0}, {4, 3600, 100, 1}, {5, 7200, 0, 0}},
         {1, 3}},
        {"middle packet lost",
         {{1, 0, 0, 0},
          {2, 0, 100, 0},
          {4, 0, 300, 0},
          {5, 0, 400, 1},
          {6, 3600, 0, 0},
          {7, 3600, 100, 1},
          {8, 7200, 0, 0}},
         {6}},
        {"first packet lost",
         {{2, 0, 100, 0}, {3, 0, 200, 1}, {4, 3600, 0, 0}, {5, 3600, 100, 1}, {6, 7200, 0, 0}},
         {4}},
        {"first packet of the next frame lost",
         {{1, 0, 0, 0},
          {2, 0, 100, 1},
          {4, 3600, 100, 1},
          {5, 7200, 0, 0},
          {6, 7200, 100, 1},
          {7, 10800, 0, 0}},
         {1, 5}},
        {"last packet lost",
         {{1, 0, 0, 0}, {2, 0, 100, 0}, {4, 3600, 0, 0}, {5, 3600, 100, 1}, {6, 7200, 0, 0}},
         {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepackRig<CRTPMJPEG> rig(26);
        // The result of Feed is left unchecked because rows include packets that end up in no
        // frame; only the delivered frames count. The scan is filled from the sequence number so
        // that a frame can be traced to its first packet.
        for (const Step& s : c.steps)
            rig.Feed(s.seq, s.ts,
                     Concat({Main(s.offset, 1, 50, 40, 30), Filled(100, uint8_t(s.seq))}),
                     s.marker);
        ASSERT_EQ(rig.sink.frames.size(), c.delivered.size());
        for (size_t i = 0; i < c.delivered.size(); ++i) {
            const Bytes& f = rig.sink.frames[i].data;
            ASSERT_EQ(f.size(), 623u + 200 + 2);
            EXPECT_EQ(Bytes(f.begin(), f.begin() + 2), (Bytes{0xFF, 0xD8}));
            // The first scan byte is the low byte of the first packet's sequence number, so this
            // shows which frame came out, not just how many.
            EXPECT_EQ(f[623], uint8_t(c.delivered[i]));
        }
    }
}

TEST(RtpJpeg, MalformedPacketsAddNothing) {
    struct Case {
        const char* name;
        Bytes payload;
        int32_t result;
    } cases[] = {
        {"below 8 bytes", {0, 0, 0, 0, 1, 50, 40}, -1},
        {"restart header cut", Concat({Main(0, 64, 50, 40, 30), {0, 100, 0}}), -1},
        {"table header cut", Concat({Main(0, 1, 255, 40, 30), {0, 0, 0}}), -1},
        {"table past the end", Concat({Main(0, 1, 255, 40, 30), QuantHeader(128), Filled(127)}),
         -1},
        {"later fragment with a short restart header",
         Concat({Main(100, 65, 50, 40, 30), {0, 100}}), -1},
    };
    // Each row gets a fresh rig, so a frame length of 0 shows that a refused packet leaves no
    // partial header behind either.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepackRig<CRTPMJPEG> rig(26);
        EXPECT_EQ(rig.Feed(1, 0, c.payload), c.result);
        EXPECT_EQ(rig.media->frame.length, 0u);
    }
    // Another payload type adds nothing to a frame.
    DepackRig<CRTPMJPEG> rig(26);
    ASSERT_EQ(rig.Feed(1, 0, Concat({Main(0, 1, 50, 40, 30), kScanA})), 0);
    uint32_t before = rig.media->frame.length;
    // Sequence number, timestamp and offset all continue the frame, which leaves payload type 96
    // as the only reason to refuse the packet.
    EXPECT_NE(rig.Feed(2, 0, Concat({Main(100, 1, 50, 40, 30), kScanB}), false, 96), 0);
    EXPECT_EQ(rig.media->frame.length, before);
}

// Over TCP a payload can reach 65535 bytes; the first packet's header and scan must all land.
TEST(RtpJpeg, LargeFirstPacket) {
    DepackRig<CRTPMJPEG> rig(26);
    // The three subtracted numbers are the main header, the table header and the two tables, so
    // the payload is exactly 65535 bytes with 65395 of scan. The rebuilt image is 623 + 65395 + 2
    // = 66020 bytes, more than a 16-bit length can hold.
    Bytes big = Filled(65535 - 8 - 4 - 128, 5);
    ASSERT_EQ(rig.Feed(1, 0, Concat({Main(0, 1, 255, 80, 60), QuantHeader(128), Filled(128), big})),
              0);
    ASSERT_EQ(rig.Feed(2, 3600, Concat({Main(0, 1, 50, 80, 60), kScanA})), 0);
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    EXPECT_EQ(rig.sink.frames[0].data.size(), 623 + big.size() + 2);
    EXPECT_EQ(Bytes(rig.sink.frames[0].data.begin() + 623, rig.sink.frames[0].data.end() - 2), big);
}

TEST(RtpJpeg, NoCodecHead) {
    DepackRig<CRTPMJPEG> rig(26);
    // A rebuilt JPEG carries its own tables and size, so there is no separate codec head to hand
    // out, and the description and fmtp calls are expected to return errors.
    EXPECT_EQ(rig.media->GetVideoHead(), nullptr);
    CZrMediaDesc* desc = CZrMediaDesc::Create(1);
    EXPECT_EQ(rig.media->SetupDesc(desc), -7);
    EXPECT_EQ(rig.media->ParseFmtp("x=1"), -10);
    desc->Release();
}
