// Worker pool: its threads call every attached object's callback over and over. After a round
// over all objects a thread sleeps the smallest wait (ms) that the callbacks left (0: no sleep).
// Callbacks may offer handles whose readiness to read ends that sleep early.
#ifndef ZR_THREADPOOL_H
#define ZR_THREADPOOL_H

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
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
    // From inside a callback: a handle whose readiness to read ends the sleep after this round
    // early, on the pool whose worker runs the callback (elsewhere it does nothing). Handles are
    // offered anew in every round.
    static void WakeOnReadable(int handle);

private:
    struct Entry {
        CZrObject* object;
        ZrPoolCallback callback;
        bool removed;
    };
    void Run();
    // Sleeps up to waitMs or until an offered handle turns readable, or Attach or stop wakes it.
    void SleepOnHandles(uint32_t waitMs, std::chrono::steady_clock::duration roundCost);
    void Wake();

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> entries;
    CZrObject* current = nullptr;  // object whose callback runs now
    bool stopping = false;
    bool selfDelete = false;
    uint32_t maxWait;
    std::vector<pollfd> wakeHandles;  // the worker's own: offered during the current round
    int wakeEvent = -1;               // eventfd that ends a sleep on handles early
    bool sleepingOnHandles = false;   // the worker sleeps in SleepOnHandles (under `lock`)
    std::thread worker;
};

#endif
