// The start-code scan with 32-byte vectors, for processors that have AVX2: the blocks of the
// 16-byte form in half the instructions, which matters since the scan sees nearly every byte.
#include "rtp/rtpannexb.h"

#if defined(ZR_WIDE_SCAN)
#include <immintrin.h>

namespace {

// Each byte ORed with the one after it, for the 32 bytes at p (reads 33).
__attribute__((target("avx2"))) inline __m256i PairsAt(const uint8_t* p) {
    return _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)));
}

// The first code at one of at .. at + 63 of the n bytes at p, or n (reads up to at + 65).
__attribute__((target("avx2"))) inline uint32_t InBlock(const uint8_t* p, uint32_t at,
                                                        uint32_t n) {
    const __m256i v = _mm256_min_epu8(PairsAt(p + at), PairsAt(p + at + 32));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())) == 0) return n;
    for (uint32_t k = 0; k < 64; k += 16)
        if (const int mask = StartCodeMask16(p + at + k))
            return at + k + uint32_t(__builtin_ctz(unsigned(mask)));
    return n;
}

// The same over at .. at + 127, with one test for the whole block (reads up to at + 129).
__attribute__((target("avx2"))) inline uint32_t InBlock128(const uint8_t* p, uint32_t at,
                                                           uint32_t n) {
    const __m256i v = _mm256_min_epu8(_mm256_min_epu8(PairsAt(p + at), PairsAt(p + at + 32)),
                                      _mm256_min_epu8(PairsAt(p + at + 64), PairsAt(p + at + 96)));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())) == 0) return n;
    const uint32_t found = InBlock(p, at, n);
    return found != n ? found : InBlock(p, at + 64, n);
}

}  // namespace

__attribute__((target("avx2"))) uint32_t FindStartCodeAvx2(const uint8_t* p, uint32_t n) {
    if (n < 66) return FindStartCodeBasic(p, n);
    uint32_t s = 0;
    for (; s + 130 <= n; s += 128)
        if (const uint32_t found = InBlock128(p, s, n); found != n) return found;
    for (; s + 66 <= n; s += 64)
        if (const uint32_t found = InBlock(p, s, n); found != n) return found;
    // The positions left are looked at in one block that overlaps the last one.
    return s + 2 < n ? InBlock(p, n - 66, n) : n;
}

bool WideScanAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif
