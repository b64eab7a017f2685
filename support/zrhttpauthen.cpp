#include "support/zrhttpauthen.h"
// STUB: to be implemented.
CZrHTTPAuthen::CZrHTTPAuthen() {}
CZrHTTPAuthen::~CZrHTTPAuthen() {}
void CZrHTTPAuthen::SetUser(const char*, const char*) {}
void CZrHTTPAuthen::Reset() {}
int32_t CZrHTTPAuthen::ParseResponse(const char*) { return -4; }
