// A session as the worker pool sees it.
#include "rtsp/rtspsocket.h"

CRTSPSocket::CRTSPSocket() : reconnectTimer(0) {}
CRTSPSocket::~CRTSPSocket() {}

// A bare object has no work of its own; the session replaces this.
int32_t CRTSPSocket::OnPoolCallback(CZrMessageT*, uint32_t, uint32_t&) {
    return ZR_OK;
}
