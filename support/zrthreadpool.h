// Worker pool: its threads call every attached object's callback over and over. After a round
// over all objects a thread sleeps the smallest wait (ms) that the callbacks left (0: no sleep).
#ifndef ZR_THREADPOOL_H
#define ZR_THREADPOOL_H

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "ZrRtsp.h"

struct CZrMessageT;
typedef int32_t (CZrObject::*ZrPoolCallback)(CZrMessageT* message, uint32_t number,
                                              uint32_t& wait);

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

private:
    struct Entry {
        CZrObject* object;
        ZrPoolCallback callback;
        bool removed;
    };
    void Run();

    std::mutex lock;
    std::condition_variable changed;
    std::vector<Entry> entries;
    CZrObject* current = nullptr;  // object whose callback runs now
    bool stopping = false;
    bool selfDelete = false;
    uint32_t maxWait;
    std::thread worker;
};

#endif
