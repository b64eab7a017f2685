// The start-code scan with 32-byte vectors, for processors that have AVX2: blocks of 128 bytes
// in about half the instructions of the 16-byte form, which matters since the scan sees nearly
// every byte received.
#include "rtp/rtpannexb.h"

#if defined(ZR_WIDE_SCAN)
#include <immintrin.h>

namespace {

// Each byte ORed with the one after it, for the 32 bytes at p (reads 33).
__attribute__((target("avx2"))) inline __m256i PairsAt(const uint8_t* p) {
    return _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
                           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)));
}

// The first code at one of at .. at + 127 of the n bytes at p, or n: one test for the whole
// block, then the 16-byte test of its halves (reads up to at + 129).
__attribute__((target("avx2"))) inline uint32_t InBlock128(const uint8_t* p, uint32_t at,
                                                           uint32_t n) {
    const __m256i v = _mm256_min_epu8(_mm256_min_epu8(PairsAt(p + at), PairsAt(p + at + 32)),
                                      _mm256_min_epu8(PairsAt(p + at + 64), PairsAt(p + at + 96)));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_setzero_si256())) == 0) return n;
    const uint32_t found = StartCodeIn64(p, at, n);
    return found != n ? found : StartCodeIn64(p, at + 64, n);
}

}  // namespace

__attribute__((target("avx2"))) uint32_t FindStartCodeAvx2(const uint8_t* p, uint32_t n) {
    if (n < 66) return FindStartCodeBasic(p, n);
    uint32_t s = 0;
    for (; s + 130 <= n; s += 128)
        if (const uint32_t found = InBlock128(p, s, n); found != n) return found;
    // The rest goes to the 16-byte form, from far enough back for its blocks: the positions
    // looked at again held no code.
    const uint32_t from = n - s >= 66 ? s : n - 66;
    const uint32_t found = FindStartCodeBasic(p + from, n - from);
    return found < n - from ? from + found : n;
}

bool WideScanAvailable() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

#endif
