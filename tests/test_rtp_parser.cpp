// RTP header decoding in CRTPSocket::OnRecvPacket: fixed header, CSRC list, padding, header
// extension, and what reaches the depacketizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
#include "support/rtp_recorder.h"
#include "support/zrprintf.h"
#include "support/row_name.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A fixed header (RFC 3550 5.1): byte 0 (V P X CC), byte 1 (M PT), sequence 0x1234,
// timestamp 0x01020304, SSRC 0xA1B2C3D4.
Bytes Header(uint8_t byte0, uint8_t byte1 = 0x60) {
    // Every byte of the multi-byte fields differs, so a swapped read shows: 0x1234 would come back
    // as 0x3412.
    return {byte0, byte1, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4};
}

// The left side is a copy, so calls chain left to right: Header + Fill + Bytes{4} puts the padding
// count in the last byte.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Fill(size_t n, uint8_t value = 0xAA) {
    // The parentheses matter: braces would build a two-byte list from n and value.
    return Bytes(n, value);
}

// Header extension head: profile word and length in 32-bit words.
Bytes Extension(uint16_t profile, uint16_t words) {
    return {uint8_t(profile >> 8), uint8_t(profile), uint8_t(words >> 8), uint8_t(words)};
}

struct ParseCase {
    const char* name;
    Bytes packet;
    // 0 when accepted, -4 when no byte follows the fixed header and CSRC list, -15 when padding or
    // extension leaves too little.
    int32_t result;
    bool dispatched;
    // The depacketizer is still called, but with a null data pointer.
    bool dataNull;
    // End of the payload counted from the packet start, not the payload size: 200 bytes with 4 of
    // padding give 196.
    uint32_t length;
    uint32_t payloadOffset;
    uint16_t extProfile;
    // In bytes, with the 4-byte extension head included: 2 words give 2 * 4 + 4 = 12.
    uint16_t extLength;
};

// The two limits differ at equality. Padding may empty the payload (20 - 8 = 12, equal to the
// offset), but an extension must leave at least one byte: 12 + 4 + 8 = 24 in a 24-byte packet is
// refused. Padding comes off first, so 24 - 4 = 20 collides with an extension ending at 20. With
// four bytes or fewer after the header the extension head is not read: the profile stays 0 and the
// offset 12.
const ParseCase kCases[] = {
    {"eleven bytes", Fill(11, 0x80), -4, false, false, 0, 0, 0, 0},
    {"header without payload", Header(0x80), -4, false, false, 0, 0, 0, 0},
    {"header and one byte", Header(0x80) + Fill(1), 0, true, false, 13, 12, 0, 0},
    {"CC 15 in 72 bytes", Header(0x8F) + Fill(60), -4, false, false, 0, 0, 0, 0},
    {"CC 15 in 73 bytes", Header(0x8F) + Fill(61), 0, true, false, 73, 72, 0, 0},
    {"padding 4 of 200", Header(0xA0) + Fill(187) + Bytes{4}, 0, true, false, 196, 12, 0, 0},
    {"padding takes the whole payload", Header(0xA0) + Fill(7) + Bytes{8}, 0, true, false, 12, 12,
     0, 0},
    {"padding larger than the payload", Header(0xA0) + Fill(7) + Bytes{9}, -15, false, false, 0, 0,
     0, 0},
    {"padding 255 in a short packet", Header(0xA0) + Fill(3) + Bytes{255}, -15, false, false, 0, 0,
     0, 0},
    {"extension of length 0", Header(0x90) + Extension(0xABCD, 0) + Fill(4), 0, true, false, 20, 16,
     0xABCD, 4},
    {"extension of 2 words, 30 bytes", Header(0x90) + Extension(0xBEDE, 2) + Fill(14), 0, true,
     false, 30, 24, 0xBEDE, 12},
    {"extension after two CSRCs", Header(0x92) + Fill(8) + Extension(0x0102, 1) + Fill(6), 0, true,
     false, 30, 28, 0x0102, 8},
    {"extension reaching the end", Header(0x90) + Extension(1, 2) + Fill(8), -15, false, false, 0,
     0, 0, 0},
    {"extension past the end", Header(0x90) + Extension(1, 100) + Fill(8), -15, false, false, 0, 0,
     0, 0},
    {"padding pulls the end into the extension",
     Header(0xB0) + Extension(1, 1) + Fill(4) + Fill(3) + Bytes{4}, -15, false, false, 0, 0, 0, 0},
    {"extension bit, 15 bytes", Header(0x90) + Fill(3), 0, true, true, 15, 12, 0, 0},
    {"extension bit, 16 bytes", Header(0x90) + Fill(4), 0, true, true, 16, 12, 0, 0},
    {"version 1", Header(0x40) + Fill(4), 0, true, false, 16, 12, 0, 0},
    {"version 0", Header(0x00) + Fill(4), 0, true, false, 16, 12, 0, 0},
};

class RtpParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RtpParse, DecodesAndDispatches) {
    const ParseCase& c = GetParam();
    CRTPSocket track;
    CRTPRecorder* recorder = new CRTPRecorder(&track);
    track.media = recorder;

    EXPECT_EQ(track.OnRecvPacket(c.packet.data(), uint32_t(c.packet.size())), c.result);
    // Fatal on a mismatch, because packets[0] below needs exactly one entry.
    ASSERT_EQ(recorder->packets.size(), c.dispatched ? 1u : 0u);
    if (!c.dispatched) return;
    const RecordedRtp& r = recorder->packets[0];
    EXPECT_EQ(r.dataNull, c.dataNull);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(r.payloadOffset, c.payloadOffset);
    EXPECT_EQ(r.extProfile, c.extProfile);
    EXPECT_EQ(r.extLength, c.extLength);
    // Versions 0 and 1 are reported as received, not rejected.
    EXPECT_EQ(r.version, c.packet[0] >> 6);
    EXPECT_EQ(r.padding, (c.packet[0] >> 5) & 1);
    EXPECT_EQ(r.extension, (c.packet[0] >> 4) & 1);
    EXPECT_EQ(r.csrcCount, c.packet[0] & 0x0F);
    EXPECT_EQ(r.sequence, 0x1234);
    EXPECT_EQ(r.timestamp, 0x01020304u);
    EXPECT_EQ(r.ssrc, 0xA1B2C3D4u);
    if (!c.dataNull) {
        // The payload seen is the bytes between the header (with extension) and the padding.
        Bytes expected(c.packet.begin() + c.payloadOffset, c.packet.begin() + c.length);
        EXPECT_EQ(r.payload, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RtpParse, ::testing::ValuesIn(kCases), zrtest::RowName<ParseCase>);

TEST(RtpParseHeader, MarkerAndPayloadTypeFromByteOne) {
    CRTPSocket track;
    CRTPRecorder* recorder = new CRTPRecorder(&track);
    track.media = recorder;
    // Marker is the top bit and payload type the low seven: 0xE0 gives 1 and 0x60, which is 96.
    struct {
        uint8_t byte1;
        uint8_t marker;
        uint8_t payloadType;
    } rows[] = {{0xE0, 1, 96}, {0x60, 0, 96}, {0x80, 1, 0}, {0x7F, 0, 127}, {0x08, 0, 8}};
    for (const auto& row : rows) {
        Bytes packet = Header(0x80, row.byte1) + Fill(2);
        ASSERT_EQ(track.OnRecvPacket(packet.data(), uint32_t(packet.size())), 0);
        // All rows carry the same sequence number, and neighbouring rows differ in marker or type,
        // so back() matches only if each packet was recorded.
        EXPECT_EQ(recorder->packets.back().marker, row.marker) << int(row.byte1);
        EXPECT_EQ(recorder->packets.back().payloadType, row.payloadType) << int(row.byte1);
    }
}

TEST(RtpParseHeader, NullPacketAndTrackWithoutDepacketizer) {
    CRTPSocket track;
    // The length of 100 would pass the size check, so -4 here comes from the null pointer.
    EXPECT_EQ(track.OnRecvPacket(nullptr, 100), -4);
    Bytes packet = Header(0x80) + Fill(10);
    // A track with no media accepts a valid packet and returns 0.
    EXPECT_EQ(track.OnRecvPacket(packet.data(), uint32_t(packet.size())), 0);
}

// Kept at namespace scope because the hook receives only the text; it accumulates until cleared.
std::string printed;
void Capture(const char* text) {
    printed += text;
}

TEST(RtpParseHeader, DumpPrintsTheHeader) {
    ZrSetPrintHook(Capture);
    printed.clear();
    CRTPParser empty;
    empty.Dump();
    char expected[64];
    // The text contains the object's address, so it has to be built at run time.
    snprintf(expected, sizeof(expected), "CRTPParser(%p)--------->Not setup!!!!\n",
             static_cast<void*>(&empty));
    // Non-fatal, so a mismatch still reaches the call that removes the hook.
    EXPECT_EQ(printed, expected);

    printed.clear();
    Bytes packet = Header(0xE0 | 0x01, 0xE0) + Fill(20);
    CRTPParser p;
    p.data = packet.data();
    // Two less than the 32-byte packet, as if padding were removed; Dump prints this as size, and
    // len is 30 - 16 = 14.
    p.length = 30;
    p.payloadOffset = 16;
    p.version = 3;
    p.padding = 1;
    p.csrcCount = 1;
    p.marker = 1;
    p.payloadType = 96;
    p.sequence = 0x1234;
    p.ssrc = 0xA1B2C3D4;
    p.timestamp = 0x01020304;
    p.Dump();
    ZrSetPrintHook(nullptr);
    EXPECT_EQ(printed,
              "RTP: V=3, P=1, X=0, CC=1, M=1, PT=96, SN=4660, SSRC=0xa1b2c3d4, STMP=0x01020304, "
              "size = 30, len = 14\n");
}

}  // namespace
