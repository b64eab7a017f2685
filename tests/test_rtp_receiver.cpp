// CRTPReceiver: the counts of one source (sequence validity, loss, duplicates, reordering, the
// 16-bit wrap, restarts), the jitter against hand-computed values, LSR/DLSR and the SR's clock
// mapping, and a report block through the writer and reader.
#include <gtest/gtest.h>

#include <vector>

#include "rtp/rtcp.h"
#include "rtp/rtpreceiver.h"
#include "support/row_name.h"

namespace {

const uint32_t kSsrc = 0x11223344;

struct CountCase {
    const char* name;
    std::vector<uint16_t> sequences;  // in arrival order; the first is on probation
    uint32_t highest;                 // extended
    uint32_t expected;
    uint32_t received;
    int32_t lost;
    uint8_t fraction;  // of a report after the last packet
    uint32_t duplicates;
};

const CountCase kCountCases[] = {
    {"in order", {100, 101, 102, 103, 104, 105, 106, 107, 108, 109}, 109, 9, 9, 0, 0, 0},
    // 101..110 expected, 104 and 105 missing: 2/10 of 256.
    {"loss", {100, 101, 102, 103, 106, 107, 108, 109, 110}, 110, 10, 8, 2, 51, 0},
    // Duplicates count as received, as RFC 3550 6.4.1 has it: the loss goes negative.
    {"duplicates", {100, 101, 102, 103, 103, 104, 105, 105, 102}, 105, 5, 8, -3, 0, 3},
    // A duplicate of 103 makes up for the missing 104 in the count, as senders read it.
    {"duplicate against a loss", {100, 101, 102, 103, 103, 105, 106}, 106, 6, 6, 0, 0, 1},
    {"reordered", {100, 101, 102, 104, 103, 106, 105, 107}, 107, 7, 7, 0, 0, 0},
    {"late then its duplicate", {100, 101, 103, 102, 102}, 103, 3, 4, -1, 0, 1},
    // The window of what came, across its two words: 102 is 78 places behind after 180; 101 is 69
    // behind after two steps, 49 and 20.
    {"duplicate far behind", {100, 101, 102, 180, 102, 103, 103}, 180, 80, 6, 74, 236, 2},
    {"duplicate behind two steps", {100, 101, 150, 170, 101, 150}, 170, 70, 5, 65, 237, 2},
    // A step past the whole window forgets it: 166 is new, whatever 102 and 101 left behind.
    {"late after a step past the window", {100, 101, 102, 240, 166}, 240, 140, 4, 136, 248, 0},
    // 102 comes 99 places behind the highest and still counts; 100 places behind is a jump.
    {"late by 99", {100, 101, 201, 102, 103}, 201, 101, 4, 97, 245, 0},
    {"late by 100 is too late", {100, 101, 202, 102}, 202, 102, 2, 100, 250, 0},
    {"wrap", {65530, 65531, 65532, 65533, 65534, 65535, 0, 1, 2}, 0x10002, 8, 8, 0, 0, 0},
    {"reordered across the wrap", {65533, 65534, 65535, 1, 0, 2}, 0x10002, 5, 5, 0, 0, 0},
    {"loss across the wrap", {65533, 65534, 65535, 2, 3}, 0x10003, 6, 4, 2, 85, 0},
    // The probation packet itself never counts, even when it comes again late.
    {"before the first counted", {100, 101, 102, 100}, 102, 2, 2, 0, 0, 0},
    {"probation restarts", {100, 200, 201, 202}, 202, 2, 2, 0, 0, 0},
    // One stray jump is dropped; two in sequence after it are a restart and the counts start
    // over there.
    {"stray jump", {100, 101, 102, 30000, 103, 104}, 104, 4, 4, 0, 0, 0},
    {"restart after a jump", {100, 101, 102, 30000, 30001, 30002}, 30002, 2, 2, 0, 0, 0},
    {"jump backwards restarts", {5000, 5001, 5002, 10, 11}, 11, 1, 1, 0, 0, 0},
};

class ReceiverCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(ReceiverCounts, AfterTheSequence) {
    const CountCase& c = GetParam();
    CRTPReceiver receiver(kSsrc, 90000);
    uint64_t us = 1000000;
    for (uint16_t sequence : c.sequences) {
        receiver.OnPacket(sequence, 3000u * sequence, us);
        us += 33333;
    }
    EXPECT_EQ(receiver.ExtendedHighest(), c.highest);
    EXPECT_EQ(receiver.Expected(), c.expected);
    EXPECT_EQ(receiver.Received(), c.received);
    EXPECT_EQ(receiver.CumulativeLost(), c.lost);
    EXPECT_EQ(receiver.Duplicates(), c.duplicates);
    CRTCPReportBlock block;
    ASSERT_TRUE(receiver.BuildReport(us, block));
    EXPECT_EQ(block.ssrc, kSsrc);
    EXPECT_EQ(block.highestSequence, c.highest);
    EXPECT_EQ(block.cumulativeLost, c.lost);
    EXPECT_EQ(block.fractionLost, c.fraction);
}

INSTANTIATE_TEST_SUITE_P(Sequences, ReceiverCounts, ::testing::ValuesIn(kCountCases),
                         zrtest::RowName<CountCase>);

TEST(Receiver, NoReportWhileOnProbation) {
    CRTPReceiver receiver(kSsrc, 90000);
    CRTCPReportBlock block;
    EXPECT_FALSE(receiver.BuildReport(0, block));
    EXPECT_FALSE(receiver.OnPacket(7, 0, 0));
    EXPECT_FALSE(receiver.BuildReport(0, block));
    EXPECT_TRUE(receiver.OnPacket(8, 3000, 33000));
    EXPECT_TRUE(receiver.BuildReport(40000, block));
}

TEST(Receiver, FractionIsPerIntervalAndALatePacketIsNotLost) {
    CRTPReceiver receiver(kSsrc, 90000);
    CRTCPReportBlock block;
    // 11..20 with 15 and 16 late: at the first report 2 of 10 are missing.
    for (uint16_t s : {10, 11, 12, 13, 14, 17, 18, 19, 20}) receiver.OnPacket(s, 0, 0);
    ASSERT_TRUE(receiver.BuildReport(0, block));
    EXPECT_EQ(block.fractionLost, 51);
    EXPECT_EQ(block.cumulativeLost, 2);
    // They arrive, with 21..30: nothing is lost in this interval, and nothing at all so far.
    receiver.OnPacket(15, 0, 0);
    receiver.OnPacket(16, 0, 0);
    for (uint16_t s = 21; s <= 30; ++s) receiver.OnPacket(s, 0, 0);
    ASSERT_TRUE(receiver.BuildReport(0, block));
    EXPECT_EQ(block.fractionLost, 0);
    EXPECT_EQ(block.cumulativeLost, 0);
    // 31..40 with every other one missing: half of the interval.
    for (uint16_t s = 32; s <= 40; s += 2) receiver.OnPacket(s, 0, 0);
    ASSERT_TRUE(receiver.BuildReport(0, block));
    EXPECT_EQ(block.fractionLost, 128);
    EXPECT_EQ(block.cumulativeLost, 5);
    // An interval with no packet.
    ASSERT_TRUE(receiver.BuildReport(0, block));
    EXPECT_EQ(block.fractionLost, 0);
    EXPECT_EQ(block.cumulativeLost, 5);
}

TEST(Receiver, CumulativeLossClampsTo24Bits) {
    CRTPReceiver receiver(kSsrc, 90000);
    uint16_t s = 0;
    receiver.OnPacket(s, 0, 0);
    receiver.OnPacket(++s, 0, 0);
    // Jumps just under the dropout limit: 2998 lost each, 8.99 million in all, past 0x7FFFFF.
    for (int i = 0; i < 3000; ++i) {
        s = uint16_t(s + CRTPReceiver::kMaxDropout - 1);
        ASSERT_TRUE(receiver.OnPacket(s, 0, 0));
    }
    EXPECT_EQ(receiver.Expected() - receiver.Received(), 3000u * 2998);
    EXPECT_EQ(receiver.CumulativeLost(), 0x7FFFFF);
    CRTCPReportBlock block;
    ASSERT_TRUE(receiver.BuildReport(0, block));
    EXPECT_EQ(block.fractionLost, 255);  // 2998/2999 of 256
    EXPECT_EQ(block.highestSequence, 1u + 3000u * 2999);
}

struct Arrival {
    uint16_t sequence;
    uint32_t rtpTimestamp;
    uint64_t arrivalUs;
    uint32_t jitter;  // after this packet
};

struct JitterCase {
    const char* name;
    uint32_t clockRate;
    std::vector<Arrival> packets;
};

// J += (|D| - J) / 16 with D the change of (arrival - timestamp) in clock units, over the packets
// that count (the first is on probation). Reported as the integer part of J.
const JitterCase kJitterCases[] = {
    {"steady 20 ms at 8 kHz", 8000, {{0, 0, 0, 0}, {1, 160, 20000, 0}, {2, 320, 40000, 0}, {3, 480, 60000, 0}}},
    // Packet 2 is 10 ms (80 units) late, packet 3 on time: D = 80, then D = 80.
    // J = 80/16 = 5, then 5 + (80 - 5)/16 = 9.69.
    {"one packet 10 ms late at 8 kHz",
     8000,
     {{0, 0, 0, 0}, {1, 160, 20000, 0}, {2, 320, 50000, 5}, {3, 480, 60000, 9}}},
    // 40 ms frames at 90 kHz, each 1 ms (90 units) late or early in turn: D = 90 each time.
    // J = 5.63, 10.90, 15.84.
    {"1 ms early and late in turn at 90 kHz",
     90000,
     {{0, 0, 0, 0},
      {1, 3600, 40000, 0},
      {2, 7200, 81000, 5},
      {3, 10800, 120000, 10},
      {4, 14400, 161000, 15}}},
    // Same timestamps arriving in a burst (one frame in three packets) and a duplicate: the
    // duplicate does not move J. 1.5 ms between the packets of a frame is 135 units:
    // J = 8.44, 16.35.
    {"frame in a burst at 90 kHz",
     90000,
     {{0, 0, 0, 0},
      {1, 3600, 40000, 0},
      {2, 3600, 41500, 8},
      {2, 3600, 42000, 8},
      {3, 3600, 43000, 16}}},
    // A restart's new timestamps are not a deviation: after 30001 the jitter goes on from 0.
    {"restart with new timestamps",
     8000,
     {{0, 0, 0, 0},
      {1, 160, 20000, 0},
      {2, 320, 40000, 0},
      {30000, 9000000, 60000, 0},
      {30001, 9000160, 80000, 0},
      {30002, 9000320, 100000, 0}}},
};

class ReceiverJitter : public ::testing::TestWithParam<JitterCase> {};

TEST_P(ReceiverJitter, MatchesTheHandComputedValue) {
    const JitterCase& c = GetParam();
    CRTPReceiver receiver(kSsrc, c.clockRate);
    for (const Arrival& a : c.packets) {
        receiver.OnPacket(a.sequence, a.rtpTimestamp, a.arrivalUs);
        EXPECT_EQ(receiver.Jitter(), a.jitter) << "after packet " << a.sequence;
    }
    CRTCPReportBlock block;
    ASSERT_TRUE(receiver.BuildReport(200000, block));
    EXPECT_EQ(block.jitter, c.packets.back().jitter);
}

INSTANTIATE_TEST_SUITE_P(Arrivals, ReceiverJitter, ::testing::ValuesIn(kJitterCases),
                         zrtest::RowName<JitterCase>);

// A constant |D| of 90 units: J tends to 90 from below and never reaches it, so the integer
// part reported settles at 89 (a form that truncates J/16 instead of rounding it reaches 90).
TEST(Receiver, JitterSettlesBelowAConstantDeviation) {
    CRTPReceiver receiver(kSsrc, 90000);
    receiver.OnPacket(0, 0, 0);
    for (uint16_t s = 1; s <= 300; ++s) receiver.OnPacket(s, 3600u * s, 40000u * s + (s % 2) * 1000);
    EXPECT_EQ(receiver.Jitter(), 89u);
}

TEST(Receiver, LastSenderReportGivesLsrAndDlsr) {
    CRTPReceiver receiver(kSsrc, 90000);
    receiver.OnPacket(1, 0, 0);
    receiver.OnPacket(2, 3000, 33000);
    CRTCPReportBlock block;
    ASSERT_TRUE(receiver.BuildReport(500000, block));
    EXPECT_EQ(block.lsr, 0u);
    EXPECT_EQ(block.dlsr, 0u);

    CRTCPSenderInfo sr;
    sr.ntp = 0xE5A1B2C380000000ull;
    sr.rtpTimestamp = 90000;
    receiver.OnSenderReport(sr, 1000000);
    ASSERT_TRUE(receiver.BuildReport(1500000, block));
    EXPECT_EQ(block.lsr, 0xB2C38000u);  // the middle 32 bits
    EXPECT_EQ(block.dlsr, 32768u);      // 0.5 s in 1/65536 s
    ASSERT_TRUE(receiver.BuildReport(3250000, block));
    EXPECT_EQ(block.dlsr, 147456u);  // 2.25 s

    // A later SR replaces it.
    sr.ntp = 0xE5A1B2C400000000ull;
    receiver.OnSenderReport(sr, 4000000);
    ASSERT_TRUE(receiver.BuildReport(4000000, block));
    EXPECT_EQ(block.lsr, 0xB2C40000u);
    EXPECT_EQ(block.dlsr, 0u);
}

TEST(Receiver, NtpOfMapsTimestampsThroughTheLastSenderReport) {
    CRTPReceiver receiver(kSsrc, 8000);
    uint64_t ntp = 0;
    EXPECT_FALSE(receiver.NtpOf(1234, ntp));

    const uint64_t srNtp = 0xE5A1B2C300000000ull;
    CRTCPSenderInfo sr;
    sr.ntp = srNtp;
    sr.rtpTimestamp = 0xFFFFFF00;  // 256 units before the timestamp wraps
    receiver.OnSenderReport(sr, 0);
    struct {
        uint32_t timestamp;
        uint64_t ntp;
    } const rows[] = {
        {0xFFFFFF00, srNtp},
        {0xFFFFFF00 + 4000, srNtp + 0x80000000ull},  // 0.5 s after, across the wrap
        {0x00000100, srNtp + 274877906ull},          // 512 units = 64 ms, across the wrap
        {0xFFFFFF00 - 8000, srNtp - 0x100000000ull},  // 1 s before the SR
        {0xFFFFFF00 - 12000, srNtp - 0x180000000ull},  // 1.5 s before
    };
    for (const auto& row : rows) {
        ASSERT_TRUE(receiver.NtpOf(row.timestamp, ntp));
        EXPECT_EQ(ntp, row.ntp) << std::hex << row.timestamp;
    }
}

TEST(Receiver, ReportBlockThroughTheWriterAndReader) {
    CRTPReceiver receiver(kSsrc, 90000);
    for (uint16_t s : {65530, 65531, 65532, 65534, 65535, 0, 2, 1}) receiver.OnPacket(s, 0, 0);
    CRTCPSenderInfo sr;
    sr.ntp = 0x0000123456780000ull;
    receiver.OnSenderReport(sr, 0);
    CRTCPReportBlock block;
    ASSERT_TRUE(receiver.BuildReport(2000000, block));

    uint8_t out[128];
    uint32_t n = BuildRtcpReceiverReport(out, sizeof out, 0xCAFEF00D, &block, 1, "zr", 2);
    ASSERT_GT(n, 0u);
    CRTCPReader reader(out, n);
    CRTCPPacket packet;
    CRTCPReport rr;
    ASSERT_TRUE(reader.Next(packet));
    ASSERT_TRUE(ParseRtcpReport(packet, rr));
    ASSERT_EQ(rr.blockCount, 1);
    CRTCPReportBlock read = rr.Block(0);
    EXPECT_EQ(read.ssrc, kSsrc);
    EXPECT_EQ(read.highestSequence, 0x10002u);
    EXPECT_EQ(read.cumulativeLost, 1);  // 65533
    EXPECT_EQ(read.fractionLost, 32);   // 1/8 of 256
    EXPECT_EQ(read.lsr, 0x12345678u);
    EXPECT_EQ(read.dlsr, 131072u);
}

}  // namespace
