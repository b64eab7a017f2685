/*
 * Converts bytes to base64 text and back; the two directions share no state, only the memory
 * contract. Both clear their outputs first and set them only on success, so a failed call leaves a
 * null pointer and length 0. On success the caller owns the malloc buffer. The decoder turns
 * characters into 6-bit values with DecodeValue and gathers them until a byte is full.
 */
#include "support/zrbase64.h"

#include <cstdlib>

// RFC 4648 section 4: 3 bytes become 4 characters of the 64-letter alphabet, '=' pads the last
// group.
static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int32_t ZRBASE64Encode(char** out, uint32_t* outLength, const void* data, uint32_t n) {
    *out = nullptr;
    *outLength = 0;
    // The upper bound keeps count within 32 bits: n = 0xBFFFFFF0 still gives 0xFFFFFFEC.
    if (data == nullptr || n == 0 || n > 0xBFFFFFF0u) return -4;
    uint32_t count = (n + 2) / 3 * 4;
    char* text = static_cast<char*>(malloc(size_t(count) + 1));
    if (text == nullptr) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t o = 0, i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
        text[o++] = kAlphabet[v >> 18];
        text[o++] = kAlphabet[(v >> 12) & 63];
        text[o++] = kAlphabet[(v >> 6) & 63];
        text[o++] = kAlphabet[v & 63];
    }
    // One or two bytes are left and the missing low bits count as zero: the single byte 4D gives v
    // = 4D0000 and the text TQ==.
    if (i < n) {
        uint32_t v = uint32_t(p[i]) << 16;
        if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
        text[o++] = kAlphabet[v >> 18];
        text[o++] = kAlphabet[(v >> 12) & 63];
        text[o++] = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        text[o++] = '=';
    }
    text[o] = 0;
    *out = text;
    *outLength = o;
    return 0;
}

static int DecodeValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;  // '-' and '_': the URL-safe alphabet of section 5
    if (c == '/' || c == '_') return 63;
    return -1;
}

int32_t ZRBASE64Decode(uint8_t** out, uint32_t* outLength, const char* text, int32_t strict) {
    *out = nullptr;
    *outLength = 0;
    if (text == nullptr || *text == 0) return -4;
    size_t n = 0;
    while (text[n])
        ++n;
    // Enough for an unpadded tail too: 7 characters hold 5 whole bytes, and 7 / 4 * 3 + 3 is 6.
    uint8_t* bytes = static_cast<uint8_t*>(malloc(n / 4 * 3 + 3));
    if (bytes == nullptr) return -1;
    uint32_t o = 0, bits = 0;
    int held = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') break;  // padding: the encoded data ends here
        int v = DecodeValue(c);
        if (v < 0) {
            if (strict) break;
            continue;
        }
        // For TWE= the values 19, 22 and 4 bring held to 12, which emits 4D and keeps 4 bits, then
        // to 10, which emits 61 and drops the last 2.
        bits = (bits << 6) | uint32_t(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bytes[o++] = uint8_t(bits >> held);
            bits &= (1u << held) - 1;
        }
    }
    // Only padding or skipped characters, or a single valid one with its 6 bits, make no byte;
    // this counts as no input.
    if (o == 0) {
        free(bytes);
        return -4;
    }
    *out = bytes;
    *outLength = o;
    return 0;
}
