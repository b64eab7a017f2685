// H.265 depacketizer (RFC 7798): single NAL units, aggregation packets and fragmentation units.
#ifndef RTP_H265_H
#define RTP_H265_H

#include "rtp/rtpvideo.h"

class CRTPH265 : public CRTPMediaVideo {
public:
    explicit CRTPH265(CRTPSocket* track);
    ~CRTPH265() override;

    int32_t ParseFmtp(const char* text) override;
    int32_t ParseParameterSets(const char* text);
    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t PackFrame() override;
    int32_t OnRecvRTPNal(uint16_t header, const uint8_t* data, int32_t length);

    uint32_t packetizationMode = 1;
    uint32_t profileLevelId = 0;

protected:
    int32_t OnRecvUnit(const uint8_t* unit, uint32_t n) override;
    bool StartsAccessUnit(const uint8_t* payload, uint32_t n) const override;
    int32_t WriteFramePrefix(uint8_t* target, uint32_t room) override;

private:
    uint8_t pictureType = 0;    // NAL unit type of the latest slice segment
    bool keyDelivered = false;  // a key frame has been delivered
    bool skipRasl = true;       // RASL pictures after the latest key frame cannot be decoded
};

#endif
