// JPEG depacketizer (RFC 2435): rebuilds a baseline JPEG header in front of each frame's scan.
#ifndef RTP_JPEG_H
#define RTP_JPEG_H

#include "rtp/rtpvideo.h"

// The RTP/JPEG headers of one packet, decoded without state. The spans point into the packet.
struct CRTPJpegHeader {
    uint32_t fragmentOffset = 0;
    uint8_t type = 0;
    uint8_t q = 0;
    uint16_t width = 0;   // pixels
    uint16_t height = 0;  // pixels
    uint16_t restartInterval = 0;
    const uint8_t* tables = nullptr;  // in-band quantization tables (first packet, Q >= 128)
    uint32_t tableLength = 0;
    const uint8_t* scan = nullptr;  // entropy-coded data after the headers
    uint32_t scanLength = 0;

    // 0, or -1 when the payload is too short for its headers.
    int32_t Parse(const uint8_t* payload, uint32_t length);
};

class CRTPMJPEG : public CRTPMediaVideo {
public:
    // SOI, APP0, DRI, two 64-byte DQT, SOF0, four DHT, SOS.
    static const uint32_t kHeaderSize = 623;
    static const uint32_t kHeaderSizeDRI = kHeaderSize + 6;

    explicit CRTPMJPEG(CRTPSocket* track);
    ~CRTPMJPEG() override;

    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t PackFrame() override;
    int32_t ParseJpegPayload(const uint8_t* payload, uint32_t length);
    void MakeJpegHeader(bool yuv420, uint16_t w, uint16_t h, const uint8_t* tables,
                        uint32_t tableLength, uint16_t restartInterval);

    // The 64 luminance then 64 chrominance entries, in zigzag order, of the tables for Q.
    static void MakeQuantTables(uint8_t q, uint8_t out[128]);

    // Only the end of the latest payload matters: it tells whether the sender wrote EOI.
    uint8_t lastPayloadTail[2] = {};
    int32_t lastPayloadLength = 0;
};

#endif
