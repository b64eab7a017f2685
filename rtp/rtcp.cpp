// RTCP packets read and written in place; see rtcp.h.
#include "rtp/rtcp.h"

#include <cstring>

namespace {

const uint32_t kHeaderSize = 4;
const uint32_t kSenderInfoSize = 20;

uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// The common header, with count and length (the packet's size in 32-bit words, minus one).
void PutHeader(uint8_t* p, uint8_t count, uint8_t type, uint32_t size) {
    p[0] = uint8_t(0x80 | count);
    p[1] = type;
    uint32_t words = size / 4 - 1;
    p[2] = uint8_t(words >> 8);
    p[3] = uint8_t(words);
}

uint32_t RoundUp4(uint32_t n) {
    return (n + 3) & ~3u;
}

}  // namespace

// Every packet of a compound begins with this header (RFC 3550 6.4.1):
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|  count  |      PT       |     length (words - 1)        |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
// With P set, the packet's last byte counts the padding octets, itself included.
bool CRTCPReader::Next(CRTCPPacket& packet) {
    if (failed || rest == 0) return false;
    if (rest < kHeaderSize || (p[0] >> 6) != 2) {
        failed = true;
        return false;
    }
    uint32_t size = ((uint32_t(p[2]) << 8 | p[3]) + 1) * 4;
    bool padded = (p[0] & 0x20) != 0;
    if (size > rest || (padded && size != rest)) {
        failed = true;
        return false;
    }
    uint32_t bodyLength = size - kHeaderSize;
    if (padded) {
        uint32_t pad = p[size - 1];
        if (pad == 0 || pad > bodyLength) {
            failed = true;
            return false;
        }
        bodyLength -= pad;
    }
    packet.type = p[1];
    packet.count = p[0] & 0x1F;
    packet.body = p + kHeaderSize;
    packet.bodyLength = bodyLength;
    p += size;
    rest -= size;
    return true;
}

// SR (RFC 3550 6.4.1); an RR (6.4.2) is the same without the sender info.
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    RC   |   PT=SR=200   |             length            |  header
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                         SSRC of sender                        |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |              NTP timestamp, most significant word             |  sender
//   |             NTP timestamp, least significant word             |  info
//   |                         RTP timestamp                         |  (SR only)
//   |                     sender's packet count                     |
//   |                      sender's octet count                     |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                 SSRC_1 (SSRC of first source)                 |  report
//   | fraction lost |       cumulative number of packets lost       |  block 1
//   |           extended highest sequence number received           |
//   |                      interarrival jitter                      |
//   |                         last SR (LSR)                         |
//   |                   delay since last SR (DLSR)                  |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                  report blocks 2 .. RC, then                  |
//   |                  profile-specific extensions (ignored)        |
bool ParseRtcpReport(const CRTCPPacket& packet, CRTCPReport& report) {
    if (packet.type != kRtcpSR && packet.type != kRtcpRR) return false;
    report.hasSenderInfo = packet.type == kRtcpSR;
    uint32_t blocksAt = 4 + (report.hasSenderInfo ? kSenderInfoSize : 0);
    if (packet.bodyLength < blocksAt + packet.count * kRtcpBlockSize) return false;
    const uint8_t* b = packet.body;
    report.ssrc = ReadU32(b);
    report.sender = CRTCPSenderInfo();
    if (report.hasSenderInfo) {
        report.sender.ntp = uint64_t(ReadU32(b + 4)) << 32 | ReadU32(b + 8);
        report.sender.rtpTimestamp = ReadU32(b + 12);
        report.sender.packetCount = ReadU32(b + 16);
        report.sender.octetCount = ReadU32(b + 20);
    }
    report.blockCount = packet.count;
    report.blocks = b + blocksAt;
    return true;
}

CRTCPReportBlock CRTCPReport::Block(uint32_t i) const {
    const uint8_t* b = blocks + i * kRtcpBlockSize;
    CRTCPReportBlock block;
    block.ssrc = ReadU32(b);
    block.fractionLost = b[4];
    // 24 bits, two's complement: shifted up to the sign bit and back.
    block.cumulativeLost = int32_t(ReadU32(b + 4) << 8) >> 8;
    block.highestSequence = ReadU32(b + 8);
    block.jitter = ReadU32(b + 12);
    block.lsr = ReadU32(b + 16);
    block.dlsr = ReadU32(b + 20);
    return block;
}

CRTCPSdesReader::CRTCPSdesReader(const CRTCPPacket& packet)
    : body(packet.type == kRtcpSDES ? packet.body : nullptr),
      length(packet.type == kRtcpSDES ? packet.bodyLength : 0),
      chunksLeft(packet.count) {}

// SDES (RFC 3550 6.5): SC chunks, each on a 32-bit boundary.
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    SC   |  PT=SDES=202  |             length            |
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |                          SSRC/CSRC_1                          |  chunk 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |    type (1)   |     length    |  text (length octets)       ...
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |  more items ... |  0 (end)    |  0 up to the next 32-bit boundary
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
// A chunk whose items end at the end of the packet without the null octet is taken as ended.
bool CRTCPSdesReader::Next(CRTCPSdesChunk& chunk) {
    if (failed || chunksLeft == 0 || body == nullptr || offset + 4 > length) return false;
    chunk = CRTCPSdesChunk();
    chunk.ssrc = ReadU32(body + offset);
    offset += 4;
    while (offset < length && body[offset] != kSdesEnd) {
        if (offset + 2 > length || offset + 2 + body[offset + 1] > length) {
            failed = true;
            return false;
        }
        uint8_t itemLength = body[offset + 1];
        if (body[offset] == kSdesCname) {
            chunk.cname = reinterpret_cast<const char*>(body + offset + 2);
            chunk.cnameLength = itemLength;
        }
        offset += 2 + itemLength;
    }
    // The null octet and the ones after it up to the boundary.
    offset = RoundUp4(offset + 1);
    --chunksLeft;
    return true;
}

// BYE (RFC 3550 6.6):
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|    SC   |   PT=BYE=203  |             length            |
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |                           SSRC/CSRC                           |  SC times
//   +=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+=+
//   |     length    |               reason for leaving            ...  optional
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
bool ParseRtcpBye(const CRTCPPacket& packet, CRTCPBye& bye) {
    if (packet.type != kRtcpBYE) return false;
    uint32_t reasonAt = 4u * packet.count;
    if (packet.bodyLength < reasonAt) return false;
    bye.count = packet.count;
    bye.ssrcs = packet.body;
    bye.reason = nullptr;
    bye.reasonLength = 0;
    if (packet.bodyLength > reasonAt) {
        uint8_t n = packet.body[reasonAt];
        if (n > 0 && reasonAt + 1 + n <= packet.bodyLength) {
            bye.reason = reinterpret_cast<const char*>(packet.body + reasonAt + 1);
            bye.reasonLength = n;
        }
    }
    return true;
}

uint32_t CRTCPBye::Ssrc(uint32_t i) const {
    return ReadU32(ssrcs + 4 * i);
}

uint32_t BuildRtcpReceiverReport(uint8_t* out, uint32_t capacity, uint32_t senderSsrc,
                                 const CRTCPReportBlock* blocks, uint32_t blockCount,
                                 const char* cname, uint8_t cnameLength) {
    if (blockCount > kRtcpMaxBlocks) return 0;
    uint32_t rrSize = kHeaderSize + 4 + blockCount * kRtcpBlockSize;
    // One chunk: SSRC, the CNAME item, the null octet and the padding to the boundary.
    uint32_t sdesSize = kHeaderSize + 4 + RoundUp4(2u + cnameLength + 1);
    if (out == nullptr || capacity < rrSize + sdesSize) return 0;

    PutHeader(out, uint8_t(blockCount), kRtcpRR, rrSize);
    PutU32(out + 4, senderSsrc);
    uint8_t* b = out + 8;
    for (uint32_t i = 0; i < blockCount; ++i, b += kRtcpBlockSize) {
        const CRTCPReportBlock& block = blocks[i];
        PutU32(b, block.ssrc);
        PutU32(b + 4, uint32_t(block.cumulativeLost) & 0xFFFFFF);
        b[4] = block.fractionLost;
        PutU32(b + 8, block.highestSequence);
        PutU32(b + 12, block.jitter);
        PutU32(b + 16, block.lsr);
        PutU32(b + 20, block.dlsr);
    }

    uint8_t* s = out + rrSize;
    PutHeader(s, 1, kRtcpSDES, sdesSize);
    PutU32(s + 4, senderSsrc);
    s[8] = kSdesCname;
    s[9] = cnameLength;
    if (cnameLength > 0) memcpy(s + 10, cname, cnameLength);
    memset(s + 10 + cnameLength, 0, sdesSize - 10 - cnameLength);
    return rrSize + sdesSize;
}

uint32_t BuildRtcpBye(uint8_t* out, uint32_t capacity, const uint32_t* ssrcs, uint32_t count,
                      const char* reason, uint8_t reasonLength) {
    if (count > kRtcpMaxBlocks) return 0;
    if (reason == nullptr) reasonLength = 0;
    uint32_t reasonAt = kHeaderSize + 4 * count;
    uint32_t size = reasonAt + (reasonLength > 0 ? RoundUp4(1u + reasonLength) : 0);
    if (out == nullptr || capacity < size) return 0;

    PutHeader(out, uint8_t(count), kRtcpBYE, size);
    for (uint32_t i = 0; i < count; ++i) PutU32(out + kHeaderSize + 4 * i, ssrcs[i]);
    if (reasonLength > 0) {
        out[reasonAt] = reasonLength;
        memcpy(out + reasonAt + 1, reason, reasonLength);
        memset(out + reasonAt + 1 + reasonLength, 0, size - reasonAt - 1 - reasonLength);
    }
    return size;
}
