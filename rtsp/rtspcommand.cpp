#include "rtsp/rtspcommand.h"
// STUB: to be implemented.
CRTSPCommand::CRTSPCommand() {}
CRTSPCommand::~CRTSPCommand() {}
int32_t CRTSPCommand::ParseResponse(const char*, int32_t) { return 0; }
int32_t CRTSPCommand::Reset() { return CZrHTTPCommand::Reset(); }
bool CRTSPCommand::ParseHeadLine(const char* l) { return CZrHTTPCommand::ParseHeadLine(l); }
bool CRTSPCommand::BuildHeadLine(CZrString&) { return true; }
