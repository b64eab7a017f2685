#include "rtsp/rtspclient.h"
// STUB: to be implemented.
int32_t CRTSPClient::SendTunnelGet() { return 0; }
int32_t CRTSPClient::SendTunnelPost() { return 0; }
