// RTP header decoding (RFC 3550 section 5.1) in place over the receive storage, and the hand-off
// of each packet to the track's depacketizer.
#include "rtp/rtpparser.h"

#include "rtp/rtpmedia.h"
#include "rtp/rtpsocket.h"
#include "support/zrprintf.h"
#include "support/zrreactor.h"

namespace {

const uint32_t kFixedHeader = 12;

uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

void CRTPParser::Dump() {
    if (data == nullptr) {
        ZrPrintf("CRTPParser(%p)--------->Not setup!!!!\n", static_cast<void*>(this));
        return;
    }
    ZrPrintf(
        "RTP: V=%d, P=%d, X=%d, CC=%d, M=%d, PT=%d, SN=%d, SSRC=0x%08x, STMP=0x%08x, size = %d, "
        "len = %d\n",
        version, padding, extension, csrcCount, marker, payloadType, sequence, ssrc, timestamp,
        static_cast<int>(length), static_cast<int>(length - payloadOffset));
}

int32_t ParseRtpHeader(const uint8_t* packet, uint32_t length, CRTPParser& rtp) {
    if (packet == nullptr || length < kFixedHeader) return -4;

    rtp.version = packet[0] >> 6;
    rtp.padding = (packet[0] >> 5) & 1;
    rtp.extension = (packet[0] >> 4) & 1;
    rtp.csrcCount = packet[0] & 0x0F;
    rtp.marker = packet[1] >> 7;
    rtp.payloadType = packet[1] & 0x7F;
    rtp.sequence = ReadU16(packet + 2);
    rtp.timestamp = ReadU32(packet + 4);
    rtp.ssrc = ReadU32(packet + 8);

    uint32_t offset = kFixedHeader + 4u * rtp.csrcCount;
    if (offset >= length) return -4;

    // The last byte counts the padding, itself included. A count that reaches into the header
    // would leave a negative payload, so the packet is refused.
    if (rtp.padding) {
        uint32_t pad = packet[length - 1];
        if (pad > length - offset) return -15;
        length -= pad;
    }
    rtp.length = length;

    if (!rtp.extension) {
        rtp.data = packet;
    } else if (offset + 4 < length) {
        //    0                   1                   2                   3
        //   |      defined by profile       |           length              |
        //   |                        header extension (length words)        |
        rtp.extProfile = ReadU16(packet + offset);
        uint16_t words = ReadU16(packet + offset + 2);
        // The size is counted in 32 bits: from 16383 words on, 16 bits would wrap and the
        // payload would be read from inside the extension.
        uint32_t size = (uint32_t(words) + 1) * 4;
        rtp.extLength = static_cast<uint16_t>(size);
        offset += size;
        if (offset >= length) return -15;
        rtp.data = packet;
    }
    // Otherwise there is no room for the extension header and a payload byte: the record goes on
    // with data null, so the depacketizer still sees its sequence and timestamp.
    rtp.payloadOffset = offset;
    return 0;
}

int32_t CRTPSocket::OnRecvPacket(const uint8_t* packet, uint32_t length) {
    if (packet != nullptr)
        rtcp.OnRtp(packet, length, CZrReactor::ArrivalUs());
    return Depacketize(packet, length);
}

int32_t CRTPSocket::Depacketize(const uint8_t* packet, uint32_t length) {
    CRTPParser rtp;
    int32_t r = ParseRtpHeader(packet, length, rtp);
    if (r != 0) return r;
    if (media != nullptr) media->Receive(&rtp);
    return 0;
}
