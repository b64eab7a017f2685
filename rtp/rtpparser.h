// The decoded fixed header of one RTP packet (RFC 3550), pointing into the receive storage.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   |                           timestamp                           |
//   |           synchronization source (SSRC) identifier            |
//   |            contributing source (CSRC) identifiers (CC)        |
//   |      defined by profile       |  extension length (words)     |  (X set)
#ifndef RTP_PARSER_H
#define RTP_PARSER_H

#include <cstdint>

#include "ZrRtsp.h"

class CRTPParser : public CZrObject {
public:
    ~CRTPParser() override {}
    virtual void Dump();

    const uint8_t* data = nullptr;  // the packet, or null when its payload is not to be used
    uint32_t length = 0;            // without the padding
    uint32_t payloadOffset = 0;
    uint8_t version = 0;
    uint8_t padding = 0;
    uint8_t extension = 0;
    uint8_t csrcCount = 0;
    uint8_t marker = 0;
    uint8_t payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    uint16_t extProfile = 0;
    uint16_t extLength = 0;

    const uint8_t* Payload() const { return data + payloadOffset; }
    uint32_t PayloadLength() const { return length - payloadOffset; }
};

// Decodes the header of the length bytes at packet into rtp, in place: nothing is copied and
// nothing else is touched. 0; -4 for a packet too short for its header, CSRC list and one
// payload byte; -15 for a padding count that reaches into the header or an extension that
// leaves no payload.
int32_t ParseRtpHeader(const uint8_t* packet, uint32_t length, CRTPParser& rtp);

#endif
