#include "support/zrthreadpool.h"

#include <pthread.h>

#include <chrono>
#include <cstring>

const uint32_t CZrThreadPool::kDefaultWaitMs;

CZrThreadPool::CZrThreadPool(int32_t, const char* name, int32_t, uint32_t maxWaitMs)
    : maxWait(maxWaitMs ? maxWaitMs : kDefaultWaitMs) {
    // Run takes the lock first, so it sees `worker` assigned before any callback asks
    // IsWorkerThread.
    std::lock_guard<std::mutex> guard(lock);
    worker = std::thread(&CZrThreadPool::Run, this);
    if (name != nullptr && *name) {
        char shortName[16];
        strncpy(shortName, name, sizeof(shortName) - 1);
        shortName[sizeof(shortName) - 1] = 0;
        pthread_setname_np(worker.native_handle(), shortName);
    }
}

CZrThreadPool::~CZrThreadPool() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        changed.notify_all();
    }
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();  // deleted from its own callback without Destroy: cannot join
        else
            worker.join();
    }
}

void CZrThreadPool::Destroy(CZrThreadPool* pool) {
    if (pool == nullptr) return;
    if (!pool->IsWorkerThread()) {
        delete pool;
        return;
    }
    std::lock_guard<std::mutex> guard(pool->lock);
    pool->stopping = true;
    pool->selfDelete = true;
}

bool CZrThreadPool::IsWorkerThread() const {
    return worker.get_id() == std::this_thread::get_id();
}

int32_t CZrThreadPool::Attach(CZrObject* object, ZrPoolCallback callback) {
    if (object == nullptr || callback == nullptr) return ZR_EINVAL;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return ZR_ENOTREADY;
        for (const Entry& e : entries)
            if (!e.removed && e.object == object && e.callback == callback) return ZR_OK;
        entries.push_back(Entry{object, callback, false});
        // Notified under the lock: once it is released the worker may end and delete the pool.
        changed.notify_all();
    }
    return ZR_OK;
}

int32_t CZrThreadPool::Detach(CZrObject* object, ZrPoolCallback callback) {
    std::unique_lock<std::mutex> guard(lock);
    bool found = false;
    for (Entry& e : entries) {
        if (!e.removed && e.object == object && e.callback == callback) {
            e.removed = true;
            found = true;
        }
    }
    if (!found) return ZR_ENOTREADY;
    // From inside the callback itself: the entry is marked, the loop will not call it again.
    if (IsWorkerThread()) return ZR_OK;
    changed.notify_all();
    changed.wait(guard, [&] { return current != object; });
    return ZR_OK;
}

void CZrThreadPool::Run() {
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        uint32_t roundWait = maxWait;
        for (size_t i = 0; i < entries.size() && !stopping; ++i) {
            Entry e = entries[i];
            if (e.removed) continue;
            current = e.object;
            guard.unlock();
            uint32_t wait = maxWait;
            (e.object->*e.callback)(nullptr, 0, wait);
            guard.lock();
            current = nullptr;
            changed.notify_all();  // a Detach may wait for this callback to end
            if (wait < roundWait) roundWait = wait;
        }
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i)
            if (!entries[i].removed) entries[kept++] = entries[i];
        entries.resize(kept);
        if (stopping) break;
        if (roundWait == 0) {
            guard.unlock();
            std::this_thread::yield();
            guard.lock();
        } else {
            // Attach, Detach and stop wake the thread early.
            changed.wait_for(guard, std::chrono::milliseconds(roundWait));
        }
    }
    bool deleteSelf = selfDelete;
    guard.unlock();
    if (deleteSelf) {
        worker.detach();
        delete this;
    }
}
