#ifndef ZR_SHA256_H
#define ZR_SHA256_H

#include <cstdint>

// SHA-256 (FIPS 180-4) of n bytes as 64 lower-case hex digits and a NUL; out holds at least
// 65 bytes.
void ZrSHA256Data(const void* data, uint32_t n, char* out);
// The raw 32-byte digest.
void ZrSHA256Raw(const void* data, uint32_t n, uint8_t digest[32]);

#endif
