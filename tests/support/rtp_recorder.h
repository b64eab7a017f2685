// Test depacketizer: records every RTP record a track hands it and every fmtp text it is given.
#ifndef TESTS_SUPPORT_RTP_RECORDER_H
#define TESTS_SUPPORT_RTP_RECORDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "rtp/rtpmedia.h"
#include "rtp/rtpparser.h"

// Holds copies of the parser's fields and payload bytes, so a test can inspect a record after
// OnRecvRTP has returned and the parser has moved on.
struct RecordedRtp {
    // Tells a record without data apart from one with an empty payload, since both leave the
    // payload vector empty.
    bool dataNull = true;
    uint32_t length = 0;
    uint32_t payloadOffset = 0;
    uint8_t version = 0, padding = 0, extension = 0, csrcCount = 0, marker = 0, payloadType = 0;
    uint16_t sequence = 0;
    uint32_t timestamp = 0, ssrc = 0;
    uint16_t extProfile = 0, extLength = 0;
    std::vector<uint8_t>
        payload;  // length - payloadOffset bytes from the payload, when data is set
};

class CRTPRecorder : public CRTPMedia {
public:
    explicit CRTPRecorder(CRTPSocket* track) : CRTPMedia(track) {}

    int32_t OnRecvRTP(CRTPParser* p) override {
        RecordedRtp r;
        r.dataNull = p->data == nullptr;
        r.length = p->length;
        r.payloadOffset = p->payloadOffset;
        r.version = p->version;
        r.padding = p->padding;
        r.extension = p->extension;
        r.csrcCount = p->csrcCount;
        r.marker = p->marker;
        r.payloadType = p->payloadType;
        r.sequence = p->sequence;
        r.timestamp = p->timestamp;
        r.ssrc = p->ssrc;
        r.extProfile = p->extProfile;
        r.extLength = p->extLength;
        // The check keeps the copied range from running backwards when length is below
        // payloadOffset; the payload then stays empty. With length 20 and payloadOffset 12, bytes
        // 12 to 19 are copied, 8 in total.
        if (p->data != nullptr && p->length >= p->payloadOffset)
            r.payload.assign(p->data + p->payloadOffset, p->data + p->length);
        packets.push_back(r);
        return 0;
    }
    int32_t ParseFmtp(const char* text) override {
        // The text must not be null, because a std::string is built from it here.
        fmtp.push_back(text);
        return 0;
    }
    int32_t SetupDesc(CZrMediaDesc*) override { return 0; }

    std::vector<RecordedRtp> packets;
    std::vector<std::string> fmtp;
};

#endif
