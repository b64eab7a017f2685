#include "support/zrthreadpool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/zrtime.h"

const uint32_t CZrThreadPool::kDefaultWaitMs;
const uint32_t CZrThreadPool::kNoRecall;
const short CZrThreadPool::kNoGather;
const short CZrThreadPool::kFilling;
const uint32_t CZrThreadPool::kFillUs;
const int CZrThreadPool::kMaxReadableNow;

namespace {

// The longest sleep: a clock moved on by a test, or a wait that was asked before the clock
// moved, is looked at again after this.
const int kMaxSleepMs = 250;
// After a handle turned ready, the round waits this many times the cost of the last round
// (none below kMinGatherUs, at most kMaxGatherUs) before it starts, so that a worker serving
// many streams takes several arrivals per round instead of a round per arrival. A round that
// served one object only, or short rounds, start at once.
const uint64_t kGatherPerRoundCost = 4;
const uint64_t kMinGatherUs = 100;
const uint64_t kMaxGatherUs = 5000;
// Rounds without the fill wait after one that found nothing when it ended.
const uint32_t kFillPauseRounds = 32;

uint64_t NowUs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

thread_local CZrThreadPool* runningPool = nullptr;  // the pool whose worker this thread is

}  // namespace

// Lets the reactor run a registration's handler only for an object still attached, with the
// object marked as running and the pool's lock released meanwhile.
class CZrThreadPool::RoundGate : public CZrReactor::Gate {
public:
    RoundGate(CZrThreadPool& pool, std::unique_lock<std::mutex>& guard)
        : pool(pool), guard(guard) {}
    bool Enter(uint64_t owner) override {
        // Entries live until the round's end, where their registrations go with them.
        const Entry& e = *reinterpret_cast<const Entry*>(uintptr_t(owner));
        if (pool.stopping || e.removed) return false;
        pool.current = e.object;
        pool.currentCallback = e.callback;
        pool.currentId = owner;
        ++calls;
        guard.unlock();
        return true;
    }
    void Leave(uint64_t) override {
        guard.lock();
        pool.current = nullptr;
        pool.currentCallback = nullptr;
        pool.currentId = 0;
        pool.changed.notify_all();  // a Detach may wait for this call to end
    }
    size_t calls = 0;

private:
    CZrThreadPool& pool;
    std::unique_lock<std::mutex>& guard;
};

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
        reactor.Wake();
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

uint64_t CZrThreadPool::Watch(int handle, short events, CZrReactor::Handler handler) {
    CZrThreadPool* pool = runningPool;
    if (handle < 0 || pool == nullptr || pool->currentId == 0) return 0;
    // Kept apart from the events, so that a frame opening and closing changes no watch.
    if ((events & kFilling) != 0) pool->filling = true;
    const uint32_t wanted = uint32_t(events & ~(kFilling | kNoGather)) & 0xffffu;
    const uint32_t flags = uint32_t(events & kNoGather);
    if (!handler) {
        // The object's callback answers: watching the same handle again is free.
        if (size_t(handle) >= pool->callbackWatch.size())
            pool->callbackWatch.resize(size_t(handle) + 1, 0);
        uint64_t& token = pool->callbackWatch[size_t(handle)];
        if (pool->reactor.IsWatching(token) && pool->reactor.EventsOf(handle) == wanted) {
            pool->reactor.Modify(handle, wanted, flags);
            return token;
        }
        token = pool->reactor.Watch(
            handle, wanted, [pool](uint32_t) { pool->CallCurrent(); }, pool->currentId, flags);
        return token;
    }
    return pool->reactor.Watch(handle, wanted, std::move(handler), pool->currentId, flags);
}

uint64_t CZrThreadPool::Watch(int handle, short events) {
    return Watch(handle, events, CZrReactor::Handler());
}

bool CZrThreadPool::Modify(int handle, short events) {
    CZrThreadPool* pool = runningPool;
    if (handle < 0 || pool == nullptr) return false;
    if ((events & kFilling) != 0) pool->filling = true;
    return pool->reactor.Modify(handle, uint32_t(events & ~(kFilling | kNoGather)) & 0xffffu,
                                uint32_t(events & kNoGather));
}

void CZrThreadPool::Unwatch(int handle) {
    CZrThreadPool* pool = runningPool;
    if (handle < 0 || pool == nullptr) return;
    pool->reactor.Unwatch(handle);
}

bool CZrThreadPool::IsWatching(uint64_t token) {
    CZrThreadPool* pool = runningPool;
    return pool != nullptr && pool->reactor.IsWatching(token);
}

uint64_t CZrThreadPool::Arm(CZrReactor::TimerHandler handler, uint64_t dueMs) {
    CZrThreadPool* pool = runningPool;
    if (pool == nullptr || pool->currentId == 0) return 0;
    return pool->reactor.Arm(std::move(handler), dueMs, pool->currentId);
}

void CZrThreadPool::Disarm(uint64_t id) {
    CZrThreadPool* pool = runningPool;
    if (pool != nullptr) pool->reactor.Disarm(id);
}

void CZrThreadPool::NoteFilling() {
    CZrThreadPool* pool = runningPool;
    if (pool != nullptr) pool->filling = true;
}

int CZrThreadPool::PollReady(pollfd* fds, int count) {
    return poll(fds, nfds_t(count), 0);
}

int CZrThreadPool::ReadableNow(const int* handles, int count, uint32_t& ready) {
    ready = 0;
    if (count <= 0) return 0;
    if (count > kMaxReadableNow) count = kMaxReadableNow;
    pollfd fds[kMaxReadableNow];
    for (int i = 0; i < count; ++i)
        fds[i] = {handles[i], POLLIN, 0};
    const int n = PollReady(fds, count);
    if (n <= 0) return n;
    int found = 0;
    for (int i = 0; i < count; ++i) {
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0) continue;
        ready |= 1u << i;
        ++found;
    }
    return found;
}

void CZrThreadPool::CallCurrent() {
    CZrObject* object = current;
    const ZrPoolCallback callback = currentCallback;
    const uint64_t id = currentId;
    if (object == nullptr || callback == nullptr) return;
    uint32_t wait = maxWait;
    (object->*callback)(nullptr, 0, wait);
    // The object may be detached, even deleted, by now: only its id is used from here on (its
    // timers go with it when the round ends).
    auto it = recallOf.find(id);
    if (it != recallOf.end()) reactor.Disarm(it->second);
    if (wait == kNoRecall) {
        if (it != recallOf.end()) recallOf.erase(it);
        return;
    }
    const uint64_t next = reactor.Arm([this] { CallCurrent(); }, CZrTime::GetTimeMS() + wait, id);
    if (it != recallOf.end())
        it->second = next;
    else
        recallOf.emplace(id, next);
}

void CZrThreadPool::Wake() {
    if (!sleeping) return;
    reactor.Wake();
}

void CZrThreadPool::Linger(uint64_t us) const {
    pollfd wake{reactor.WakeHandle(), POLLIN, 0};
    timespec ts{time_t(us / 1000000), long(us % 1000000 * 1000)};
    ppoll(&wake, 1, &ts, nullptr);
}

void CZrThreadPool::WaitRound(std::unique_lock<std::mutex>& guard) {
    const uint64_t now = CZrTime::GetTimeMS();
    uint64_t sleep = kMaxSleepMs;
    const uint64_t next = reactor.NextDueMs();
    if (pendingStarts || next <= now)
        sleep = 0;
    else
        sleep = std::min<uint64_t>(sleep, next - now);
    if (!reactor.IsValid()) {
        changed.wait_for(guard, std::chrono::milliseconds(sleep));
        return;
    }
    int n = 0;
    sleeping = true;
    guard.unlock();
    bool polled = false;
    if (fillPause > 0) --fillPause;
    if (filling && sleep > 0 && fillPause == 0) {
        // The rest of a frame is on its way: what is already there is taken at once;
        // otherwise the worker lets the frame's packets queue up before it waits again.
        n = reactor.Wait(0);
        polled = n != 0;
        if (!polled) {
            Linger(std::min<uint64_t>(kFillUs, sleep * 1000));
            n = reactor.Wait(0);
            polled = n != 0;
            // Nothing came: this sender spreads its packets wider than the fill wait, which
            // would only add a wake-up per packet. Rounds wait plainly for a while.
            if (!polled) fillPause = kFillPauseRounds;
        }
    }
    if (!polled) n = reactor.Wait(int(sleep));
    const uint64_t gather = std::min(lastRoundUs * kGatherPerRoundCost, kMaxGatherUs);
    if (n > 0 && sleep > 0 && lastRoundCalls > 1 && gather >= kMinGatherUs &&
        !reactor.AnyReadyWith(uint32_t(kNoGather))) {
        // The reports are taken anew after the gathering.
        Linger(gather);
        reactor.Wait(0);
    }
    guard.lock();
    sleeping = false;
}

int32_t CZrThreadPool::Attach(CZrObject* object, ZrPoolCallback callback) {
    if (object == nullptr || callback == nullptr) return ZR_EINVAL;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return ZR_ENOTREADY;
        for (const Entry* e : entries)
            if (!e->removed && e->object == object && e->callback == callback) return ZR_OK;
        entries.push_back(new Entry{object, callback, false, false});
        pendingStarts = true;
        // Notified under the lock: once it is released the worker may end and delete the pool.
        changed.notify_all();
        Wake();
    }
    return ZR_OK;
}

int32_t CZrThreadPool::Detach(CZrObject* object, ZrPoolCallback callback) {
    std::unique_lock<std::mutex> guard(lock);
    bool found = false;
    for (Entry* e : entries) {
        if (!e->removed && e->object == object && e->callback == callback) {
            e->removed = true;
            found = true;
            pendingRemovals = true;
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
        WaitRound(guard);
        if (stopping) break;
        // Objects attached since the last round are called in this one.
        if (pendingStarts) {
            pendingStarts = false;
            for (Entry* e : entries) {
                if (e->removed || e->started) continue;
                e->started = true;
                recallOf[e->Id()] = reactor.Arm([this] { CallCurrent(); }, 0, e->Id());
            }
        }
        const uint64_t roundStart = NowUs();
        filling = false;
        RoundGate gate(*this, guard);
        reactor.Dispatch(&gate);
        lastRoundUs = NowUs() - roundStart;
        lastRoundCalls = gate.calls;
        // Detached objects: their registrations go. Their handles are closed by the thread that
        // detached them, and by then the numbers may belong to others: only what still names
        // the detached owner is taken out.
        if (!pendingRemovals) continue;
        pendingRemovals = false;
        removedIds.clear();
        for (const Entry* e : entries)
            if (e->removed) removedIds.push_back(e->Id());
        if (removedIds.empty()) continue;
        std::sort(removedIds.begin(), removedIds.end());
        reactor.DropOwners(removedIds);
        for (uint64_t id : removedIds)
            recallOf.erase(id);
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i]->removed) {
                delete entries[i];
                continue;
            }
            entries[kept++] = entries[i];
        }
        entries.resize(kept);
    }
    for (Entry* e : entries)
        delete e;
    entries.clear();
    bool deleteSelf = selfDelete;
    runningPool = nullptr;
    guard.unlock();
    if (deleteSelf) {
        worker.detach();
        delete this;
    }
}
