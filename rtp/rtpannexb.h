// Annex B start codes inside RTP payloads. Some cameras send their encoder's byte stream as it
// is: a single NAL unit packet, an FU or a sprop-parameter-sets unit that holds several NAL
// units behind start codes (00 00 01, or 00 00 00 01), or one start code in front of a single
// unit. Emulation prevention keeps 00 00 01 out of every NAL unit, so each one found is a start
// code.
#ifndef RTP_ANNEXB_H
#define RTP_ANNEXB_H

#include <cstdint>
#include <cstring>

// Offset of the first three-byte start code 00 00 01 in the n bytes at p, or n.
inline uint32_t FindStartCode(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 2; i < n;) {
        const void* hit = std::memchr(p + i, 1, n - i);
        if (hit == nullptr) return n;
        uint32_t k = uint32_t(static_cast<const uint8_t*>(hit) - p);
        if (p[k - 1] == 0 && p[k - 2] == 0) return k - 2;
        i = k + 1;
    }
    return n;
}

// Calls unit(bytes, length) for every NAL unit of the n bytes at p, split at their start codes
// (one at the front is optional); the zero byte of a four-byte code is not part of the unit
// before it, and empty units are skipped. unit returns false to stop; then so does this.
template <class Unit>
bool ForEachAnnexBUnit(const uint8_t* p, uint32_t n, Unit&& unit) {
    uint32_t pos = 0;
    while (pos < n) {
        uint32_t rest = n - pos;
        uint32_t code = FindStartCode(p + pos, rest);
        uint32_t end = code;
        if (code < rest)
            while (end > 0 && p[pos + end - 1] == 0)
                --end;
        if (end > 0 && !unit(p + pos, end)) return false;
        if (code == rest) break;
        pos += code + 3;
    }
    return true;
}

#endif
