#include "rtsp/rtspauthen.h"
// STUB: to be implemented.
CRTSPAuthen::~CRTSPAuthen() {}
int32_t CRTSPAuthen::BuildAuthorization(CZrString&, const char*, const char*) { return -4; }
int32_t CRTSPAuthen::BuildDigest(CZrString&, const char*, const char*) { return -4; }
