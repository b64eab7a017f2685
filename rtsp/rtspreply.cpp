#include "rtsp/rtspclient.h"
// STUB: to be implemented.
int32_t CRTSPClient::OnRtspData(const char*, int32_t) { return 0; }
int32_t CRTSPClient::OnDescribeReply() { return 0; }
int32_t CRTSPClient::OnSetupReply() { return 0; }
