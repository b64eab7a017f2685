#include "rtsp/rtspclient.h"
// STUB: to be implemented.
int32_t CRTSPClient::Release() { return 0; }
int32_t CRTSPClient::Open(const CZrUrl&) { return 0; }
uint32_t CRTSPClient::GetBitRate() { return 0; }
int32_t CRTSPClient::GetMediaDesc(CZrMediaDesc**) { return -7; }
int32_t CRTSPClient::GetKeyFrame(CPacket** out) { *out = nullptr; return -7; }
int32_t CRTSPClient::OnFrame(CPacket*) { return 0; }
int32_t CRTSPClient::Notify(uint32_t, int32_t) { return 0; }
