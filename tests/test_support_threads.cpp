// Worker pool and observer hub: the callbacks and handlers, and attaching, detaching and
// destroying from inside them.
#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <thread>
#include <vector>

#include "ZrRtsp.h"
#include "support/zrthreadpool.h"

namespace {

using namespace std::chrono_literals;

// Waits up to 5 s for a condition.
template <typename F>
bool WaitFor(F done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(1ms);
    return done();
}

class Client : public CZrObject {
public:
    int32_t OnPool(CZrMessageT*, uint32_t, uint32_t& wait) {
        seenWait = wait;
        if (setWait >= 0) wait = uint32_t(setWait);
        ++calls;
        if (onCall) onCall(this);
        return 0;
    }
    std::function<void(Client*)> onCall;
    std::atomic<int> calls{0};
    std::atomic<uint32_t> seenWait{0};
    int setWait = -1;
};

ZrPoolCallback Callback() {
    return static_cast<ZrPoolCallback>(&Client::OnPool);
}

TEST(ThreadPool, CallsEveryClientWithTheMaximumWait) {
    CZrThreadPool pool(1, "RTSPSocket", 0, 24);
    Client a, b;
    a.setWait = 0;  // a busy client: the pool does not sleep between rounds
    ASSERT_EQ(pool.Attach(&a, Callback()), 0);
    ASSERT_EQ(pool.Attach(&b, Callback()), 0);
    EXPECT_TRUE(WaitFor([&] { return b.calls > 50; }));
    EXPECT_EQ(b.seenWait, 24u);
    EXPECT_FALSE(pool.IsWorkerThread());
    EXPECT_EQ(pool.Detach(&a, Callback()), 0);
    EXPECT_EQ(pool.Detach(&b, Callback()), 0);
    EXPECT_NE(pool.Detach(&b, Callback()), 0);  // not attached any more
    int after = a.calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(a.calls, after);
}

// Each client is called when its own wait has passed: a quick one does not make a slow one run
// more often, and attaching wakes the pool at once.
TEST(ThreadPool, EachClientIsCalledWhenItsOwnWaitHasPassed) {
    CZrThreadPool pool(1, "RTSPSocket", 0, 1000);
    Client slow;  // leaves the wait at 1000 ms
    ASSERT_EQ(pool.Attach(&slow, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return slow.calls >= 1; }));
    Client quick;
    quick.setWait = 1;
    ASSERT_EQ(pool.Attach(&quick, Callback()), 0);  // wakes the pool at once
    EXPECT_TRUE(WaitFor([&] { return quick.calls >= 50; }));
    EXPECT_LE(slow.calls, 2);
    EXPECT_TRUE(WaitFor([&] { return slow.calls >= 3; })) << "the slow client's wait is kept";
    pool.Detach(&quick, Callback());
    pool.Detach(&slow, Callback());
}

TEST(ThreadPool, DetachWaitsForARunningCallback) {
    CZrThreadPool pool(1, "RTSPSocket", 0, 24);
    Client c;
    std::atomic<bool> inside{false}, finished{false};
    c.onCall = [&](Client*) {
        inside = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    };
    ASSERT_EQ(pool.Attach(&c, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
    EXPECT_EQ(pool.Detach(&c, Callback()), 0);
    EXPECT_TRUE(finished);  // Detach returned only after the callback did
    int calls = c.calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.calls, calls);
}

TEST(ThreadPool, DetachFromInsideTheCallbackReturnsAtOnce) {
    CZrThreadPool pool(1, "RTSPSocket", 0, 24);
    Client c, other;
    std::atomic<int> detachResult{1};
    std::atomic<bool> onWorker{false};
    c.onCall = [&](Client* self) {
        onWorker = pool.IsWorkerThread();
        detachResult = pool.Detach(self, Callback());
    };
    ASSERT_EQ(pool.Attach(&c, Callback()), 0);
    ASSERT_EQ(pool.Attach(&other, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return other.calls >= 5; }));
    EXPECT_EQ(detachResult, 0);
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(c.calls, 1);  // never called again
    pool.Detach(&other, Callback());
}

TEST(ThreadPool, DestroyFromInsideTheCallback) {
    auto* pool = new CZrThreadPool(1, "RTSPSocket", 0, 24);
    Client c;
    std::atomic<bool> destroyed{false};
    c.onCall = [&](Client* self) {
        pool->Detach(self, Callback());
        CZrThreadPool::Destroy(pool);  // the worker deletes the pool when this returns
        destroyed = true;
    };
    ASSERT_EQ(pool->Attach(&c, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return destroyed.load(); }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.calls, 1);
}

TEST(ThreadPool, DestroyFromAnotherThreadJoins) {
    auto* pool = new CZrThreadPool(1, "RTSPSocket", 0, 24);
    Client c;
    ASSERT_EQ(pool->Attach(&c, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return c.calls >= 1; }));
    CZrThreadPool::Destroy(pool);
    int calls = c.calls;
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.calls, calls);
}

// A client that asks for a minute's sleep and offers the read end of a pipe as a wake handle;
// it drains the pipe on every call.
struct PipeClient : Client {
    PipeClient() {
        if (pipe(fds) != 0) fds[0] = fds[1] = -1;
        setWait = 60000;
        onCall = [this](Client*) {
            char drain[16];
            while (read(fds[0], drain, sizeof(drain)) > 0) {
            }
            CZrThreadPool::WakeOnReadable(fds[0]);
        };
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~PipeClient() {
        close(fds[0]);
        close(fds[1]);
    }
    void Poke() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
    int fds[2];
};

TEST(ThreadPool, ReadableWakeHandleEndsTheSleep) {
    CZrThreadPool pool(1, "RTSPSocket", 0, 60000);
    PipeClient c;
    ASSERT_GE(c.fds[0], 0);
    ASSERT_EQ(pool.Attach(&c, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return c.calls >= 1; }));
    for (int round = 2; round <= 4; ++round) {
        c.Poke();
        EXPECT_TRUE(WaitFor([&] { return c.calls >= round; })) << "still asleep at " << round;
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.calls, 4);  // drained: no round without data
    pool.Detach(&c, Callback());
}

// A handle named as filling (a frame half read) is still served when its data comes, before
// or after the worker's short fill wait, beside a client that waits plainly; once drained, no
// round runs without data.
TEST(ThreadPool, FillingHandleIsServedAndDoesNotSpin) {
    CZrThreadPool pool(1, "RTSPSocket", 0, 60000);
    PipeClient filling, plain;
    ASSERT_GE(filling.fds[0], 0);
    ASSERT_GE(plain.fds[0], 0);
    filling.onCall = [&filling](Client*) {
        char drain[16];
        while (read(filling.fds[0], drain, sizeof(drain)) > 0) {
        }
        CZrThreadPool::Watch(filling.fds[0], short(POLLIN | CZrThreadPool::kFilling));
    };
    ASSERT_EQ(pool.Attach(&filling, Callback()), 0);
    ASSERT_EQ(pool.Attach(&plain, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return filling.calls >= 1 && plain.calls >= 1; }));
    for (int round = 2; round <= 4; ++round) {
        filling.Poke();
        EXPECT_TRUE(WaitFor([&] { return filling.calls >= round; })) << "filling, " << round;
        plain.Poke();
        EXPECT_TRUE(WaitFor([&] { return plain.calls >= round; })) << "plain, " << round;
        std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
    }
    std::this_thread::sleep_for(50ms);
    const int before = filling.calls;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(filling.calls, before);  // drained: the fill wait does not turn into rounds
    EXPECT_LE(filling.calls, 4);
    pool.Detach(&filling, Callback());
    pool.Detach(&plain, Callback());
}

TEST(ThreadPool, AttachAndStopWakeASleepOnHandles) {
    auto* pool = new CZrThreadPool(1, "RTSPSocket", 0, 60000);
    PipeClient sleeper;
    ASSERT_EQ(pool->Attach(&sleeper, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return sleeper.calls >= 1; }));
    Client late;
    ASSERT_EQ(pool->Attach(&late, Callback()), 0);
    EXPECT_TRUE(WaitFor([&] { return late.calls >= 1; }));
    // Deleting the pool must not wait out the minute.
    std::atomic<bool> gone{false};
    std::thread deleter([&] {
        delete pool;
        gone = true;
    });
    EXPECT_TRUE(WaitFor([&] { return gone.load(); }));
    deleter.join();
}

TEST(ThreadPool, WakeHandleOutsideAWorkerIsIgnored) {
    CZrThreadPool::WakeOnReadable(0);  // no pool runs on this thread: nothing to do
    CZrThreadPool pool(1, "RTSPSocket", 0, 60000);
    Client c;
    ASSERT_EQ(pool.Attach(&c, Callback()), 0);
    ASSERT_TRUE(WaitFor([&] { return c.calls >= 1; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(c.calls, 1);  // no handle offered: the timed sleep holds
    pool.Detach(&c, Callback());
}

class Observer : public CZrObject {
public:
    int32_t OnEvent(CZrObject* sender, uint32_t code, void* data, void*) {
        log->push_back(id);
        lastCode = code;
        lastData = data;
        if (action) action(this);
        return 0;
    }
    int id = 0;
    std::vector<int>* log = nullptr;
    uint32_t lastCode = 0;
    void* lastData = nullptr;
    std::function<void(Observer*)> action;
};

ZrSignalHandler Handler() {
    return static_cast<ZrSignalHandler>(&Observer::OnEvent);
}

TEST(Signal, CommitCallsObserversInOrder) {
    IZrSignal signal(0);
    std::vector<int> log;
    Observer a, b;
    a.id = 1;
    b.id = 2;
    a.log = b.log = &log;
    ASSERT_EQ(signal.Attach(&a, Handler()), 0);
    ASSERT_EQ(signal.Attach(&b, Handler()), 0);
    signal.Attach(&a, Handler());  // a second Attach does not call it twice
    int payload = 0;
    signal.Commit(nullptr, STREAM_EVENT_STATE, &payload, nullptr);
    EXPECT_EQ(log, (std::vector<int>{1, 2}));
    EXPECT_EQ(b.lastCode, STREAM_EVENT_STATE);
    EXPECT_EQ(b.lastData, &payload);
    EXPECT_EQ(signal.Detach(&a, Handler()), 0);
    EXPECT_NE(signal.Detach(&a, Handler()), 0);
    log.clear();
    signal.Commit(nullptr, STREAM_EVENT_FRAME, nullptr, nullptr);
    EXPECT_EQ(log, (std::vector<int>{2}));
}

TEST(Signal, AttachAndDetachFromInsideAHandler) {
    IZrSignal signal(0);
    std::vector<int> log;
    Observer a, b, c, late;
    a.id = 1;
    b.id = 2;
    c.id = 3;
    late.id = 4;
    a.log = b.log = c.log = late.log = &log;
    // a detaches b (after it) and itself, and attaches late; c stays.
    a.action = [&](Observer* self) {
        signal.Detach(&b, Handler());
        signal.Detach(self, Handler());
        signal.Attach(&late, Handler());
    };
    signal.Attach(&a, Handler());
    signal.Attach(&b, Handler());
    signal.Attach(&c, Handler());
    signal.Commit(nullptr, 1, nullptr, nullptr);
    EXPECT_EQ(log, (std::vector<int>{1, 3}));
    log.clear();
    signal.Commit(nullptr, 2, nullptr, nullptr);
    EXPECT_EQ(log, (std::vector<int>{3, 4}));
}

TEST(Signal, HostThreadsAttachWhileTheWorkerCommits) {
    IZrSignal signal(0);
    std::vector<int> log;  // written only on the committing thread
    Observer steady;
    steady.id = 1;
    steady.log = &log;
    signal.Attach(&steady, Handler());
    std::atomic<bool> stop{false};
    std::vector<Observer> others(8);
    std::vector<int> othersLog;
    for (Observer& o : others)
        o.log = &othersLog;
    std::thread host([&] {
        for (int round = 0; round < 2000 && !stop; ++round) {
            Observer& o = others[round % others.size()];
            signal.Attach(&o, Handler());
            signal.Detach(&o, Handler());
        }
    });
    for (int i = 0; i < 2000; ++i)
        signal.Commit(nullptr, 1, nullptr, nullptr);
    stop = true;
    host.join();
    EXPECT_EQ(log.size(), 2000u);
}

}  // namespace
