#include "rtp/rtpsocket.h"
// STUB: to be implemented.
int32_t CRTPSocket::ParseMediaSection(CRTSPClient*, CHTTPParser*) { return -10; }
bool CRTPSocket::ParseRtpmap(const char*) { return false; }
