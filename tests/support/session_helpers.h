// Small helpers shared by the session tests.
#ifndef TESTS_SUPPORT_SESSION_HELPERS_H
#define TESTS_SUPPORT_SESSION_HELPERS_H

#include "rtsp/rtspclient.h"

namespace zrtest {

// The module-wide worker pool as it is now (null when no stream is started).
inline CZrThreadPool* CurrentPool() {
    CZrGuard guard(CRTSPClient::PoolLock());
    return CRTSPClient::workerPool;
}

}  // namespace zrtest

#endif
