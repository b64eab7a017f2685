#include "support/zrtimeout.h"
// STUB: to be implemented.
CZrTimeout::CZrTimeout(uint32_t) {}
void CZrTimeout::Setup(uint32_t ms) { duration = ms; }
bool CZrTimeout::Check(uint32_t, bool) { return false; }
uint32_t CZrTimeout::Remaining() const { return 0; }
