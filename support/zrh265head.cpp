#include "support/zrh265head.h"
// STUB: to be implemented.
CZrH265Head::CZrH265Head() { codec = CODEC_H265; }
CZrH265Head::~CZrH265Head() {}
int32_t CZrH265Head::SetNAL(uint16_t, const uint8_t*, int32_t) { return 0; }
bool CZrH265Head::IsValid() const { return false; }
int32_t CZrH265Head::GetLength(uint16_t) const { return 0; }
int32_t CZrH265Head::GetData(uint8_t*, uint16_t) const { return 0; }
CZrMediaHead* CZrH265Head::Clone() const { return new CZrH265Head(*this); }
