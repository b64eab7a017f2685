// Worker pool: one thread running a CZrReactor for the objects attached to it. An attached
// object's callback is called once at the next round, then again after the wait (ms) it left,
// or when a handle it watches without a handler of its own is ready. Objects may also register
// handlers (function objects) for their handles and timers; those run on the worker too, with
// the object counted as inside its callback (Detach waits for them, and none runs after it).
// Between rounds the thread sleeps in one epoll wait until a handle is ready or the earliest
// timer is due; when rounds are costly, or a frame is half read, it gathers a little longer
// first.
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
#include "support/zrreactor.h"

struct CZrMessageT;
typedef int32_t (CZrObject::*ZrPoolCallback)(CZrMessageT* message, uint32_t number, uint32_t& wait);

class CZrThreadPool : public CZrObject {
public:
    static const uint32_t kDefaultWaitMs = 24;
    // A wait a callback leaves to be called again only for its handles (and its own timers).
    static const uint32_t kNoRecall = UINT32_MAX;

    CZrThreadPool(int32_t threads, const char* name, int32_t flags, uint32_t maxWaitMs);
    // Stops and joins the thread. Must not run on the pool's own thread: use Destroy.
    ~CZrThreadPool() override;
    // Deletes a pool from any thread, its own worker included (the worker then ends itself after
    // the callback it is running).
    static void Destroy(CZrThreadPool* pool);

    int32_t Attach(CZrObject* object, ZrPoolCallback callback);
    // Removes the object and forgets its handles and timers. Does not return while another
    // thread is inside its callback or one of its handlers. Called from inside them it returns
    // at once; nothing of the object is called again.
    int32_t Detach(CZrObject* object, ZrPoolCallback callback);
    // True when the calling thread is this pool's worker.
    bool IsWorkerThread() const;

    // From inside a callback or handler, on the pool whose worker runs it (elsewhere they do
    // nothing and return 0 or false). Registrations belong to the running object and last until
    // undone, the handle closes (CZrSocket::CloseHandle unwatches) or the object is detached.
    //
    // Watches a handle for poll(2) events (POLLIN, POLLOUT, with kNoGather): readiness calls
    // handler(events), or, without a handler, the object's callback. Watching a handle again
    // with the same events is free. Returns a token for IsWatching.
    static uint64_t Watch(int handle, short events, CZrReactor::Handler handler);
    static uint64_t Watch(int handle, short events);
    static void WakeOnReadable(int handle) { Watch(handle, POLLIN); }
    static bool Modify(int handle, short events);
    // Before a watched handle is closed: the pool lets it go at once, so that a new handle of
    // the same number is watched afresh.
    static void Unwatch(int handle);
    static bool IsWatching(uint64_t token);
    // Calls handler once CZrTime::GetTimeMS() reaches dueMs; Disarm takes it back.
    static uint64_t Arm(CZrReactor::TimerHandler handler, uint64_t dueMs);
    static void Disarm(uint64_t id);

    // With the events of Watch: readiness of this handle starts the round without gathering.
    // For datagram sockets, whose reads cost the same per datagram however many wait, so that
    // gathering would only let their queues grow.
    static const short kNoGather = 0x4000;
    // With the events of Watch, or through NoteFilling: the owner holds a frame whose last
    // packet is still to come and follows within a moment. When the round leaves such an owner
    // and nothing is ready at once, the worker sleeps kFillUs before it waits on the handles
    // again, so that the rest of the frame is read in one round instead of one wake-up per
    // packet. A fill wait that ends with nothing ready (a sender that paces its packets) pauses
    // the fill waits for a while.
    static const short kFilling = 0x0800;
    static const uint32_t kFillUs = 500;
    static void NoteFilling();

    // The readiness of fds as poll(2) with a zero timeout gives it. Returns the number of
    // entries with events, or -1. For code that reads outside the pool's reports.
    static int PollReady(pollfd* fds, int count);
    // Which of these handles hold something to read now (data, an error or a hang-up: a read
    // clears those), without waiting: bit i of ready for handles[i]. Returns how many, or -1
    // (ready then 0). At most kMaxReadableNow handles.
    static const int kMaxReadableNow = 8;
    static int ReadableNow(const int* handles, int count, uint32_t& ready);

private:
    // One attachment. Its address is the owner id of its registrations (an object attached
    // again gets a new one); it is freed only once they are dropped, so no id is reused while
    // a registration still names it.
    struct Entry {
        CZrObject* object;
        ZrPoolCallback callback;
        bool removed;
        bool started;  // its first call is armed
        uint64_t Id() const { return uint64_t(reinterpret_cast<uintptr_t>(this)); }
    };
    class RoundGate;
    void Run();
    // Sleeps until a watched handle is ready, the earliest timer is due, or Attach or stop
    // wakes it.
    void WaitRound(std::unique_lock<std::mutex>& guard);
    // Sleeps us microseconds, less when Attach or stop wakes the worker (their wake-up is left
    // for the epoll wait that follows).
    void Linger(uint64_t us) const;
    // Runs the callback of the object the gate entered, and arms its next call.
    void CallCurrent();
    void Wake();

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry*> entries;
    CZrObject* current = nullptr;  // object whose callback or handler runs now
    ZrPoolCallback currentCallback = nullptr;
    uint64_t currentId = 0;
    bool stopping = false;
    bool selfDelete = false;
    bool pendingStarts = false;  // an entry attached since the last round
    bool pendingRemovals = false;  // an entry detached since the last round
    uint32_t maxWait;
    bool sleeping = false;
    uint64_t lastRoundUs = 0;  // what the last round's calls cost
    bool filling = false;      // an owner of the last round holds a frame half read
    uint32_t fillPause = 0;    // rounds left without the fill wait
    size_t lastRoundCalls = 0;
    // The worker's own (never touched by other threads):
    CZrReactor reactor;
    std::unordered_map<uint64_t, uint64_t> recallOf;  // entry id -> timer of its next call
    std::vector<uint64_t> callbackWatch;  // by handle: the token of a watch without handler
    std::vector<uint64_t> removedIds;
    std::thread worker;
};

#endif
