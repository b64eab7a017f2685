// CZrReactor: one thread's event loop. One epoll set holds every watched handle, a heap holds
// every armed timer, and an eventfd lets other threads end a wait. A handle is watched when it
// opens and unwatched when it closes (or its interest changes); nothing is named again per
// round, so a round costs what is ready or due, not what is registered.
//
//     reactor.Watch(fd, POLLIN, [this](uint32_t events) { OnReadable(events); });
//     uint64_t id = reactor.Arm([this] { OnDue(); }, CZrTime::GetTimeMS() + 500);
//     reactor.RunOnce(250);  // one epoll_wait, then due timers, then ready handlers
//
// Not thread-safe except Wake: every other call comes from the thread that runs the reactor.
#ifndef ZR_REACTOR_H
#define ZR_REACTOR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class CZrReactor {
public:
    using Handler = std::function<void(uint32_t events)>;  // poll(2) bits: POLLIN, POLLOUT...
    using TimerHandler = std::function<void()>;

    // The owner of each registration decides, through the gate, whether and how its handlers
    // run (the pool: not for a detached object, and with the object marked as running).
    class Gate {
    public:
        virtual bool Enter(uint64_t owner) = 0;
        virtual void Leave(uint64_t owner) = 0;

    protected:
        ~Gate() = default;
    };

    CZrReactor();
    ~CZrReactor();
    CZrReactor(const CZrReactor&) = delete;
    CZrReactor& operator=(const CZrReactor&) = delete;
    bool IsValid() const { return epoll >= 0 && wakeEvent >= 0; }

    // Watches fd for events (poll(2) bits; `flags` are kept beside them for the caller, e.g.
    // the pool's kNoGather). A handle already watched is taken over with the new handler.
    // Returns a token naming this registration (0 on failure).
    uint64_t Watch(int fd, uint32_t events, Handler handler, uint64_t owner = 0,
                   uint32_t flags = 0);
    bool Modify(int fd, uint32_t events, uint32_t flags);
    // Before the handle is closed. Nothing is reported for it any more, this round included.
    void Unwatch(int fd);
    // The registration a token names is still in place.
    bool IsWatching(uint64_t token) const;
    uint32_t EventsOf(int fd) const;

    // Calls handler once CZrTime::GetTimeMS() reaches dueMs. Returns its id (never 0).
    uint64_t Arm(TimerHandler handler, uint64_t dueMs, uint64_t owner = 0);
    // A timer not yet run is taken out; an id already run or disarmed is ignored.
    void Disarm(uint64_t id);
    // CZrTime::GetTimeMS() of the earliest timer, UINT64_MAX when none.
    uint64_t NextDueMs() const;

    // Forgets every registration of the owners that are gone (ids in ascending order). Their
    // handles are left to the thread that closes them; a report for one is ignored meanwhile.
    void DropOwners(const std::vector<uint64_t>& owners);

    // Any thread: ends the current or the next wait.
    void Wake();
    int WakeHandle() const { return wakeEvent; }

    // The two halves of RunOnce, for a caller that paces its rounds. Wait: one epoll_wait of
    // at most maxMs, whose reports replace those of the wait before; returns how many handles
    // are ready (a Wake counts none). AnyReadyWith: a ready handle carries one of these flags.
    int Wait(int maxMs);
    bool AnyReadyWith(uint32_t flags) const;
    // Runs the timers that are due, then the handlers of the handles the last wait reported;
    // returns how many ran. Timers armed meanwhile wait for the next round.
    size_t Dispatch(Gate* gate = nullptr);
    size_t RunOnce(int maxMs, Gate* gate = nullptr);
    // In a handler: when the wait of this round returned (CZrTime::MonotonicUs), the arrival
    // time of what the round reads; elsewhere the clock now. One clock read per round serves
    // every socket it reads.
    static uint64_t ArrivalUs();

private:
    struct FdSlot {
        // Apart from the slot, so that a handler that unwatches its own handle (or the table
        // growing) never moves or frees the function that runs.
        std::unique_ptr<Handler> handler;
        uint64_t owner = 0;
        uint32_t events = 0;
        uint32_t flags = 0;
        uint32_t generation = 0;  // changes with each registration and unregistration
        bool active = false;
    };
    struct TimerSlot {
        TimerHandler handler;
        uint64_t dueMs = 0;
        uint64_t owner = 0;
        uint32_t generation = 1;
        int32_t heapIndex = -1;  // -1: not in the heap
        bool armed = false;
    };
    struct Ready {
        int fd;
        uint32_t generation;
        uint32_t events;
    };
    void Retire(FdSlot& slot);
    void HeapUp(size_t i);
    void HeapDown(size_t i);
    void HeapRemove(size_t i);
    void FreeTimer(uint32_t index);

    int epoll = -1;
    int wakeEvent = -1;
    std::vector<FdSlot> fds;          // by handle number
    std::vector<TimerSlot> timers;    // by timer index
    std::vector<uint32_t> freeTimers;
    std::vector<uint32_t> heap;       // timer indices, earliest first
    std::vector<Ready> ready;         // what the last wait reported
    std::vector<struct epoll_event> reports;  // the wait's own buffer
    std::vector<uint64_t> due;        // timer ids due in this round
    std::vector<std::unique_ptr<Handler>> retired;  // unwatched while a handler ran
    bool dispatching = false;
};

// Several handles as one: an epoll set of its own, whose handle is readable while any handle in
// it is ready for its events. A step that waits on several sockets at once (the connect race)
// is watched through it like any one socket. Not thread-safe.
class CZrWaitSet {
public:
    CZrWaitSet() = default;
    ~CZrWaitSet() { Close(); }
    CZrWaitSet(const CZrWaitSet&) = delete;
    CZrWaitSet& operator=(const CZrWaitSet&) = delete;

    // Adds fd for events (poll(2) bits), making the set on first use. False when that failed.
    bool Add(int fd, uint32_t events);
    // Before fd is closed.
    void Remove(int fd);
    // The set's handle (readable while a member is ready), -1 before the first Add.
    int GetHandle() const { return handle; }
    // Closes the set (its members stay open).
    void Close();

private:
    int handle = -1;
};

#endif
