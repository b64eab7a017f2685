#include "rtsp/rtspclient.h"
// STUB: to be implemented.
int32_t CRTSPClient::runningClients = 0;
CZrThreadPool* CRTSPClient::workerPool = nullptr;
CZrMutex& CRTSPClient::PoolLock() { static CZrMutex m; return m; }
ZRRTSP_API int32_t ZRRTSPGetAPI(void**) { return -4; }
ZRRTSP_API int32_t ZRRTSPInitialize() { return 0; }
ZRRTSP_API int32_t ZRRTSPInvalidate() { return 0; }
ZRRTSP_API IZrStream* ZRRTSPGetInterface(const char*, const char*) { return nullptr; }
