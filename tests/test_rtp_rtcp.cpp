// RTCP packets: the compound walk over well-formed and malformed datagrams, the fields of SR, RR,
// SDES and BYE from packets laid out by hand, and the writers read back by the reader.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtcp.h"
#include "support/row_name.h"

namespace {

typedef std::vector<uint8_t> Bytes;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SR from 0x11223344 with two report blocks: 76 bytes, length 18.
const Bytes kSr = {
    0x82, 200,  0x00, 0x12,  // V=2 RC=2, SR, length
    0x11, 0x22, 0x33, 0x44,  // sender SSRC
    0xE5, 0xA1, 0xB2, 0xC3,  // NTP seconds
    0x80, 0x00, 0x00, 0x00,  // NTP fraction (0.5 s)
    0x00, 0x01, 0x5F, 0x90,  // RTP timestamp 90000
    0x00, 0x00, 0x00, 0x64,  // packet count 100
    0x00, 0x01, 0x23, 0x45,  // octet count
    0xAA, 0xBB, 0xCC, 0xDD,  // block 1: SSRC
    0x40, 0x00, 0x00, 0x05,  //   fraction 64/256, cumulative lost 5
    0x00, 0x01, 0xFF, 0xFF,  //   extended highest: 1 cycle, 65535
    0x00, 0x00, 0x00, 0x20,  //   jitter 32
    0x12, 0x34, 0x56, 0x78,  //   LSR
    0x00, 0x01, 0x00, 0x00,  //   DLSR 1 s
    0x01, 0x02, 0x03, 0x04,  // block 2: SSRC
    0x00, 0xFF, 0xFF, 0xFE,  //   fraction 0, cumulative lost -2 (duplicates)
    0x00, 0x00, 0x00, 0x07,  //   extended highest 7
    0x00, 0x00, 0x00, 0x00,  //   jitter 0
    0x00, 0x00, 0x00, 0x00,  //   LSR: no SR yet
    0x00, 0x00, 0x00, 0x00,  //   DLSR
};

// RR from 0x55667788 with one block: 32 bytes, length 7.
const Bytes kRr = {
    0x81, 201,  0x00, 0x07,  // V=2 RC=1, RR, length
    0x55, 0x66, 0x77, 0x88,  // sender SSRC
    0x11, 0x22, 0x33, 0x44,  // block: SSRC
    0xFF, 0x7F, 0xFF, 0xFF,  //   fraction 255, cumulative lost at its 24-bit maximum
    0x00, 0x00, 0x30, 0x39,  //   extended highest 12345
    0x00, 0x00, 0x01, 0x00,  //   jitter 256
    0xB2, 0xC3, 0x80, 0x00,  //   LSR
    0x00, 0x00, 0x80, 0x00,  //   DLSR 0.5 s
};

// An RR with no blocks, as a receiver that heard nobody sends: 8 bytes.
const Bytes kEmptyRr = {0x80, 201, 0x00, 0x01, 0x55, 0x66, 0x77, 0x88};

// SDES with two chunks: 28 bytes, length 6.
const Bytes kSdes = {
    0x82, 202,  0x00, 0x06,  // V=2 SC=2, SDES, length
    0x11, 0x22, 0x33, 0x44,  // chunk 1: SSRC
    0x06, 0x02, 'z',  'r',   //   TOOL "zr", skipped
    0x01, 0x04, 'c',  'a',   //   CNAME "cam1"
    'm',  '1',  0x00, 0x00,  //   end, padded to the boundary
    0xAA, 0xBB, 0xCC, 0xDD,  // chunk 2: SSRC
    0x01, 0x01, 'b',  0x00,  //   CNAME "b", end
};

// BYE of two sources with a reason: 24 bytes, length 5.
const Bytes kBye = {
    0x82, 203,  0x00, 0x05,  // V=2 SC=2, BYE, length
    0x11, 0x22, 0x33, 0x44,  // SSRC
    0xAA, 0xBB, 0xCC, 0xDD,  // SSRC
    0x08, 't',  'e',  'a',   // reason length 8, "teardown"
    'r',  'd',  'o',  'w',   //
    'n',  0x00, 0x00, 0x00,  //   padded to the boundary
};

// APP, a type the receiver skips: 12 bytes.
const Bytes kApp = {0x80, 204, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 'N', 'A', 'M', 'E'};

// kEmptyRr with P set and 4 bytes of padding.
const Bytes kPaddedRr = {0xA0, 201, 0x00, 0x02, 0x55, 0x66, 0x77, 0x88, 0x00, 0x00, 0x00, 0x04};

struct WalkCase {
    const char* name;
    Bytes datagram;
    std::vector<uint8_t> types;  // the packets yielded, in order
    bool failed;
};

const WalkCase kWalkCases[] = {
    {"sr alone", kSr, {kRtcpSR}, false},
    {"compound sr sdes bye", kSr + kSdes + kBye, {kRtcpSR, kRtcpSDES, kRtcpBYE}, false},
    {"compound with app", kRr + kApp + kSdes, {kRtcpRR, kRtcpAPP, kRtcpSDES}, false},
    {"lone bye", kBye, {kRtcpBYE}, false},
    {"padding on the last packet", kSdes + kPaddedRr, {kRtcpSDES, kRtcpRR}, false},
    {"empty datagram", {}, {}, true},
    {"shorter than a header", {0x80, 201, 0x00}, {}, true},
    {"length past the end", Bytes(kRr.begin(), kRr.end() - 4), {}, true},
    {"second packet past the end", kSr + Bytes(kSdes.begin(), kSdes.end() - 1), {kRtcpSR}, true},
    {"trailing bytes", kRr + Bytes{0x80, 0x00}, {kRtcpRR}, true},
    {"version 1", Bytes{0x41, 201, 0x00, 0x01, 1, 2, 3, 4}, {}, true},
    {"version 0 after a good packet", kRr + Bytes{0x00, 201, 0x00, 0x01, 1, 2, 3, 4}, {kRtcpRR},
     true},
    {"padding on a packet that is not last", kPaddedRr + kSdes, {}, true},
    {"padding count zero", {0xA0, 201, 0x00, 0x02, 1, 2, 3, 4, 0, 0, 0, 0}, {}, true},
    {"padding over the header", {0xA0, 201, 0x00, 0x02, 1, 2, 3, 4, 0, 0, 0, 9}, {}, true},
};

class RtcpWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(RtcpWalk, YieldsWholePacketsAndStopsAtTheFirstMalformed) {
    const WalkCase& c = GetParam();
    // A copy of exactly the datagram's size, so that ASan sees any read past its end.
    std::vector<uint8_t> heap(c.datagram);
    CRTCPReader reader(heap.empty() ? nullptr : heap.data(), uint32_t(heap.size()));
    std::vector<uint8_t> types;
    CRTCPPacket packet;
    while (reader.Next(packet) && types.size() < 16) {
        EXPECT_LE(packet.body + packet.bodyLength, heap.data() + heap.size());
        types.push_back(packet.type);
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(reader.Failed(), c.failed);
}

INSTANTIATE_TEST_SUITE_P(Datagrams, RtcpWalk, ::testing::ValuesIn(kWalkCases),
                         zrtest::RowName<WalkCase>);

CRTCPPacket First(const Bytes& datagram) {
    CRTCPReader reader(datagram.data(), uint32_t(datagram.size()));
    CRTCPPacket packet;
    EXPECT_TRUE(reader.Next(packet));
    return packet;
}

void ExpectBlock(const CRTCPReportBlock& b, uint32_t ssrc, uint8_t fraction, int32_t lost,
                 uint32_t highest, uint32_t jitter, uint32_t lsr, uint32_t dlsr) {
    EXPECT_EQ(b.ssrc, ssrc);
    EXPECT_EQ(b.fractionLost, fraction);
    EXPECT_EQ(b.cumulativeLost, lost);
    EXPECT_EQ(b.highestSequence, highest);
    EXPECT_EQ(b.jitter, jitter);
    EXPECT_EQ(b.lsr, lsr);
    EXPECT_EQ(b.dlsr, dlsr);
}

TEST(RtcpReport, SenderReportWithTwoBlocks) {
    CRTCPReport sr;
    ASSERT_TRUE(ParseRtcpReport(First(kSr), sr));
    EXPECT_EQ(sr.ssrc, 0x11223344u);
    ASSERT_TRUE(sr.hasSenderInfo);
    EXPECT_EQ(sr.sender.ntp, 0xE5A1B2C380000000ull);
    EXPECT_EQ(sr.sender.rtpTimestamp, 90000u);
    EXPECT_EQ(sr.sender.packetCount, 100u);
    EXPECT_EQ(sr.sender.octetCount, 0x12345u);
    ASSERT_EQ(sr.blockCount, 2);
    ExpectBlock(sr.Block(0), 0xAABBCCDD, 64, 5, 0x1FFFF, 32, 0x12345678, 0x10000);
    ExpectBlock(sr.Block(1), 0x01020304, 0, -2, 7, 0, 0, 0);
}

TEST(RtcpReport, ReceiverReport) {
    CRTCPReport rr;
    ASSERT_TRUE(ParseRtcpReport(First(kRr), rr));
    EXPECT_EQ(rr.ssrc, 0x55667788u);
    EXPECT_FALSE(rr.hasSenderInfo);
    ASSERT_EQ(rr.blockCount, 1);
    ExpectBlock(rr.Block(0), 0x11223344, 255, 0x7FFFFF, 12345, 256, 0xB2C38000, 0x8000);

    ASSERT_TRUE(ParseRtcpReport(First(kPaddedRr), rr));
    EXPECT_EQ(rr.blockCount, 0);
    EXPECT_EQ(First(kPaddedRr).bodyLength, 4u);  // the padding is not part of the body
}

TEST(RtcpReport, CountedBlocksThatDoNotFitAreRefused) {
    // RC says 2 but the length holds one block; an SR too short for its sender info; an SDES.
    Bytes twoCountedOneThere = kRr;
    twoCountedOneThere[0] = 0x82;
    Bytes shortSr = {0x80, 200, 0x00, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    CRTCPReport report;
    EXPECT_FALSE(ParseRtcpReport(First(twoCountedOneThere), report));
    EXPECT_FALSE(ParseRtcpReport(First(shortSr), report));
    EXPECT_FALSE(ParseRtcpReport(First(kSdes), report));
}

TEST(RtcpSdes, CnamesOfEveryChunkOtherItemsSkipped) {
    CRTCPSdesReader reader(First(kSdes));
    CRTCPSdesChunk chunk;
    ASSERT_TRUE(reader.Next(chunk));
    EXPECT_EQ(chunk.ssrc, 0x11223344u);
    EXPECT_EQ(std::string(chunk.cname, chunk.cnameLength), "cam1");
    ASSERT_TRUE(reader.Next(chunk));
    EXPECT_EQ(chunk.ssrc, 0xAABBCCDDu);
    EXPECT_EQ(std::string(chunk.cname, chunk.cnameLength), "b");
    EXPECT_FALSE(reader.Next(chunk));
    EXPECT_FALSE(reader.Failed());
}

TEST(RtcpSdes, MalformedItemsAndChunks) {
    // An item whose length runs past the packet.
    Bytes pastEnd = {0x81, 202, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x09, 'a', 'b'};
    // A chunk without any item and no null octet: it ends with the packet.
    Bytes bare = {0x81, 202, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    // SC=2 with one chunk there: the reader stops at the end without failing.
    Bytes missingChunk = {0x82, 202, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x01, 0x01, 'x', 0x00};

    CRTCPSdesChunk chunk;
    CRTCPSdesReader a(First(pastEnd));
    EXPECT_FALSE(a.Next(chunk));
    EXPECT_TRUE(a.Failed());

    CRTCPSdesReader b(First(bare));
    ASSERT_TRUE(b.Next(chunk));
    EXPECT_EQ(chunk.ssrc, 0x11223344u);
    EXPECT_EQ(chunk.cname, nullptr);
    EXPECT_FALSE(b.Next(chunk));

    CRTCPSdesReader c(First(missingChunk));
    ASSERT_TRUE(c.Next(chunk));
    EXPECT_EQ(std::string(chunk.cname, chunk.cnameLength), "x");
    EXPECT_FALSE(c.Next(chunk));
    EXPECT_FALSE(c.Failed());

    CRTCPSdesReader notSdes(First(kRr));
    EXPECT_FALSE(notSdes.Next(chunk));
}

TEST(RtcpBye, SourcesAndReason) {
    CRTCPBye bye;
    ASSERT_TRUE(ParseRtcpBye(First(kBye), bye));
    ASSERT_EQ(bye.count, 2);
    EXPECT_EQ(bye.Ssrc(0), 0x11223344u);
    EXPECT_EQ(bye.Ssrc(1), 0xAABBCCDDu);
    EXPECT_EQ(std::string(bye.reason, bye.reasonLength), "teardown");

    // No reason; a reason that runs past the end (the sources still count); too few sources.
    Bytes noReason = {0x81, 203, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    Bytes longReason = {0x81, 203, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x09, 'e', 'n', 'd'};
    Bytes missingSource = {0x82, 203, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    ASSERT_TRUE(ParseRtcpBye(First(noReason), bye));
    EXPECT_EQ(bye.count, 1);
    EXPECT_EQ(bye.reason, nullptr);
    ASSERT_TRUE(ParseRtcpBye(First(longReason), bye));
    EXPECT_EQ(bye.Ssrc(0), 0x11223344u);
    EXPECT_EQ(bye.reason, nullptr);
    EXPECT_FALSE(ParseRtcpBye(First(missingSource), bye));
    EXPECT_FALSE(ParseRtcpBye(First(kSr), bye));
}

TEST(RtcpWrite, ReceiverReportBytesAsLaidOut) {
    CRTCPReportBlock block;
    block.ssrc = 0x11223344;
    block.fractionLost = 0x19;
    block.cumulativeLost = -3;
    block.highestSequence = 0x0001000A;
    block.jitter = 0x2A;
    block.lsr = 0xB2C38000;
    block.dlsr = 0x8000;
    uint8_t out[64];
    const Bytes expected = {
        0x81, 201,  0x00, 0x07,  // RR, RC=1, length 7
        0xCA, 0xFE, 0xF0, 0x0D,  // sender SSRC
        0x11, 0x22, 0x33, 0x44,  // block: SSRC
        0x19, 0xFF, 0xFF, 0xFD,  //   fraction, cumulative lost -3 in 24 bits
        0x00, 0x01, 0x00, 0x0A,  //   extended highest
        0x00, 0x00, 0x00, 0x2A,  //   jitter
        0xB2, 0xC3, 0x80, 0x00,  //   LSR
        0x00, 0x00, 0x80, 0x00,  //   DLSR
        0x81, 202,  0x00, 0x03,  // SDES, SC=1, length 3
        0xCA, 0xFE, 0xF0, 0x0D,  // chunk: SSRC
        0x01, 0x02, 'z',  'r',   //   CNAME "zr"
        0x00, 0x00, 0x00, 0x00,  //   end, padded to the boundary
    };
    uint32_t n = BuildRtcpReceiverReport(out, sizeof out, 0xCAFEF00D, &block, 1, "zr", 2);
    EXPECT_EQ(Bytes(out, out + n), expected);
    // Exactly the room needed is enough; one byte less writes nothing.
    EXPECT_EQ(BuildRtcpReceiverReport(out, uint32_t(expected.size()), 0xCAFEF00D, &block, 1, "zr", 2),
              expected.size());
    EXPECT_EQ(BuildRtcpReceiverReport(out, uint32_t(expected.size() - 1), 0xCAFEF00D, &block, 1,
                                      "zr", 2),
              0u);
}

TEST(RtcpWrite, ReceiverReportAndByeReadBack) {
    CRTCPReportBlock blocks[kRtcpMaxBlocks + 1];
    for (uint32_t i = 0; i <= kRtcpMaxBlocks; ++i) {
        blocks[i].ssrc = 0x1000 + i;
        blocks[i].fractionLost = uint8_t(i * 8);
        blocks[i].cumulativeLost = i % 2 ? -int32_t(i) : int32_t(0x7FFFFF - i);
        blocks[i].highestSequence = 0x10000 * i + 7;
        blocks[i].jitter = 100 + i;
        blocks[i].lsr = 0xABCD0000 + i;
        blocks[i].dlsr = 0x10000 + i;
    }
    uint8_t out[1500];
    EXPECT_EQ(BuildRtcpReceiverReport(out, sizeof out, 1, blocks, kRtcpMaxBlocks + 1, "x", 1), 0u);
    uint32_t ssrcs[] = {0xCAFEF00D, 0x0BADBEEF};
    EXPECT_EQ(BuildRtcpBye(out, sizeof out, ssrcs, kRtcpMaxBlocks + 1, nullptr, 0), 0u);

    // CNAME lengths on each side of the 32-bit boundary, and no block at all.
    const std::string cnames[] = {"", "a", "ab", "recorder@10.0.0.1"};
    for (const std::string& cname : cnames) {
        for (uint32_t count : {0u, 2u, kRtcpMaxBlocks}) {
            SCOPED_TRACE(cname + " " + std::to_string(count));
            uint32_t n = BuildRtcpReceiverReport(out, sizeof out, 0xCAFEF00D, blocks, count,
                                                 cname.data(), uint8_t(cname.size()));
            ASSERT_GT(n, 0u);
            ASSERT_EQ(n % 4, 0u);
            uint32_t byeSize = BuildRtcpBye(out + n, sizeof out - n, ssrcs, 2, "bye", 3);
            ASSERT_GT(byeSize, 0u);

            CRTCPReader reader(out, n + byeSize);
            CRTCPPacket packet;
            CRTCPReport rr;
            ASSERT_TRUE(reader.Next(packet));
            ASSERT_TRUE(ParseRtcpReport(packet, rr));
            EXPECT_FALSE(rr.hasSenderInfo);
            EXPECT_EQ(rr.ssrc, 0xCAFEF00Du);
            ASSERT_EQ(rr.blockCount, count);
            for (uint32_t i = 0; i < count; ++i) {
                const CRTCPReportBlock& b = blocks[i];
                ExpectBlock(rr.Block(i), b.ssrc, b.fractionLost, b.cumulativeLost,
                            b.highestSequence, b.jitter, b.lsr, b.dlsr);
            }

            ASSERT_TRUE(reader.Next(packet));
            CRTCPSdesReader sdes(packet);
            CRTCPSdesChunk chunk;
            ASSERT_TRUE(sdes.Next(chunk));
            EXPECT_EQ(chunk.ssrc, 0xCAFEF00Du);
            ASSERT_NE(chunk.cname, nullptr);
            EXPECT_EQ(std::string(chunk.cname, chunk.cnameLength), cname);
            EXPECT_FALSE(sdes.Next(chunk));
            EXPECT_FALSE(sdes.Failed());

            ASSERT_TRUE(reader.Next(packet));
            CRTCPBye bye;
            ASSERT_TRUE(ParseRtcpBye(packet, bye));
            ASSERT_EQ(bye.count, 2);
            EXPECT_EQ(bye.Ssrc(0), 0xCAFEF00Du);
            EXPECT_EQ(bye.Ssrc(1), 0x0BADBEEFu);
            EXPECT_EQ(std::string(bye.reason, bye.reasonLength), "bye");

            EXPECT_FALSE(reader.Next(packet));
            EXPECT_FALSE(reader.Failed());
        }
    }
}

TEST(RtcpWrite, ByeBytesAsLaidOut) {
    uint32_t ssrcs[] = {0x11223344};
    uint8_t out[32];
    const Bytes withReason = {0x81, 203, 0x00, 0x03, 0x11, 0x22, 0x33, 0x44,
                              0x04, 'd',  'o',  'n',  'e',  0x00, 0x00, 0x00};
    const Bytes bare = {0x81, 203, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    uint32_t n = BuildRtcpBye(out, sizeof out, ssrcs, 1, "done", 4);
    EXPECT_EQ(Bytes(out, out + n), withReason);
    n = BuildRtcpBye(out, sizeof out, ssrcs, 1, nullptr, 0);
    EXPECT_EQ(Bytes(out, out + n), bare);
    EXPECT_EQ(BuildRtcpBye(out, uint32_t(withReason.size() - 1), ssrcs, 1, "done", 4), 0u);
}

}  // namespace
