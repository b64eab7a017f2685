/*
 * Computes SHA-256 digests in one call, with no state kept between calls. ZrSHA256Raw feeds the
 * whole 64-byte blocks of the message to Block straight from the caller's memory, then one or two
 * padded blocks from a local buffer, and writes the eight state words out as bytes. ZrSHA256Data
 * turns that digest into hex text.
 */
#include "support/zrsha256.h"

#include <cstring>

// FIPS 180-4 section 6.2. The message is processed in 64-byte blocks of sixteen big-endian
// words; the tail is padded with 0x80, zeros and the bit length as a big-endian 64-bit number.
namespace {

const uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

const uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

// s must lie between 1 and 31, since a shift by 32 is undefined; the calls here use 2 to 25.
inline uint32_t RotateRight(uint32_t x, int s) {
    return (x >> s) | (x << (32 - s));
}

void Block(uint32_t state[8], const uint8_t* p) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 |
               uint32_t(p[4 * i + 2]) << 8 | uint32_t(p[4 * i + 3]);
    // Each further word mixes four earlier ones: w[16] comes from w[0], w[1], w[9] and w[14]. The
    // sums wrap modulo 2^32, as the algorithm requires, which unsigned arithmetic guarantees.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 =
            RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 =
            RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t s1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        // Where a bit of e is 1 the result takes f's bit, otherwise g's.
        const uint32_t choose = (e & f) ^ (~e & g);
        const uint32_t t1 = h + s1 + choose + kRound[i] + w[i];
        const uint32_t s0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        const uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = s0 + majority;
        // Shifted from the end backwards, so each old value is copied before it is overwritten; t1
        // and t2 were computed from the old ones.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Added to the old state rather than replacing it, which chains this block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

}  // namespace

void ZrSHA256Raw(const void* data, uint32_t n, uint8_t digest[32]) {
    uint32_t state[8];
    std::memcpy(state, kInitial, sizeof(state));
    // With n 0 the data may be null, and the memcpy below still gets a valid pointer.
    const uint8_t* p = static_cast<const uint8_t*>(n != 0 ? data : "");
    uint32_t left = n;
    while (left >= 64) {
        Block(state, p);
        p += 64;
        left -= 64;
    }
    // The tail, 0x80, zeros and the length: one block, or two when fewer than 9 bytes are free.
    uint8_t tail[128] = {};
    std::memcpy(tail, p, left);
    tail[left] = 0x80;
    // 55 bytes left plus 0x80 and the 8 length bytes fill 64 exactly; 56 need a second block.
    const uint32_t blocks = left < 56 ? 1 : 2;
    // Widened first, because n * 8 would overflow 32 bits from 512 MiB on. For n = 3 the last tail
    // byte becomes 24.
    const uint64_t bits = uint64_t(n) * 8;
    for (int i = 0; i < 8; ++i)
        tail[blocks * 64 - 1 - i] = uint8_t(bits >> (8 * i));
    for (uint32_t i = 0; i < blocks; ++i)
        Block(state, tail + 64 * i);
    for (int i = 0; i < 8; ++i) {
        digest[4 * i] = uint8_t(state[i] >> 24);
        digest[4 * i + 1] = uint8_t(state[i] >> 16);
        digest[4 * i + 2] = uint8_t(state[i] >> 8);
        digest[4 * i + 3] = uint8_t(state[i]);
    }
}

void ZrSHA256Data(const void* data, uint32_t n, char* out) {
    static const char kHex[] = "0123456789abcdef";
    uint8_t digest[32];
    ZrSHA256Raw(data, n, digest);
    for (int i = 0; i < 32; ++i) {
        // High half first: the byte 0x6a becomes "6a".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[64] = 0;
}
