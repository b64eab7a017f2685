#include "support/zrreactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/zrtime.h"

namespace {

// Readiness reports taken per wait; more stay reported for the next one. A round serves every
// session ready when it began (each reads a bounded amount), so that on a worker of a thousand
// sessions none is left over to wait out the next round's gathering too.
const int kMaxEvents = 1024;

// A token and a timer id carry the slot in the low half and its generation in the high half.
uint64_t MakeId(uint32_t index, uint32_t generation) {
    return (uint64_t(generation) << 32) | index;
}

}  // namespace

CZrReactor::CZrReactor()
    : epoll(epoll_create1(EPOLL_CLOEXEC)), wakeEvent(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (epoll >= 0 && wakeEvent >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = ~uint64_t(0);
        epoll_ctl(epoll, EPOLL_CTL_ADD, wakeEvent, &event);
    }
    ready.reserve(kMaxEvents);
    reports.resize(kMaxEvents);
}

CZrReactor::~CZrReactor() {
    if (wakeEvent >= 0) close(wakeEvent);
    if (epoll >= 0) close(epoll);
}

void CZrReactor::Retire(FdSlot& slot) {
    if (slot.handler && dispatching) retired.push_back(std::move(slot.handler));
    slot.handler.reset();
}

uint64_t CZrReactor::Watch(int fd, uint32_t events, Handler handler, uint64_t owner,
                           uint32_t flags) {
    if (fd < 0 || epoll < 0 || !handler) return 0;
    if (size_t(fd) >= fds.size()) fds.resize(size_t(fd) + 1);
    FdSlot& slot = fds[size_t(fd)];
    epoll_event event{};
    event.events = events;
    event.data.u64 = MakeId(uint32_t(fd), slot.generation + 1);
    // A handle of the same number may still be in the set from an owner that closed it without
    // Unwatch; the kernel dropped that one, so ADD is the fallback of MOD and the other way.
    const int first = slot.active ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    const int second = slot.active ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (epoll_ctl(epoll, first, fd, &event) != 0 && epoll_ctl(epoll, second, fd, &event) != 0)
        return 0;
    Retire(slot);
    slot.handler.reset(new Handler(std::move(handler)));
    slot.owner = owner;
    slot.events = events;
    slot.flags = flags;
    slot.generation += 1;
    slot.active = true;
    return MakeId(uint32_t(fd), slot.generation);
}

bool CZrReactor::Modify(int fd, uint32_t events, uint32_t flags) {
    if (fd < 0 || size_t(fd) >= fds.size() || !fds[size_t(fd)].active) return false;
    FdSlot& slot = fds[size_t(fd)];
    if (slot.events != events) {
        epoll_event event{};
        event.events = events;
        event.data.u64 = MakeId(uint32_t(fd), slot.generation);
        if (epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) != 0) return false;
        slot.events = events;
    }
    slot.flags = flags;
    return true;
}

void CZrReactor::Unwatch(int fd) {
    if (fd < 0 || size_t(fd) >= fds.size() || !fds[size_t(fd)].active) return;
    FdSlot& slot = fds[size_t(fd)];
    epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
    Retire(slot);
    slot.active = false;
    slot.owner = 0;
    slot.events = 0;
    slot.generation += 1;  // a report of this round for it is stale now
}

bool CZrReactor::IsWatching(uint64_t token) const {
    const size_t fd = size_t(token & 0xffffffffu);
    return token != 0 && fd < fds.size() && fds[fd].active &&
           fds[fd].generation == uint32_t(token >> 32);
}

uint32_t CZrReactor::EventsOf(int fd) const {
    if (fd < 0 || size_t(fd) >= fds.size() || !fds[size_t(fd)].active) return 0;
    return fds[size_t(fd)].events;
}

uint64_t CZrReactor::Arm(TimerHandler handler, uint64_t dueMs, uint64_t owner) {
    uint32_t index;
    if (!freeTimers.empty()) {
        index = freeTimers.back();
        freeTimers.pop_back();
    } else {
        index = uint32_t(timers.size());
        timers.emplace_back();
    }
    TimerSlot& t = timers[index];
    t.handler = std::move(handler);
    t.dueMs = dueMs;
    t.owner = owner;
    t.armed = true;
    t.heapIndex = int32_t(heap.size());
    heap.push_back(index);
    HeapUp(heap.size() - 1);
    return MakeId(index, t.generation);
}

void CZrReactor::Disarm(uint64_t id) {
    const uint32_t index = uint32_t(id & 0xffffffffu);
    if (id == 0 || index >= timers.size()) return;
    TimerSlot& t = timers[index];
    if (!t.armed || t.generation != uint32_t(id >> 32)) return;
    if (t.heapIndex >= 0) HeapRemove(size_t(t.heapIndex));
    FreeTimer(index);
}

void CZrReactor::FreeTimer(uint32_t index) {
    TimerSlot& t = timers[index];
    t.handler = nullptr;
    t.armed = false;
    t.heapIndex = -1;
    t.owner = 0;
    t.generation += 1;
    if (t.generation == 0) t.generation = 1;  // ids are never 0
    freeTimers.push_back(index);
}

uint64_t CZrReactor::NextDueMs() const {
    return heap.empty() ? UINT64_MAX : timers[heap[0]].dueMs;
}

void CZrReactor::HeapUp(size_t i) {
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (timers[heap[parent]].dueMs <= timers[heap[i]].dueMs) break;
        std::swap(heap[parent], heap[i]);
        timers[heap[parent]].heapIndex = int32_t(parent);
        timers[heap[i]].heapIndex = int32_t(i);
        i = parent;
    }
}

void CZrReactor::HeapDown(size_t i) {
    for (;;) {
        const size_t left = 2 * i + 1, right = left + 1;
        size_t least = i;
        if (left < heap.size() && timers[heap[left]].dueMs < timers[heap[least]].dueMs)
            least = left;
        if (right < heap.size() && timers[heap[right]].dueMs < timers[heap[least]].dueMs)
            least = right;
        if (least == i) return;
        std::swap(heap[least], heap[i]);
        timers[heap[least]].heapIndex = int32_t(least);
        timers[heap[i]].heapIndex = int32_t(i);
        i = least;
    }
}

void CZrReactor::HeapRemove(size_t i) {
    timers[heap[i]].heapIndex = -1;
    const size_t last = heap.size() - 1;
    if (i != last) {
        heap[i] = heap[last];
        timers[heap[i]].heapIndex = int32_t(i);
    }
    heap.pop_back();
    if (i < heap.size()) {
        HeapDown(i);
        HeapUp(i);
    }
}

void CZrReactor::DropOwners(const std::vector<uint64_t>& owners) {
    if (owners.empty()) return;
    auto gone = [&owners](uint64_t owner) {
        return owner != 0 && std::binary_search(owners.begin(), owners.end(), owner);
    };
    // Their handles are only forgotten: the thread that let an owner go closes them (which
    // takes them out of the set), and may be doing so now.
    for (size_t fd = 0; fd < fds.size(); ++fd) {
        FdSlot& slot = fds[fd];
        if (!slot.active || !gone(slot.owner)) continue;
        Retire(slot);
        slot.active = false;
        slot.owner = 0;
        slot.events = 0;
        slot.generation += 1;
    }
    for (uint32_t i = 0; i < timers.size(); ++i) {
        TimerSlot& t = timers[i];
        if (!t.armed || !gone(t.owner)) continue;
        if (t.heapIndex >= 0) HeapRemove(size_t(t.heapIndex));
        FreeTimer(i);
    }
}

void CZrReactor::Wake() {
    if (wakeEvent < 0) return;
    uint64_t one = 1;
    ssize_t n = write(wakeEvent, &one, sizeof(one));
    (void)n;  // a full counter is already a wake-up
}

int CZrReactor::Wait(int maxMs) {
    ready.clear();
    if (epoll < 0) return 0;
    epoll_event* events = reports.data();
    int n = epoll_wait(epoll, events, kMaxEvents, std::max(maxMs, 0));
    for (int i = 0; i < n; ++i) {
        const uint64_t data = events[i].data.u64;
        if (data == ~uint64_t(0)) {
            uint64_t count;
            ssize_t r = read(wakeEvent, &count, sizeof(count));
            (void)r;
            continue;
        }
        ready.push_back(Ready{int(data & 0xffffffffu), uint32_t(data >> 32), events[i].events});
    }
    return int(ready.size());
}

bool CZrReactor::AnyReadyWith(uint32_t flags) const {
    for (const Ready& r : ready) {
        const FdSlot& slot = fds[size_t(r.fd)];
        if (slot.active && slot.generation == r.generation && (slot.flags & flags) != 0)
            return true;
    }
    return false;
}

namespace {

thread_local uint64_t roundUs = 0;  // while this thread runs a round's handlers

}  // namespace

uint64_t CZrReactor::ArrivalUs() {
    return roundUs != 0 ? roundUs : CZrTime::MonotonicUs();
}

size_t CZrReactor::Dispatch(Gate* gate) {
    size_t calls = 0;
    dispatching = true;
    roundUs = CZrTime::MonotonicUs();
    // The due timers are taken out first: one armed by a handler of this round, due at once,
    // runs in the next.
    due.clear();
    const uint64_t now = CZrTime::GetTimeMS();
    while (!heap.empty() && timers[heap[0]].dueMs <= now) {
        const uint32_t index = heap[0];
        HeapRemove(0);
        due.push_back(MakeId(index, timers[index].generation));
    }
    for (uint64_t id : due) {
        const uint32_t index = uint32_t(id & 0xffffffffu);
        TimerSlot& t = timers[index];
        // Disarmed by a handler that ran before it in this round.
        if (!t.armed || t.generation != uint32_t(id >> 32)) continue;
        TimerHandler handler = std::move(t.handler);
        const uint64_t owner = t.owner;
        FreeTimer(index);
        if (gate != nullptr && owner != 0 && !gate->Enter(owner)) continue;
        ++calls;
        handler();
        if (gate != nullptr && owner != 0) gate->Leave(owner);
    }
    for (size_t i = 0; i < ready.size(); ++i) {
        const Ready r = ready[i];
        FdSlot& slot = fds[size_t(r.fd)];
        // Unwatched, or watched afresh, by a handler that ran before it in this round.
        if (!slot.active || slot.generation != r.generation) continue;
        const uint64_t owner = slot.owner;
        Handler* handler = slot.handler.get();
        if (gate != nullptr && owner != 0 && !gate->Enter(owner)) continue;
        ++calls;
        (*handler)(r.events);
        if (gate != nullptr && owner != 0) gate->Leave(owner);
        retired.clear();
    }
    ready.clear();
    retired.clear();
    dispatching = false;
    roundUs = 0;
    return calls;
}

size_t CZrReactor::RunOnce(int maxMs, Gate* gate) {
    const uint64_t next = NextDueMs();
    if (next != UINT64_MAX) {
        const uint64_t now = CZrTime::GetTimeMS();
        maxMs = next <= now ? 0 : int(std::min<uint64_t>(uint64_t(std::max(maxMs, 0)), next - now));
    }
    Wait(maxMs);
    return Dispatch(gate);
}

bool CZrWaitSet::Add(int fd, uint32_t events) {
    if (fd < 0) return false;
    if (handle < 0) handle = epoll_create1(EPOLL_CLOEXEC);
    if (handle < 0) return false;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    return epoll_ctl(handle, EPOLL_CTL_ADD, fd, &event) == 0;
}

void CZrWaitSet::Remove(int fd) {
    if (handle >= 0 && fd >= 0) epoll_ctl(handle, EPOLL_CTL_DEL, fd, nullptr);
}

void CZrWaitSet::Close() {
    if (handle >= 0) close(handle);
    handle = -1;
}
