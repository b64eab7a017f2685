#include "ZrRtsp.h"
// STUB: to be implemented.
CPacket* CPacket::Acquire(uint32_t, uint32_t) { return nullptr; }
int32_t CPacket::Release() { return 0; }
CPacket::~CPacket() {}
void CPacket::FrameSetTime(const struct timeval*) {}
