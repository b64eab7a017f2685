#include "support/zrstring.h"
// STUB: to be implemented.
CZrString::CZrString(uint32_t, uint32_t) {}
CZrString::CZrString(const char*) {}
CZrString::CZrString(const CZrString&) {}
CZrString::~CZrString() {}
int32_t CZrString::Init(uint32_t) { return 0; }
int32_t CZrString::AppendDAT(const void*, uint32_t) { return 0; }
int32_t CZrString::Append(const char*, ...) { return 0; }
CZrString& CZrString::operator+=(const char*) { return *this; }
CZrString& CZrString::operator=(const char*) { return *this; }
CZrString& CZrString::operator=(const CZrString&) { return *this; }
void CZrString::Empty(bool) {}
void CZrString::Add(uint32_t) {}
void CZrString::Flush(uint32_t) {}
char* CZrString::Clone(const char*, uint32_t) { return nullptr; }
const char* CZrString::TrimL(const char* t) { return t; }
const char* CZrString::Find(const char*, const char*, int32_t) { return nullptr; }
int32_t CZrString::BASE64Encode(CZrString&, const void*, uint32_t) { return 0; }
bool CZrString::Reserve(uint32_t) { return false; }
