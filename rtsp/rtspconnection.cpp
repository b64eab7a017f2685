#include "rtsp/rtspclient.h"
// STUB: to be implemented.
int32_t CRTSPClient::OnRecv(const ZrPollSet*) { return 0; }
int32_t CRTSPClient::OnSend(const ZrPollSet*) { return 0; }
int32_t CRTSPClient::OnInterleavedData(const uint8_t*, int32_t) { return 0; }
