#include "support/zrbitrate.h"
// STUB: to be implemented.
CNETBitRate::CNETBitRate(uint32_t s, uint32_t w) : slotMs(s), slots(w / s) {}
void CNETBitRate::Update(uint32_t, uint32_t) {}
uint32_t CNETBitRate::GetRate(uint32_t) { return 0; }
