// RTCP packets (RFC 3550 section 6) read and written in place over a pointer and a length: the
// walk over a compound packet, SR, RR, SDES and BYE read; a compound RR + SDES CNAME and a BYE
// written. Pure: no state, no allocation, no system call.
#ifndef RTP_RTCP_H
#define RTP_RTCP_H

#include <cstdint>

const uint8_t kRtcpSR = 200;
const uint8_t kRtcpRR = 201;
const uint8_t kRtcpSDES = 202;
const uint8_t kRtcpBYE = 203;
const uint8_t kRtcpAPP = 204;
const uint8_t kSdesEnd = 0;
const uint8_t kSdesCname = 1;
const uint32_t kRtcpMaxBlocks = 31;  // the 5-bit count field
const uint32_t kRtcpBlockSize = 24;

// One packet of a compound, padding removed: its type, its 5-bit count field (report blocks,
// SDES chunks or BYE sources) and the bytes after its 4-byte header.
struct CRTCPPacket {
    uint8_t type = 0;
    uint8_t count = 0;
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
};

// Walks a compound packet (RFC 3550 6.1). Every packet must be version 2, lie inside the
// datagram by its length field, and only the last may carry padding. Packets before a malformed
// one are whole and are yielded; the walk stops there and Failed() tells the caller. A compound
// that does not begin with SR or RR is read all the same: some servers send a lone SDES or BYE.
class CRTCPReader {
public:
    CRTCPReader(const uint8_t* data, uint32_t n)
        : p(data), rest(n), failed(data == nullptr || n < 4) {}

    // The next packet, or false at the end of the datagram or at a malformed packet.
    bool Next(CRTCPPacket& packet);
    bool Failed() const { return failed; }

private:
    const uint8_t* p;
    uint32_t rest;
    bool failed;
};

// A report block (RFC 3550 6.4.1), the same in SR and RR.
struct CRTCPReportBlock {
    uint32_t ssrc = 0;             // the source reported on
    uint8_t fractionLost = 0;      // since the last report, in 1/256
    int32_t cumulativeLost = 0;    // 24-bit signed on the wire
    uint32_t highestSequence = 0;  // extended: cycles in the upper 16 bits
    uint32_t jitter = 0;           // in RTP timestamp units
    uint32_t lsr = 0;              // middle 32 bits of the last SR's NTP time, 0 before any
    uint32_t dlsr = 0;             // delay since that SR in 1/65536 s, 0 before any
};

struct CRTCPSenderInfo {
    uint64_t ntp = 0;  // 32.32 fixed point seconds since 1900
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
};

// An SR or an RR: the sender's SSRC, the sender info (SR only) and the report blocks, which
// stay in the packet and are read with Block.
struct CRTCPReport {
    uint32_t ssrc = 0;
    bool hasSenderInfo = false;
    CRTCPSenderInfo sender;
    uint8_t blockCount = 0;
    const uint8_t* blocks = nullptr;

    CRTCPReportBlock Block(uint32_t i) const;  // i < blockCount
};

// SR or RR. False for another type, or when the sender info or the counted blocks do not fit.
bool ParseRtcpReport(const CRTCPPacket& packet, CRTCPReport& report);

// One SDES chunk: its source and its CNAME (null when the chunk has none). The text points into
// the packet and is not terminated.
struct CRTCPSdesChunk {
    uint32_t ssrc = 0;
    const char* cname = nullptr;
    uint8_t cnameLength = 0;
};

// The chunks of an SDES packet (RFC 3550 6.5); items other than CNAME are skipped.
class CRTCPSdesReader {
public:
    explicit CRTCPSdesReader(const CRTCPPacket& packet);

    // The next chunk, or false after the counted chunks, at the end of the packet, or at an item
    // that runs past it (then Failed()).
    bool Next(CRTCPSdesChunk& chunk);
    bool Failed() const { return failed; }

private:
    const uint8_t* body;
    uint32_t length;
    uint32_t offset = 0;
    uint32_t chunksLeft;
    bool failed = false;
};

// A BYE (RFC 3550 6.6): the sources leaving, read with Ssrc, and the reason (null when none).
struct CRTCPBye {
    uint8_t count = 0;
    const uint8_t* ssrcs = nullptr;
    const char* reason = nullptr;
    uint8_t reasonLength = 0;

    uint32_t Ssrc(uint32_t i) const;  // i < count
};

// False for another type or when the counted sources do not fit. A reason that runs past the
// packet is left out: the sources are what the BYE means.
bool ParseRtcpBye(const CRTCPPacket& packet, CRTCPBye& bye);

// Writes a compound RR (with blockCount report blocks, at most kRtcpMaxBlocks) followed by an
// SDES with one chunk holding the CNAME, into out. The bytes written, or 0 when they do not fit
// in capacity or there are too many blocks.
uint32_t BuildRtcpReceiverReport(uint8_t* out, uint32_t capacity, uint32_t senderSsrc,
                                 const CRTCPReportBlock* blocks, uint32_t blockCount,
                                 const char* cname, uint8_t cnameLength);

// Writes a BYE for count sources (at most kRtcpMaxBlocks) with an optional reason (null or
// length 0: none). A compound must begin with a report, so this goes after
// BuildRtcpReceiverReport's bytes. The bytes written, or 0 when they do not fit.
uint32_t BuildRtcpBye(uint8_t* out, uint32_t capacity, const uint32_t* ssrcs, uint32_t count,
                      const char* reason, uint8_t reasonLength);

#endif
