#include "support/zrthreadpool.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

const uint32_t CZrThreadPool::kDefaultWaitMs;

namespace {

// After an offered handle turned readable, the round waits this many times the cost of the last
// round (none below kMinGather, at most the rest of the wait), so that more arrivals gather into
// it: a worker serving many sessions then does not run a whole round per arrival, while one
// serving a few starts the round at once.
const int kGatherPerRoundCost = 4;
const std::chrono::microseconds kMinGather(100);

thread_local CZrThreadPool* runningPool = nullptr;  // the pool whose worker this thread is

}  // namespace

CZrThreadPool::CZrThreadPool(int32_t, const char* name, int32_t, uint32_t maxWaitMs)
    : maxWait(maxWaitMs ? maxWaitMs : kDefaultWaitMs),
      wakeEvent(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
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
        Wake();
    }
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();  // deleted from its own callback without Destroy: cannot join
        else
            worker.join();
    }
    if (wakeEvent >= 0) close(wakeEvent);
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

void CZrThreadPool::WakeOnReadable(int handle) {
    if (handle >= 0 && runningPool != nullptr)
        runningPool->wakeHandles.push_back(pollfd{handle, POLLIN, 0});
}

void CZrThreadPool::Wake() {
    if (wakeEvent < 0 || !sleepingOnHandles) return;
    uint64_t one = 1;
    ssize_t n = write(wakeEvent, &one, sizeof(one));
    (void)n;  // a full counter is already a wake-up
}

void CZrThreadPool::SleepOnHandles(uint32_t waitMs, std::chrono::steady_clock::duration roundCost) {
    using namespace std::chrono;
    const steady_clock::time_point deadline = steady_clock::now() + milliseconds(waitMs);
    wakeHandles.push_back(pollfd{wakeEvent, POLLIN, 0});
    int n = poll(wakeHandles.data(), nfds_t(wakeHandles.size()), int(waitMs));
    bool woken = n > 0 && wakeHandles.back().revents != 0;
    if (n > 0 && !woken) {
        steady_clock::duration gather = roundCost * kGatherPerRoundCost;
        gather = std::min(gather, deadline - steady_clock::now());
        if (gather >= kMinGather) {
            const nanoseconds ns = duration_cast<nanoseconds>(gather);
            timespec ts;
            ts.tv_sec = time_t(ns.count() / 1000000000);
            ts.tv_nsec = long(ns.count() % 1000000000);
            pollfd event{wakeEvent, POLLIN, 0};
            woken = ppoll(&event, 1, &ts, nullptr) > 0;
        }
    }
    if (woken) {
        uint64_t count;
        ssize_t r = read(wakeEvent, &count, sizeof(count));  // clears Attach's or stop's wake-up
        (void)r;
    }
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
        Wake();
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
    runningPool = this;
    std::unique_lock<std::mutex> guard(lock);
    while (!stopping) {
        const std::chrono::steady_clock::time_point roundStart = std::chrono::steady_clock::now();
        wakeHandles.clear();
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
        } else if (wakeHandles.empty() || wakeEvent < 0) {
            // Attach, Detach and stop wake the thread early.
            changed.wait_for(guard, std::chrono::milliseconds(roundWait));
        } else {
            const std::chrono::steady_clock::duration cost =
                std::chrono::steady_clock::now() - roundStart;
            sleepingOnHandles = true;
            guard.unlock();
            SleepOnHandles(roundWait, cost);
            guard.lock();
            sleepingOnHandles = false;
        }
    }
    bool deleteSelf = selfDelete;
    runningPool = nullptr;
    guard.unlock();
    if (deleteSelf) {
        worker.detach();
        delete this;
    }
}
