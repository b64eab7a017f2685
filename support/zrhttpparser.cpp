#include "support/zrhttpparser.h"
// STUB: to be implemented.
CHTTPParser::CHTTPParser() {}
CHTTPParser::~CHTTPParser() {}
void CHTTPParser::Setup(const char*, uint32_t) {}
void CHTTPParser::Reset(bool) {}
const char* CHTTPParser::ParseNext() { return nullptr; }
