// The module-wide worker pool: who owns it, the object that finishes the connections closed
// with bytes still to write, and the stops that an observer calls from inside a session's own
// callback.
#include "rtsp/rtsppool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "rtsp/rtspclient.h"
#include "support/zrsocket.h"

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

// The client whose pool callback runs on this thread, or null. Tells Stop and Release that they
// were called from an observer inside that callback, without reading another thread's state.
thread_local CRTSPClient* callbackClient = nullptr;

// A pool whose last client was stopped from inside its callback on this, the pool's own worker.
// It is destroyed when that callback has unwound, or taken over by a Start from the same callback.
thread_local std::shared_ptr<CZrThreadPool> retiringPool;

// Clients whose Stop was called from inside their own callback and complete it when it unwinds.
// Other threads that Start, Stop or Release such a client wait for that first. Never destroyed:
// a pool that ends itself from its own worker may still be leaving here while the process exits.
struct DeferredStops {
    std::mutex lock;
    std::condition_variable done;
    std::vector<const CRTSPClient*> clients;

    bool Has(const CRTSPClient* client) const {
        return std::find(clients.begin(), clients.end(), client) != clients.end();
    }
};

DeferredStops& Deferred() {
    static DeferredStops* deferred = new DeferredStops();
    return *deferred;
}

void WaitDeferred(const CRTSPClient* client) {
    DeferredStops& d = Deferred();
    std::unique_lock<std::mutex> lock(d.lock);
    d.done.wait(lock, [&] { return !d.Has(client); });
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

bool IsInOwnCallback(const CRTSPClient* client) {
    return callbackClient == client;
}

void WaitForDeferredStop(const CRTSPClient* client) {
    if (!IsInOwnCallback(client)) WaitDeferred(client);
}

void MarkDeferredStop(const CRTSPClient* client) {
    DeferredStops& d = Deferred();
    std::lock_guard<std::mutex> lock(d.lock);
    if (!d.Has(client)) d.clients.push_back(client);
}

// The key only: the client may already be deleted.
void FinishDeferredStop(const CRTSPClient* client) {
    DeferredStops& d = Deferred();
    {
        std::lock_guard<std::mutex> lock(d.lock);
        d.clients.erase(std::remove(d.clients.begin(), d.clients.end(), client), d.clients.end());
    }
    d.done.notify_all();
}

CallbackScope::CallbackScope(CRTSPClient* client) : client(client), outer(callbackClient) {
    callbackClient = client;
    client->inCallback = true;
}

CallbackScope::~CallbackScope() {
    client->inCallback = false;
    callbackClient = outer;
}

std::shared_ptr<CZrThreadPool>& RetiringPool() {
    return retiringPool;
}

CZrObject* PoolObject(CRTSPClient* client) {
    return static_cast<CZrObject*>(static_cast<CRTSPSocket*>(client));
}

ZrPoolCallback PoolCallback() {
    return static_cast<ZrPoolCallback>(&CRTSPSocket::OnPoolCallback);
}
