// JPEG depacketizer (RFC 2435): rebuilds a baseline JPEG header in front of each frame's scan.
#ifndef RTP_JPEG_H
#define RTP_JPEG_H

#include "rtp/rtpmedia.h"

class CRTPMJPEG : public CRTPMediaVideo {
public:
    explicit CRTPMJPEG(CRTPSocket* track);
    ~CRTPMJPEG() override;

    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t PackFrame() override;
    int32_t ParseJpegPayload(const uint8_t* payload, uint32_t length);
    void MakeJpegHeader(bool yuv420, uint16_t w, uint16_t h, const uint8_t* tables,
                        uint32_t tableLength, uint16_t restartInterval);
};

#endif
