#include "support/zrtime.h"
// STUB: to be implemented.
CZrTime::CZrTime(const ZrTimeRecord*, uint16_t) {}
void CZrTime::Empty() {}
bool CZrTime::IsEmpty() const { return true; }
void CZrTime::FillCurrentTime(bool) {}
void CZrTime::SetTime() {}
void CZrTime::SetTime(const struct tm*) {}
void CZrTime::Add(uint32_t) {}
void CZrTime::clone(const CZrTime&) {}
void CZrTime::SetYear(int32_t) {}
void CZrTime::SetMonth(int32_t) {}
void CZrTime::SetDay(int32_t) {}
void CZrTime::SetHour(int32_t) {}
void CZrTime::SetMinute(int32_t) {}
void CZrTime::SetSecond(int32_t) {}
int32_t CZrTime::ParseISO8601(const char*) { return -4; }
uint64_t CZrTime::GetTimeMS() { return 0; }
void CZrTime::AdvanceForTest(uint64_t) {}
