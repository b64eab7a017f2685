// Worker pool: its thread calls each attached object's callback when the object is due: when a
// handle it watches is ready, or when the wait (ms) its last callback left has passed (0: at
// the next round). Between rounds the thread sleeps in one epoll wait over every watched handle,
// until the first of them is ready or the earliest object is due; when rounds are costly, or
// a frame is half read, it gathers a little longer first.
#ifndef ZR_THREADPOOL_H
#define ZR_THREADPOOL_H

#include <poll.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ZrRtsp.h"

struct CZrMessageT;
typedef int32_t (CZrObject::*ZrPoolCallback)(CZrMessageT* message, uint32_t number, uint32_t& wait);

class CZrThreadPool : public CZrObject {
public:
    static const uint32_t kDefaultWaitMs = 24;

    CZrThreadPool(int32_t threads, const char* name, int32_t flags, uint32_t maxWaitMs);
    // Stops and joins the thread. Must not run on the pool's own thread: use Destroy.
    ~CZrThreadPool() override;
    // Deletes a pool from any thread, its own worker included (the worker then ends itself after
    // the callback it is running).
    static void Destroy(CZrThreadPool* pool);

    int32_t Attach(CZrObject* object, ZrPoolCallback callback);
    // Removes the object. Does not return while another thread is inside its callback. Called
    // from inside that very callback it returns at once; the callback is not called again.
    int32_t Detach(CZrObject* object, ZrPoolCallback callback);
    // True when the calling thread is this pool's worker.
    bool IsWorkerThread() const;

    // From inside a callback, on the pool whose worker runs it (elsewhere they do nothing):
    // the handles the object waits on, with the poll(2) events it waits for (POLLIN, POLLOUT).
    // A callback names all of them each time it runs; a handle it names no more is let go.
    static void Watch(int handle, short events);
    static void WakeOnReadable(int handle) { Watch(handle, POLLIN); }
    // With the events of Watch: readiness of this handle starts the round without gathering.
    // For datagram sockets, whose reads cost the same per datagram however many wait, so that
    // gathering would only let their queues grow.
    static const short kNoGather = 0x4000;
    // With the events of Watch: the owner holds a frame whose last packet is still to come and
    // follows within a moment. When the round leaves such a handle and nothing is ready at
    // once, the worker sleeps kFillUs before it waits on the handles again, so that the rest of
    // the frame is read in one round instead of one wake-up per packet. A fill wait that ends
    // with nothing ready (a sender that paces its packets) pauses the fill waits for a while.
    static const short kFilling = 0x0800;
    static const uint32_t kFillUs = 500;
    // Before a watched handle is closed: the pool lets it go at once, so that a new handle of
    // the same number is watched afresh.
    static void Unwatch(int handle);
    // The readiness of fds as poll(2) with a zero timeout gives it, taken from the pool's last
    // wait where the calling object watches the handle for those events; the others are polled
    // now. Returns the number of entries with events, or -1.
    static int PollReady(pollfd* fds, int count);

private:
    struct Entry {
        CZrObject* object;
        ZrPoolCallback callback;
        bool removed;
        uint64_t id;       // owner of its watches; an object attached again gets a new one
        uint64_t due;      // CZrTime::GetTimeMS() from which it is called again
        bool ready;        // a handle it watches was reported by the last wait
    };
    struct Watched {
        uint64_t owner;
        short events;
        short revents;  // reported by the last wait, until the owner's callback has run
    };
    void Run();
    // Sleeps until a watched handle is ready, the earliest entry is due, or Attach or stop
    // wakes it; marks the entries whose handles were reported.
    void WaitRound(std::unique_lock<std::mutex>& guard);
    bool AnyNoGather(const struct epoll_event* events, int n) const;
    // Sleeps us microseconds, less when Attach or stop wakes the worker (their wake-up is left
    // for the epoll wait that follows).
    void Linger(uint64_t us) const;
    // Brings the epoll set in line with what the entry's callback named.
    void ApplyWatches(uint64_t owner);
    void DropWatches(uint64_t owner);
    void Wake();

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> entries;
    CZrObject* current = nullptr;  // object whose callback runs now
    uint64_t currentId = 0;
    uint64_t nextId = 1;
    bool stopping = false;
    bool selfDelete = false;
    uint32_t maxWait;
    int epoll = -1;
    int wakeEvent = -1;  // eventfd in the epoll set: Attach and stop end a sleep early
    bool sleeping = false;
    uint64_t lastRoundUs = 0;  // what the last round's callbacks cost
    bool filling = false;      // a callback of the last round named a handle with kFilling
    uint32_t fillPause = 0;    // rounds left without the fill wait
    size_t lastRoundCalls = 0;
    std::unordered_map<uint64_t, size_t> indexOf;  // entry id -> index in entries
    // The worker's own (never touched by other threads):
    std::unordered_map<int, Watched> watched;
    std::unordered_map<uint64_t, std::vector<int>> ownerHandles;  // what each entry named last
    std::vector<pollfd> named;  // what the running callback names
    std::thread worker;
};

#endif
