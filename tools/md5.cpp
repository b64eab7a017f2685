/*
 * Computes MD5 digests of data that arrives in pieces of any size. Update counts the bits, fills
 * the 64-byte buffer and passes whole blocks to Transform, which mixes them into the four state
 * words. HexDigest sends the padding and length through Update too, prints the state and resets
 * the object for the next message.
 */
#include "md5.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Per-round shift amounts, four per round.
const uint8_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// T[i] = floor(2^32 * |sin(i + 1)|), the additive constants of RFC 1321 section 3.4.
const uint32_t* SineTable() {
    // Built once, on the first call; the language makes this initialization thread-safe.
    static const struct Table {
        uint32_t t[64];
        Table() {
            for (int i = 0; i < 64; ++i)
                t[i] = uint32_t(std::fabs(std::sin(double(i + 1))) * 4294967296.0);
        }
    } table;
    return table.t;
}

inline uint32_t Rotl(uint32_t x, unsigned c) {
    // Shifts here run from 4 to 23, so neither shift count reaches 32, which would be undefined.
    return (x << c) | (x >> (32 - c));
}

}  // namespace

void CMD5::Reset() {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
    bitCount = 0;
    buffered = 0;
}

void CMD5::Transform(const uint8_t block[64]) {
    const uint32_t* t = SineTable();
    uint32_t m[16];
    // Words are assembled byte by byte as little-endian, whatever the host's byte order.
    for (int i = 0; i < 16; ++i)
        m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
               uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            // Each round reads all 16 words once in its own order; here i = 16, 17, 18 picks words
            // 1, 6, 11.
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        uint32_t next = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + t[i] + m[g], kShift[i]);
        a = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void CMD5::Update(const uint8_t* data, size_t n) {
    bitCount += uint64_t(n) * 8;
    if (buffered > 0) {
        size_t take = std::min(n, sizeof buffer - buffered);
        std::memcpy(buffer + buffered, data, take);
        buffered += take;
        data += take;
        n -= take;
        // The input ended before the block was full, so the bytes wait for the next call.
        if (buffered < sizeof buffer) return;
        Transform(buffer);
        buffered = 0;
    }
    for (; n >= 64; data += 64, n -= 64)
        Transform(data);
    std::memcpy(buffer, data, n);
    buffered = n;
}

std::string CMD5::HexDigest() {
    // Saved first, because the padding passed to Update also raises bitCount.
    uint64_t bits = bitCount;
    // Pad with 0x80, zeros up to 56 bytes modulo 64, then the bit count, little-endian.
    uint8_t pad[72] = {0x80};
    // With 3 bytes buffered the padding is 53, and 3 + 53 + 8 = 64. With 56 buffered the length no
    // longer fits, so 64 bytes of padding run into a second block.
    size_t padLength = buffered < 56 ? 56 - buffered : 120 - buffered;
    Update(pad, padLength);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = uint8_t(bits >> (8 * i));
    Update(length, 8);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // Low byte first: a word 0x67452301 prints as "01234567".
    for (uint32_t word : state)
        for (int i = 0; i < 4; ++i) {
            uint8_t byte = uint8_t(word >> (8 * i));
            out += kHex[byte >> 4];
            out += kHex[byte & 15];
        }
    Reset();
    return out;
}
