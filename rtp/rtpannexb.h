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

// x86 processors may run the scan with 32-byte vectors (AVX2); which one runs is asked once.
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define ZR_WIDE_SCAN 1
#endif

#if defined(__SSE2__)
// Bit i set: a start code begins at p + i (i < 16; reads 18 bytes).
inline int StartCodeMask16(const uint8_t* p) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
    const __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2));
    const __m128i hit = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(b0, zero), _mm_cmpeq_epi8(b1, zero)),
        _mm_cmpeq_epi8(b2, _mm_set1_epi8(1)));
    return _mm_movemask_epi8(hit);
}

// The first code at one of at .. at + 63 of the n bytes at p, or n, tested position by position
// (reads up to at + 65).
inline uint32_t StartCodeIn64(const uint8_t* p, uint32_t at, uint32_t n) {
    for (uint32_t k = 0; k < 64; k += 16)
        if (const int mask = StartCodeMask16(p + at + k))
            return at + k + uint32_t(__builtin_ctz(unsigned(mask)));
    return n;
}

// Whether two zero bytes in a row begin at one of p .. p + 63 (reads 65 bytes).
inline bool ZeroPairIn64(const uint8_t* p) {
    auto pairs = [p](int at) {  // a zero byte where the byte or its successor is zero
        return _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1)));
    };
    const __m128i v = _mm_min_epu8(_mm_min_epu8(pairs(0), pairs(16)),
                                   _mm_min_epu8(pairs(32), pairs(48)));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0;
}
#endif

// Offset of the first three-byte start code 00 00 01 in the n bytes at p, or n. Every fragment
// of a unit is scanned, so this runs over nearly every byte received. A code needs two zero
// bytes in a row, which compressed data rarely holds: 64 bytes at a time are passed over when
// they hold no such pair, and only a block that does is tested position by position. This
// form uses 16-byte vectors (bytes one by one without SSE2).
inline uint32_t FindStartCodeBasic(const uint8_t* p, uint32_t n) {
    uint32_t s = 0;
#if defined(__SSE2__)
    // The first code at one of at .. at + 63, or n.
    auto inBlock = [p, n](uint32_t at) {
        return ZeroPairIn64(p + at) ? StartCodeIn64(p, at, n) : n;
    };
    if (n >= 66) {
        for (; s + 66 <= n; s += 64)
            if (const uint32_t found = inBlock(s); found != n) return found;
        // The positions left are looked at in one block that overlaps the last one.
        return s + 2 < n ? inBlock(n - 66) : n;
    }
    for (; s + 18 <= n; s += 16)
        if (const int mask = StartCodeMask16(p + s))
            return s + uint32_t(__builtin_ctz(unsigned(mask)));
#endif
    for (; s + 3 <= n; ++s)
        if (p[s] == 0 && p[s + 1] == 0 && p[s + 2] == 1) return s;
    return n;
}

#if defined(ZR_WIDE_SCAN)
// The same scan with 32-byte vectors (rtpannexb.cpp); only where WideScanAvailable().
uint32_t FindStartCodeAvx2(const uint8_t* p, uint32_t n);
bool WideScanAvailable();
#endif

inline uint32_t FindStartCode(const uint8_t* p, uint32_t n) {
#if defined(ZR_WIDE_SCAN)
    static const bool wide = WideScanAvailable();
    if (wide && n >= 66) return FindStartCodeAvx2(p, n);
#endif
    return FindStartCodeBasic(p, n);
}

// Length of the start code at the front of the n bytes at p (3 or 4), or 0 when they do not
// begin with one.
inline uint32_t StartCodeLength(const uint8_t* p, uint32_t n) {
    if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    return 0;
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
