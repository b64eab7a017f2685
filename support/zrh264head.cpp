#include "support/zrh264head.h"
// STUB: to be implemented.
CZrH264Head::CZrH264Head() { codec = CODEC_H264; }
CZrH264Head::~CZrH264Head() {}
int32_t CZrH264Head::SetNAL(uint8_t, const uint8_t*, int32_t) { return 0; }
bool CZrH264Head::IsValid() const { return false; }
int32_t CZrH264Head::GetLength(uint16_t) const { return 0; }
int32_t CZrH264Head::GetData(uint8_t*, uint16_t) const { return 0; }
CZrMediaHead* CZrH264Head::Clone() const { return new CZrH264Head(*this); }
