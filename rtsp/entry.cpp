// The module's exported entry points, its stream factory and its module-wide pool state.
#include <cstring>
#include <new>
#include <strings.h>

#include "rtsp/rtspclient.h"
#include "rtsp/rtsppool.h"
#include "support/zrsocket.h"
#include "support/zrstring.h"

namespace {

// Serves, on the module pool's worker, the connections that stops closed with a TEARDOWN still
// to write: each is written to as it turns writable and closed once done or at its limit. A pool
// that the last stream left running for them is ended here once they are done.
class CClosingDrain : public CZrObject {
public:
    // Called again by the signal of an addition, well before this.
    static const uint32_t kIdleWaitMs = 10000;

    int32_t OnPoolCallback(CZrMessageT*, uint32_t, uint32_t& wait);
};

// Constructed when the module loads, destroyed when it unloads (in the reverse order).
CZrMutex poolLock;
CClosingDrain closingDrain;
std::shared_ptr<CZrThreadPool> poolOwner;

// At unload, ends a pool still finishing closing connections before anything it uses goes.
struct PoolAtUnload {
    ~PoolAtUnload() {
        std::shared_ptr<CZrThreadPool> pool;
        {
            CZrGuard guard(poolLock);
            CRTSPClient::workerPool = nullptr;
            pool.swap(poolOwner);
        }
    }
} poolAtUnload;

int32_t CClosingDrain::OnPoolCallback(CZrMessageT*, uint32_t, uint32_t& wait) {
    uint32_t due = 0;
    if (CZrSocketTCP::ServeClosing(&due)) {
        wait = due;
        return ZR_OK;
    }
    wait = kIdleWaitMs;
    std::shared_ptr<CZrThreadPool> ended;
    {
        CZrGuard guard(poolLock);
        if (CRTSPClient::runningClients <= 0 && CRTSPClient::workerPool != nullptr &&
            CRTSPClient::workerPool->IsWorkerThread()) {
            CRTSPClient::workerPool = nullptr;
            ended.swap(poolOwner);
        }
    }
    // Released outside the lock: the pool, deleted from its own worker, ends after this callback.
    return ZR_OK;
}

bool IsAcceptedScheme(const char* scheme) {
    static const char* const schemes[] = {"rtsp", "rtspu", "rtspm", "rtsph"};
    for (const char* s : schemes)
        if (strcasecmp(scheme, s) == 0) return true;
    return false;
}

}  // namespace

int32_t CRTSPClient::runningClients = 0;
CZrThreadPool* CRTSPClient::workerPool = nullptr;

CZrMutex& CRTSPClient::PoolLock() {
    return poolLock;
}

std::shared_ptr<CZrThreadPool>& PoolOwner() {
    return poolOwner;
}

std::shared_ptr<CZrThreadPool> NewWorkerPool() {
    std::shared_ptr<CZrThreadPool> pool(new CZrThreadPool(1, "RTSPSocket", 0, 24),
                                        &CZrThreadPool::Destroy);
    pool->Attach(&closingDrain, static_cast<ZrPoolCallback>(&CClosingDrain::OnPoolCallback));
    return pool;
}

void ReleasePool(std::shared_ptr<CZrThreadPool>& pool) {
    if (!pool) return;
    {
        CZrGuard guard(poolLock);
        if (CRTSPClient::workerPool == nullptr && CZrSocketTCP::HasClosing()) {
            poolOwner = pool;
            CRTSPClient::workerPool = pool.get();
        }
    }
    pool.reset();
}

// Entries 0 and 1 get the same function, entry 2 is the caller's, entry 3 the factory.
ZRRTSP_API int32_t ZRRTSPGetAPI(void** table) {
    if (table == nullptr) return ZR_EINVAL;
    table[0] = reinterpret_cast<void*>(&ZRRTSPInitialize);
    table[1] = reinterpret_cast<void*>(&ZRRTSPInvalidate);
    table[3] = reinterpret_cast<void*>(&ZRRTSPGetInterface);
    return ZR_OK;
}

// The module keeps no global state that needs setting up or tearing down: one body serves both
// names.
ZRRTSP_API int32_t ZRRTSPInitialize() {
    return ZR_OK;
}
ZRRTSP_API int32_t ZRRTSPInvalidate() __attribute__((alias("ZRRTSPInitialize")));

ZRRTSP_API IZrStream* ZRRTSPGetInterface(const char* name, const char* url) {
    if (CZrString::IsEmpty(name) || CZrString::IsEmpty(url)) return nullptr;
    CZrUrl parsed(url);
    // The scheme is compared without case here; Start compares it with case.
    const char* scheme = parsed.GetScheme();
    if (scheme != nullptr && !IsAcceptedScheme(scheme)) return nullptr;
    if (std::strcmp(name, "IZrStream") != 0) return nullptr;
    void* memory = ::operator new(sizeof(CRTSPClient), std::nothrow);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(CRTSPClient));
    return new (memory) CRTSPClient();
}
