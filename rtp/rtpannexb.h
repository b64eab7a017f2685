// Annex B start codes inside RTP payloads. Some cameras send their encoder's byte stream as it
// is: a single NAL unit packet, an FU or a sprop-parameter-sets unit that holds several NAL
// units behind start codes (00 00 01, or 00 00 00 01), or one start code in front of a single
// unit. Emulation prevention keeps 00 00 01 out of every NAL unit, so each one found is a start
// code.
#ifndef RTP_ANNEXB_H
#define RTP_ANNEXB_H

#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Offset of the first three-byte start code 00 00 01 in the n bytes at p, or n. Every fragment
// of a unit is scanned, so this runs over nearly every byte received: 16 candidate positions
// are tested at once (the bytes at s, s + 1 and s + 2 against 0, 0 and 1); compressed data holds
// few zero bytes, so a block rarely has a candidate.
inline uint32_t FindStartCode(const uint8_t* p, uint32_t n) {
    uint32_t s = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    for (; s + 18 <= n; s += 16) {
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + 1));
        const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + s + 2));
        const __m128i hit = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(b0, zero),
                                                        _mm_cmpeq_epi8(b1, zero)),
                                          _mm_cmpeq_epi8(b2, one));
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return s + uint32_t(__builtin_ctz(unsigned(mask)));
    }
#endif
    for (; s + 3 <= n; ++s)
        if (p[s] == 0 && p[s + 1] == 0 && p[s + 2] == 1) return s;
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
