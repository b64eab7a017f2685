// The module-wide worker pool shared by every session, its ownership, and the stops that an
// observer calls from inside a session's own callback.
//
// CRTSPClient::workerPool is the pool that Start attaches to; PoolOwner holds the reference that
// keeps it alive. A Stop takes its own copy of the reference under the pool lock and drops it after
// Detach, outside the lock, so the last of the stops that are still detaching destroys the pool,
// never one that another thread is about to use. Guarded by CRTSPClient::PoolLock().
#ifndef RTSP_POOL_H
#define RTSP_POOL_H

#include <memory>

#include "support/zrthreadpool.h"

std::shared_ptr<CZrThreadPool>& PoolOwner();

// A new module-wide pool, with the object that finishes the connections closed with bytes still
// to write (a TEARDOWN the socket could not take at once) attached.
std::shared_ptr<CZrThreadPool> NewWorkerPool();

// Lets go of a reference to the pool after its clients' OnStop. When no stream runs and some
// connection is still closing, the pool stays the module's for it: a Start reuses it, and it
// ends itself on its worker once they are done. Takes the pool lock.
void ReleasePool(std::shared_ptr<CZrThreadPool>& pool);

class CRTSPClient;

// True on the worker thread while it runs this client's callback, so also inside the observers
// that the callback's events reach. Safe from any thread.
bool IsInOwnCallback(const CRTSPClient* client);

// Waits, unless called from the client's own callback, until a Stop that an observer called
// inside that callback has completed on the worker.
void WaitForDeferredStop(const CRTSPClient* client);

// Marks, on this thread, that the client's worker visit runs (IsInOwnCallback answers for it)
// until the scope ends.
class CallbackScope {
public:
    explicit CallbackScope(CRTSPClient* client);
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    CRTSPClient* client;
    CRTSPClient* outer;
};

// A Stop from inside the client's own callback: other threads' Start, Stop and Release wait
// until FinishDeferredStop, which the visit calls once it has completed the stop (the key only:
// the client may be deleted by then).
void MarkDeferredStop(const CRTSPClient* client);
void FinishDeferredStop(const CRTSPClient* client);

// A pool whose last client was stopped from inside its callback on this, the pool's own worker.
// It is destroyed when that callback has unwound, or taken over by a Start from the same
// callback.
std::shared_ptr<CZrThreadPool>& RetiringPool();

// What the pool calls for a client: its CRTSPSocket part, whose virtual callback reaches the
// client's override.
CZrObject* PoolObject(CRTSPClient* client);
ZrPoolCallback PoolCallback();

#endif
