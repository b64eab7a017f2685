// AAC depacketizer (RFC 3640, MPEG4-GENERIC): frames delivered with a 7-byte ADTS header.
#ifndef RTP_AAC_H
#define RTP_AAC_H

#include "rtp/rtpmedia.h"

class CRTPAAC : public CRTPMediaAudio {
public:
    explicit CRTPAAC(CRTPSocket* track);
    ~CRTPAAC() override;

    int32_t ParseFmtp(const char* text) override;
    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t SetupDesc(CZrMediaDesc* desc) override;
    int32_t PackFrame() override;

    uint8_t objectType = 0;
    uint8_t sampleRateIndex = 0;
    uint8_t channelConfig = 0;
    uint8_t sizeLength = 0;
    uint8_t indexLength = 0;
    uint8_t indexDeltaLength = 0;
};

#endif
