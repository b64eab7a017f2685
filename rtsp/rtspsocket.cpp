#include "rtsp/rtspsocket.h"
CRTSPSocket::CRTSPSocket() : reconnectTimer(0) {}
CRTSPSocket::~CRTSPSocket() {}
int32_t CRTSPSocket::OnPoolCallback(CZrMessageT*, uint32_t, uint32_t&) { return 0; }
