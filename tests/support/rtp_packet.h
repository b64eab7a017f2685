// One RTP packet (RFC 3550 section 5.1) laid out from named fields, for every test that builds
// packets; tests hand the bytes to the module's own header parser (ParseRtpHeader, through
// CRTPSocket::OnRecvPacket or a rig), never a hand-filled CRTPParser.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   |                           timestamp                           |
//   |           synchronization source (SSRC) identifier            |
//   |            contributing source (CSRC) identifiers (CC)        |
//   |      defined by profile       |  extension length (words)     |  (X set)
//   |                        extension words ...                    |
//   |                 payload ...   |  padding ...  | padding count |  (P set)
#ifndef TESTS_SUPPORT_RTP_PACKET_H
#define TESTS_SUPPORT_RTP_PACKET_H

#include <cstdint>
#include <vector>

struct RtpPacket {
    uint8_t version = 2;
    bool marker = false;
    uint8_t payloadType = 96;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0x11223344;
    std::vector<uint32_t> csrcs;
    // The header extension: its profile word and its data, a whole number of 32-bit words.
    bool extension = false;
    uint16_t extProfile = 0;
    std::vector<uint8_t> extData;
    std::vector<uint8_t> payload;
    // Padding bytes after the payload, the count in the last one included; 0: none.
    uint8_t padding = 0;

    RtpPacket& Pt(uint8_t value) {
        payloadType = value;
        return *this;
    }
    RtpPacket& Seq(uint16_t value) {
        sequence = value;
        return *this;
    }
    RtpPacket& Ts(uint32_t value) {
        timestamp = value;
        return *this;
    }
    RtpPacket& Ssrc(uint32_t value) {
        ssrc = value;
        return *this;
    }
    RtpPacket& Marker(bool value = true) {
        marker = value;
        return *this;
    }
    RtpPacket& Csrcs(std::vector<uint32_t> value) {
        csrcs = std::move(value);
        return *this;
    }
    RtpPacket& Extension(uint16_t profile, std::vector<uint8_t> data = {}) {
        extension = true;
        extProfile = profile;
        extData = std::move(data);
        return *this;
    }
    RtpPacket& Payload(std::vector<uint8_t> value) {
        payload = std::move(value);
        return *this;
    }
    RtpPacket& Padding(uint8_t count) {
        padding = count;
        return *this;
    }

    std::vector<uint8_t> Build() const {
        std::vector<uint8_t> out;
        out.push_back(uint8_t((version & 3) << 6 | (padding != 0 ? 0x20 : 0) |
                              (extension ? 0x10 : 0) | (csrcs.size() & 0x0F)));
        out.push_back(uint8_t((marker ? 0x80 : 0) | (payloadType & 0x7F)));
        Put16(out, sequence);
        Put32(out, timestamp);
        Put32(out, ssrc);
        for (uint32_t csrc : csrcs)
            Put32(out, csrc);
        if (extension) {
            Put16(out, extProfile);
            Put16(out, uint16_t(extData.size() / 4));
            out.insert(out.end(), extData.begin(), extData.end());
        }
        out.insert(out.end(), payload.begin(), payload.end());
        if (padding != 0) {
            out.insert(out.end(), size_t(padding - 1), 0);
            out.push_back(padding);
        }
        return out;
    }

private:
    static void Put16(std::vector<uint8_t>& out, uint16_t v) {
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    static void Put32(std::vector<uint8_t>& out, uint32_t v) {
        Put16(out, uint16_t(v >> 16));
        Put16(out, uint16_t(v));
    }
};

#endif
