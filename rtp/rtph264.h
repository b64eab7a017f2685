// H.264 depacketizer (RFC 6184): single NAL units, STAP-A/B and FU-A into Annex B access units.
#ifndef RTP_H264_H
#define RTP_H264_H

#include "rtp/rtpvideo.h"

// Payloads are split into NAL units that OnRecvRTPNal checks and appends to the frame, which
// PackFrame delivers once it holds a picture.
class CRTPH264 : public CRTPMediaVideo {
public:
    explicit CRTPH264(CRTPSocket* track);
    ~CRTPH264() override;

    int32_t ParseFmtp(const char* text) override;
    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t PackFrame() override;
    // length excludes the header byte; types 0 and 24 to 31 give -15.
    int32_t OnRecvRTPNal(uint8_t header, const uint8_t* data, int32_t length);

    uint32_t packetizationMode = 1;
    uint32_t profileLevelId = 0;

protected:
    int32_t OnRecvUnit(const uint8_t* unit, uint32_t n) override;
    bool StartsAccessUnit(const uint8_t* payload, uint32_t n) const override;
    // Writes nothing and returns 0 unless keyFrame is 1 and the sets fit in room.
    int32_t WriteFramePrefix(uint8_t* target, uint32_t room) override;
};

#endif
