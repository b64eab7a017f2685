// Base64 (RFC 4648) and MD5 (RFC 1321), heap results freed with free().
#ifndef ZR_BASE64_H
#define ZR_BASE64_H

#include <cstdint>

// Encodes n bytes; *out receives a NUL-terminated heap text, *outLength its length.
// Returns 0, or -4 for no input (then *out is null and *outLength 0).
int32_t ZRBASE64Encode(char** out, uint32_t* outLength, const void* data, uint32_t n);
// Decodes a text (blanks and line ends skipped; with strict 0 other invalid characters are
// skipped too, with 1 they end the decode); *out receives a heap buffer. Returns 0 or -4.
int32_t ZRBASE64Decode(uint8_t** out, uint32_t* outLength, const char* text, int32_t strict);

#endif
