#include "rtsp/rtspclient.h"
// STUB: to be implemented.
int32_t CRTSPClient::SendDescribe() { return 0; }
int32_t CRTSPClient::SendSetup(CRTPSocket*) { return 0; }
int32_t CRTSPClient::SendPlay() { return 0; }
int32_t CRTSPClient::SendKeepAlive() { return 0; }
int32_t CRTSPClient::SendTeardown() { return 0; }
void CRTSPClient::WrapForTunnel() {}
