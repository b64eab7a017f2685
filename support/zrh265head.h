// H.265 codec head: VPS, SPS and PPS (latest of each id) and the picture size from the SPS.
#ifndef ZR_H265HEAD_H
#define ZR_H265HEAD_H

#include <cstdint>
#include <vector>

#include "ZrRtsp.h"

class CZrH265Head : public CZrVideoHead {
public:
    CZrH265Head();
    ~CZrH265Head() override;
    // header: first NAL header byte in the low 8 bits, the second in the high 8 bits. Stores a
    // VPS (32), SPS (33) or PPS (34). 0 when stored; a malformed SPS is refused.
    int32_t SetNAL(uint16_t header, const uint8_t* data, int32_t n);
    bool IsValid() const;  // a VPS, an SPS and a PPS are stored
    // As for H.264, with FRAME_VPS 0x400 as well.
    int32_t GetLength(uint16_t flags) const;
    int32_t GetData(uint8_t* target, uint16_t flags) const;
    CZrMediaHead* Clone() const override;

private:
    struct Unit {
        uint32_t id;
        std::vector<uint8_t> bytes;  // both NAL header bytes included
    };
    std::vector<Unit> vps, sps, pps;
};

#endif
