// H.265 codec head: VPS, SPS and PPS (latest of each id) and the picture size from the SPS.
#ifndef ZR_H265HEAD_H
#define ZR_H265HEAD_H

#include <cstdint>

#include "ZrRtsp.h"
#include "support/zrparamsets.h"

// The fields of an H.265 SPS (ITU-T H.265 7.3.2.2.1) that give the picture size.
struct CZrH265Sps {
    uint32_t vpsId = 0;
    uint32_t maxSubLayersMinus1 = 0;
    uint8_t profileIdc = 0;
    uint8_t levelIdc = 0;
    uint32_t id = 0;
    uint32_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    uint32_t lumaWidth = 0, lumaHeight = 0;
    uint32_t confLeft = 0, confRight = 0, confTop = 0, confBottom = 0;
    uint32_t width = 0;  // after the conformance window
    uint32_t height = 0;

    // Parses the bytes after the two NAL header bytes (emulation prevention still in place).
    // 0, or -15 for a truncated or inconsistent SPS.
    int32_t Parse(const uint8_t* data, int32_t n);
};

class CZrH265Head : public CZrVideoHead {
public:
    CZrH265Head();
    ~CZrH265Head() override;
    // header: first NAL header byte in the low 8 bits, the second in the high 8 bits. Stores a
    // VPS (32), SPS (33) or PPS (34). 0 when stored; a malformed set is refused.
    int32_t SetNAL(uint16_t header, const uint8_t* data, int32_t n);
    bool IsValid() const;  // a VPS, an SPS and a PPS are stored
    // As for H.264, with FRAME_VPS 0x400 as well.
    int32_t GetLength(uint16_t flags) const;
    int32_t GetData(uint8_t* target, uint16_t flags) const;
    CZrMediaHead* Clone() const override;

private:
    CZrParamSets sets;  // units with both NAL header bytes
};

#endif
