#include "rtsp/rtspclient.h"
// STUB: to be implemented.
CRTSPClient::CRTSPClient() {}
CRTSPClient::~CRTSPClient() {}
const char* CRTSPClient::GetProtocol() { return "rtsp"; }
int32_t CRTSPClient::Start() { return 0; }
int32_t CRTSPClient::Stop() { return 0; }
int32_t CRTSPClient::OnPoolCallback(CZrMessageT*, uint32_t, uint32_t&) { return 0; }
int32_t CRTSPClient::OnStart() { return 0; }
int32_t CRTSPClient::OnStop() { return 0; }
int32_t CRTSPClient::Poll() { return 0; }
int32_t CRTSPClient::OnVideoHead(CZrVideoHead*) { return 0; }
