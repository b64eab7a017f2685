// H.264 codec head: the parameter sets of a stream (latest of each id) and the picture size
// read from the SPS.
#ifndef ZR_H264HEAD_H
#define ZR_H264HEAD_H

#include <cstdint>

#include "ZrRtsp.h"
#include "support/zrparamsets.h"

// The fields of an H.264 SPS (ITU-T H.264 7.3.2.1.1) that give the picture size.
struct CZrH264Sps {
    uint8_t profileIdc = 0;
    uint8_t levelIdc = 0;
    uint32_t id = 0;
    uint32_t chromaFormatIdc = 1;
    bool separateColourPlane = false;
    uint32_t widthInMbs = 0;
    uint32_t heightInMapUnits = 0;
    bool frameMbsOnly = true;
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    uint32_t width = 0;  // luma samples after cropping
    uint32_t height = 0;

    // Parses the bytes after the NAL header byte (emulation prevention still in place). 0, or
    // -15 for a truncated or inconsistent SPS.
    int32_t Parse(const uint8_t* data, int32_t n);
};

class CZrH264Head : public CZrVideoHead {
public:
    CZrH264Head();
    ~CZrH264Head() override;
    // Stores an SPS (7) or PPS (8): header byte, the bytes after it, their count. 0 when stored;
    // a malformed SPS or PPS is refused with a negative code. Other types are ignored (0).
    int32_t SetNAL(uint8_t header, const uint8_t* data, int32_t n);
    bool IsValid() const;  // an SPS and a PPS are stored
    // Bytes of the start-code-prefixed parameter sets that a key frame with these in-band flags
    // (FRAME_SPS 0x100, FRAME_PPS 0x200) lacks; GetData writes them and returns the same count.
    int32_t GetLength(uint16_t flags) const;
    int32_t GetData(uint8_t* target, uint16_t flags) const;
    CZrMediaHead* Clone() const override;

private:
    CZrParamSets sets;  // units with their NAL header byte
};

#endif
