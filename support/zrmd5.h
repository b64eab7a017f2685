#ifndef ZR_MD5_H
#define ZR_MD5_H

#include <cstdint>

// MD5 of n bytes as 32 lower-case hex digits and a NUL; out holds at least 33 bytes.
void ZrMD5Data(const void* data, uint32_t n, char* out);
// The raw 16-byte digest.
void ZrMD5Raw(const void* data, uint32_t n, uint8_t digest[16]);

#endif
