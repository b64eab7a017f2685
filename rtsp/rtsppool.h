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

#endif
