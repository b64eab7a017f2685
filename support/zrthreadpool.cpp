#include "support/zrthreadpool.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "support/zrtime.h"

const uint32_t CZrThreadPool::kDefaultWaitMs;
const short CZrThreadPool::kNoGather;
const short CZrThreadPool::kFilling;
const uint32_t CZrThreadPool::kFillUs;

namespace {

// The longest sleep: a clock moved on by a test, or a wait that was asked before the clock
// moved, is looked at again after this.
const int kMaxSleepMs = 250;
// Readiness reports taken per wait; more stay reported for the next one.
const int kMaxEvents = 256;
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

CZrThreadPool::CZrThreadPool(int32_t, const char* name, int32_t, uint32_t maxWaitMs)
    : maxWait(maxWaitMs ? maxWaitMs : kDefaultWaitMs),
      epoll(epoll_create1(EPOLL_CLOEXEC)),
      wakeEvent(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (epoll >= 0 && wakeEvent >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wakeEvent;
        epoll_ctl(epoll, EPOLL_CTL_ADD, wakeEvent, &event);
    }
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
    if (epoll >= 0) close(epoll);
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

void CZrThreadPool::Watch(int handle, short events) {
    CZrThreadPool* pool = runningPool;
    if (handle < 0 || pool == nullptr || pool->currentId == 0) return;
    // Kept apart from the events, so that a frame opening and closing changes no watch.
    if ((events & kFilling) != 0) pool->filling = true;
    pool->named.push_back(pollfd{handle, short(events & ~kFilling), 0});
}

void CZrThreadPool::Unwatch(int handle) {
    CZrThreadPool* pool = runningPool;
    if (handle < 0 || pool == nullptr || pool->watched.erase(handle) == 0) return;
    epoll_ctl(pool->epoll, EPOLL_CTL_DEL, handle, nullptr);
}

int CZrThreadPool::PollReady(pollfd* fds, int count) {
    CZrThreadPool* pool = runningPool;
    const uint64_t owner = pool != nullptr ? pool->currentId : 0;
    pollfd rest[8];
    int from[8];
    int left = 0, ready = 0;
    for (int i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (owner != 0) {
            auto it = pool->watched.find(fds[i].fd);
            if (it != pool->watched.end() && it->second.owner == owner &&
                (it->second.events & fds[i].events) == fds[i].events) {
                fds[i].revents =
                    short(it->second.revents & (fds[i].events | POLLERR | POLLHUP | POLLNVAL));
                ready += fds[i].revents != 0;
                continue;
            }
        }
        // Not watched yet (opened in this pass) or watched for less: asked now.
        if (left == int(sizeof(rest) / sizeof(rest[0]))) return poll(fds, nfds_t(count), 0);
        rest[left] = fds[i];
        from[left++] = i;
    }
    if (left == 0) return ready;
    int n = poll(rest, nfds_t(left), 0);
    if (n < 0) return -1;
    for (int j = 0; j < left; ++j)
        fds[from[j]].revents = rest[j].revents;
    return ready + n;
}

void CZrThreadPool::ApplyWatches(uint64_t owner) {
    if (epoll < 0) return;
    std::vector<int>& mine = ownerHandles[owner];
    for (const pollfd& p : named) {
        auto it = watched.find(p.fd);
        if (it != watched.end() && it->second.owner == owner && it->second.events == p.events) {
            it->second.revents = 0;
            continue;
        }
        epoll_event event{};
        event.events = uint32_t(p.events & ~kNoGather);
        event.data.fd = p.fd;
        // A handle of the same number may still be in the set for another owner whose handle
        // was closed without Unwatch; the kernel dropped that one, so ADD is the fallback.
        bool known = it != watched.end();
        if (epoll_ctl(epoll, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, p.fd, &event) != 0 &&
            epoll_ctl(epoll, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, p.fd, &event) != 0)
            continue;
        watched[p.fd] = Watched{owner, p.events, 0};
    }
    // Handles the callback named before and not now.
    for (int fd : mine) {
        bool still = std::any_of(named.begin(), named.end(),
                                 [fd](const pollfd& p) { return p.fd == fd; });
        auto it = watched.find(fd);
        if (!still && it != watched.end() && it->second.owner == owner) {
            watched.erase(it);
            epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        }
    }
    mine.clear();
    for (const pollfd& p : named)
        mine.push_back(p.fd);
    if (mine.empty()) ownerHandles.erase(owner);
}

// The entry was detached. Its handles are only forgotten: the thread that detached it closes
// them (which takes them out of the set), and by then their numbers may belong to others.
void CZrThreadPool::DropWatches(uint64_t owner) {
    auto list = ownerHandles.find(owner);
    if (list == ownerHandles.end()) return;
    for (int fd : list->second) {
        auto it = watched.find(fd);
        if (it != watched.end() && it->second.owner == owner) watched.erase(it);
    }
    ownerHandles.erase(list);
}

void CZrThreadPool::Wake() {
    if (wakeEvent < 0 || !sleeping) return;
    uint64_t one = 1;
    ssize_t n = write(wakeEvent, &one, sizeof(one));
    (void)n;  // a full counter is already a wake-up
}

bool CZrThreadPool::AnyNoGather(const epoll_event* events, int n) const {
    for (int i = 0; i < n; ++i) {
        auto it = watched.find(events[i].data.fd);
        if (it != watched.end() && (it->second.events & kNoGather) != 0) return true;
    }
    return false;
}

void CZrThreadPool::Linger(uint64_t us) const {
    pollfd wake{wakeEvent, POLLIN, 0};
    timespec ts{time_t(us / 1000000), long(us % 1000000 * 1000)};
    ppoll(&wake, 1, &ts, nullptr);
}

void CZrThreadPool::WaitRound(std::unique_lock<std::mutex>& guard) {
    const uint64_t now = CZrTime::GetTimeMS();
    uint64_t sleep = kMaxSleepMs;
    for (const Entry& e : entries) {
        if (e.removed) continue;
        if (e.ready || e.due <= now) {
            sleep = 0;
            break;
        }
        sleep = std::min<uint64_t>(sleep, e.due - now);
    }
    epoll_event events[kMaxEvents];
    int n = 0;
    if (epoll >= 0) {
        sleeping = true;
        guard.unlock();
        bool polled = false;
        if (fillPause > 0) --fillPause;
        if (filling && sleep > 0 && fillPause == 0) {
            // The rest of a frame is on its way: what is already there is taken at once;
            // otherwise the worker lets the frame's packets queue up before it waits again.
            n = epoll_wait(epoll, events, kMaxEvents, 0);
            polled = n != 0;
            if (!polled) {
                Linger(std::min<uint64_t>(kFillUs, sleep * 1000));
                n = epoll_wait(epoll, events, kMaxEvents, 0);
                polled = n != 0;
                // Nothing came: this sender spreads its packets wider than the fill wait, which
                // would only add a wake-up per packet. Rounds wait plainly for a while.
                if (!polled) fillPause = kFillPauseRounds;
            }
        }
        if (!polled) n = epoll_wait(epoll, events, kMaxEvents, int(sleep));
        const uint64_t gather = std::min(lastRoundUs * kGatherPerRoundCost, kMaxGatherUs);
        if (n > 0 && sleep > 0 && lastRoundCalls > 1 && gather >= kMinGatherUs &&
            !AnyNoGather(events, n)) {
            // The reports are taken anew after the gathering.
            Linger(gather);
            n = epoll_wait(epoll, events, kMaxEvents, 0);
        }
        guard.lock();
        sleeping = false;
    } else {
        changed.wait_for(guard, std::chrono::milliseconds(sleep));
    }
    for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakeEvent) {
            uint64_t count;
            ssize_t r = read(wakeEvent, &count, sizeof(count));  // Attach's or stop's wake-up
            (void)r;
            continue;
        }
        auto it = watched.find(fd);
        auto index = it != watched.end() ? indexOf.find(it->second.owner) : indexOf.end();
        // A handle of a detached entry, reported before its thread closed it.
        if (index == indexOf.end()) continue;
        it->second.revents = short(events[i].events);
        entries[index->second].ready = true;
    }
}

int32_t CZrThreadPool::Attach(CZrObject* object, ZrPoolCallback callback) {
    if (object == nullptr || callback == nullptr) return ZR_EINVAL;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return ZR_ENOTREADY;
        for (const Entry& e : entries)
            if (!e.removed && e.object == object && e.callback == callback) return ZR_OK;
        const uint64_t id = nextId++;
        indexOf[id] = entries.size();
        entries.push_back(Entry{object, callback, false, id, 0, false});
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
        WaitRound(guard);
        const uint64_t roundStart = NowUs();
        size_t calls = 0;
        filling = false;
        const uint64_t now = CZrTime::GetTimeMS();
        bool anyRemoved = false;
        for (size_t i = 0; i < entries.size() && !stopping; ++i) {
            // A copy: Attach may grow the vector while the callback runs.
            Entry e = entries[i];
            anyRemoved = anyRemoved || e.removed;
            if (e.removed || (!e.ready && now < e.due)) continue;
            current = e.object;
            currentId = e.id;
            ++calls;
            guard.unlock();
            named.clear();
            uint32_t wait = maxWait;
            (e.object->*e.callback)(nullptr, 0, wait);
            ApplyWatches(e.id);
            guard.lock();
            current = nullptr;
            currentId = 0;
            changed.notify_all();  // a Detach may wait for this callback to end
            entries[i].ready = false;
            entries[i].due = CZrTime::GetTimeMS() + wait;
            anyRemoved = anyRemoved || entries[i].removed;
        }
        lastRoundUs = NowUs() - roundStart;
        lastRoundCalls = calls;
        if (!anyRemoved) continue;
        size_t kept = 0;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i].removed) {
                indexOf.erase(entries[i].id);
                DropWatches(entries[i].id);
                continue;
            }
            entries[kept] = entries[i];
            indexOf[entries[kept].id] = kept;
            ++kept;
        }
        entries.resize(kept);
    }
    bool deleteSelf = selfDelete;
    runningPool = nullptr;
    guard.unlock();
    if (deleteSelf) {
        worker.detach();
        delete this;
    }
}
