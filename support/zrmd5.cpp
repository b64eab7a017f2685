#include "support/zrmd5.h"
// STUB: to be implemented.
void ZrMD5Data(const void*, uint32_t, char* out) { out[0] = 0; }
void ZrMD5Raw(const void*, uint32_t, uint8_t d[16]) { for (int i = 0; i < 16; ++i) d[i] = 0; }
