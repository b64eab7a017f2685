// H.264 codec head: the parameter sets of a stream (latest of each id) and the picture size
// read from the SPS.
#ifndef ZR_H264HEAD_H
#define ZR_H264HEAD_H

#include <cstdint>
#include <vector>

#include "ZrRtsp.h"

class CZrH264Head : public CZrVideoHead {
public:
    CZrH264Head();
    ~CZrH264Head() override;
    // Stores an SPS (7) or PPS (8): header byte, the bytes after it, their count. 0 when stored;
    // a malformed SPS is refused with a negative code. Other types are ignored (0).
    int32_t SetNAL(uint8_t header, const uint8_t* data, int32_t n);
    bool IsValid() const;  // an SPS and a PPS are stored
    // Bytes of the start-code-prefixed parameter sets that a key frame with these in-band flags
    // (FRAME_SPS 0x100, FRAME_PPS 0x200) lacks; GetData writes them and returns the same count.
    int32_t GetLength(uint16_t flags) const;
    int32_t GetData(uint8_t* target, uint16_t flags) const;
    CZrMediaHead* Clone() const override;

private:
    struct Unit {
        uint32_t id;
        std::vector<uint8_t> bytes;  // NAL header byte included
    };
    std::vector<Unit> sps, pps;
};

#endif
