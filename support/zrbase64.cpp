#include "support/zrbase64.h"
// STUB: to be implemented.
int32_t ZRBASE64Encode(char** out, uint32_t* n, const void*, uint32_t) { *out = nullptr; *n = 0; return -4; }
int32_t ZRBASE64Decode(uint8_t** out, uint32_t* n, const char*, int32_t) { *out = nullptr; *n = 0; return -4; }
