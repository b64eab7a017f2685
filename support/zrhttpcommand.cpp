#include "support/zrhttpcommand.h"
// STUB: to be implemented.
CZrHTTPCommand::CZrHTTPCommand() {}
CZrHTTPCommand::~CZrHTTPCommand() {}
int32_t CZrHTTPCommand::ParseResponse(const char*, int32_t) { return 0; }
int32_t CZrHTTPCommand::Reset() { return 0; }
bool CZrHTTPCommand::ParseHeadLine(const char*) { return false; }
bool CZrHTTPCommand::BuildHeadLine(CZrString&) { return true; }
int32_t CZrHTTPCommand::ParseContent(const char*, int32_t, CZrString&) { return 0; }
bool CZrHTTPCommand::IsCompleted() const { return false; }
bool CZrHTTPCommand::ParseLine(char*&, const char*, const char*) { return false; }
void CZrHTTPCommand::BuildLine(CZrString&, const char*, uint32_t) {}
void CZrHTTPCommand::ClearValues() {}
