// CZrReactor (the worker's event loop) alone, and the pool's handlers on it: readiness and
// timers reach their handlers in the order a round promises, registrations end when undone or
// when their owner goes, a round costs only what is ready or due, and the zero-timeout
// readiness check a timer's visit makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/zrreactor.h"
#include "support/zrthreadpool.h"
#include "support/zrtime.h"

namespace {

using namespace std::chrono_literals;

struct Pipe {
    Pipe() {
        if (pipe(fds) != 0) fds[0] = fds[1] = -1;
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        if (fds[0] >= 0) close(fds[0]);
        if (fds[1] >= 0) close(fds[1]);
    }
    void Poke() { ASSERT_EQ(write(fds[1], "x", 1), 1); }
    void Drain() {
        char b[64];
        while (read(fds[0], b, sizeof(b)) > 0) {
        }
    }
    int fds[2];
};

TEST(Reactor, ReadinessReachesTheHandlerUntilUnwatched) {
    CZrReactor reactor;
    ASSERT_TRUE(reactor.IsValid());
    Pipe p;
    std::vector<uint32_t> seen;
    const uint64_t token = reactor.Watch(p.fds[0], POLLIN, [&](uint32_t events) {
        seen.push_back(events);
        p.Drain();
    });
    ASSERT_NE(token, 0u);
    EXPECT_TRUE(reactor.IsWatching(token));
    EXPECT_EQ(reactor.RunOnce(0), 0u) << "nothing ready";
    p.Poke();
    EXPECT_EQ(reactor.RunOnce(1000), 1u);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0] & POLLIN, 0u);
    EXPECT_EQ(reactor.RunOnce(0), 0u) << "drained: level-triggered, nothing more";
    // The write end, for writability: a changed interest, then none.
    int writes = 0;
    ASSERT_NE(reactor.Watch(p.fds[1], POLLIN, [&](uint32_t) { ++writes; }), 0u);
    EXPECT_EQ(reactor.RunOnce(0), 0u);
    EXPECT_TRUE(reactor.Modify(p.fds[1], POLLOUT, 0));
    EXPECT_EQ(reactor.RunOnce(0), 1u);
    EXPECT_EQ(writes, 1);
    reactor.Unwatch(p.fds[1]);
    reactor.Unwatch(p.fds[0]);
    EXPECT_FALSE(reactor.IsWatching(token));
    p.Poke();
    EXPECT_EQ(reactor.RunOnce(0), 0u);
    EXPECT_EQ(seen.size(), 1u);
}

// Due timers run first, earliest first, then the ready handles; a timer disarmed, or a handle
// unwatched, by a handler earlier in the round does not run; a timer armed in a round, due at
// once, runs in the next one.
TEST(Reactor, ARoundRunsDueTimersInOrderThenReadyHandlers) {
    CZrReactor reactor;
    Pipe a, b;
    std::vector<std::string> order;
    const uint64_t now = CZrTime::GetTimeMS();
    reactor.Arm([&] { order.push_back("t2"); }, now + 2);
    reactor.Arm([&] { order.push_back("t1"); }, now + 1);
    const uint64_t later = reactor.Arm([&] { order.push_back("later"); }, now + 60000);
    uint64_t dropped = 0;
    reactor.Arm(
        [&] {
            order.push_back("t0");
            reactor.Disarm(dropped);
            reactor.Unwatch(b.fds[0]);
            reactor.Arm([&] { order.push_back("next"); }, 0);
        },
        now);
    dropped = reactor.Arm([&] { order.push_back("dropped"); }, now + 3);
    reactor.Watch(a.fds[0], POLLIN, [&](uint32_t) {
        order.push_back("a");
        a.Drain();
    });
    reactor.Watch(b.fds[0], POLLIN, [&](uint32_t) { order.push_back("b"); });
    a.Poke();
    b.Poke();
    CZrTime::AdvanceForTest(5);
    ASSERT_EQ(reactor.Wait(1000), 2);
    reactor.Dispatch();
    EXPECT_EQ(order, (std::vector<std::string>{"t0", "t1", "t2", "a"}));
    order.clear();
    reactor.RunOnce(0);
    EXPECT_EQ(order, (std::vector<std::string>{"next"}));
    EXPECT_EQ(reactor.NextDueMs(), now + 60000);
    reactor.Disarm(later);
    reactor.Disarm(later);  // twice: ignored
    EXPECT_EQ(reactor.NextDueMs(), UINT64_MAX);
}

// A handler may unwatch and close its own handle, and watch a new one of the same number; the
// new registration is not reported for the old one's readiness.
TEST(Reactor, HandlerReplacesItsOwnHandle) {
    CZrReactor reactor;
    auto p = std::make_unique<Pipe>();
    const int number = p->fds[0];
    int oldCalls = 0, newCalls = 0;
    std::unique_ptr<Pipe> q;
    reactor.Watch(number, POLLIN, [&](uint32_t) {
        ++oldCalls;
        reactor.Unwatch(number);
        p.reset();
        q = std::make_unique<Pipe>();  // likely the same number again
        reactor.Watch(q->fds[0], POLLIN, [&](uint32_t) {
            ++newCalls;
            q->Drain();
        });
    });
    p->Poke();
    reactor.RunOnce(1000);
    EXPECT_EQ(oldCalls, 1);
    EXPECT_EQ(newCalls, 0);
    reactor.RunOnce(0);
    EXPECT_EQ(newCalls, 0);
    q->Poke();
    reactor.RunOnce(1000);
    EXPECT_EQ(newCalls, 1);
    reactor.Unwatch(q->fds[0]);
}

// The gate decides per owner; an owner that is gone loses its handles and timers.
TEST(Reactor, GateAndDroppedOwners) {
    struct Gate : CZrReactor::Gate {
        bool Enter(uint64_t owner) override {
            entered.push_back(owner);
            return owner != 2;
        }
        void Leave(uint64_t owner) override { left.push_back(owner); }
        std::vector<uint64_t> entered, left;
    } gate;
    CZrReactor reactor;
    Pipe one, two;
    int calls[3] = {0, 0, 0};
    reactor.Watch(one.fds[0], POLLIN, [&](uint32_t) { ++calls[1]; one.Drain(); }, 1);
    reactor.Watch(two.fds[0], POLLIN, [&](uint32_t) { ++calls[2]; two.Drain(); }, 2);
    reactor.Arm([&] { ++calls[0]; }, 0, 2);
    one.Poke();
    two.Poke();
    reactor.RunOnce(1000, &gate);
    EXPECT_EQ(calls[0], 0);
    EXPECT_EQ(calls[1], 1);
    EXPECT_EQ(calls[2], 0);
    EXPECT_EQ(gate.left, (std::vector<uint64_t>{1}));
    reactor.Arm([&] { ++calls[0]; }, 0, 1);
    reactor.DropOwners({1, 2});
    EXPECT_EQ(reactor.NextDueMs(), UINT64_MAX);
    EXPECT_EQ(reactor.EventsOf(one.fds[0]), 0u);
    // Still in the set until closed: reported, and ignored.
    one.Poke();
    EXPECT_EQ(reactor.RunOnce(0, &gate), 0u);
    EXPECT_EQ(calls[1], 1);
    // Watched afresh by a new owner while still in the set.
    ASSERT_NE(reactor.Watch(one.fds[0], POLLIN, [&](uint32_t) { ++calls[1]; one.Drain(); }, 3),
              0u);
    EXPECT_EQ(reactor.RunOnce(0, &gate), 1u);
    EXPECT_EQ(calls[1], 2);
}

// A thousand objects on one pool, each with a handle and a handler registered once: readiness
// of one handle runs that handler alone; no callback runs again and no other handler runs.
TEST(ThreadPoolHandlers, OneReadyHandleOfAThousandRunsOneHandler) {
    struct Watcher : CZrObject {
        int32_t OnPool(CZrMessageT*, uint32_t, uint32_t& wait) {
            ++calls;
            wait = CZrThreadPool::kNoRecall;
            token = CZrThreadPool::Watch(pipe.fds[0], POLLIN, [this](uint32_t) {
                ++handled;
                pipe.Drain();
            });
            return 0;
        }
        Pipe pipe;
        std::atomic<int> calls{0}, handled{0};
        std::atomic<uint64_t> token{0};
    };
    const auto callback = static_cast<ZrPoolCallback>(&Watcher::OnPool);
    CZrThreadPool pool(1, "RTSPSocket", 0, 24);
    std::vector<std::unique_ptr<Watcher>> watchers;
    for (int i = 0; i < 1000; ++i) {
        watchers.push_back(std::make_unique<Watcher>());
        ASSERT_GE(watchers.back()->pipe.fds[0], 0);
        ASSERT_EQ(pool.Attach(watchers.back().get(), callback), 0);
    }
    auto all = [&](auto get) {
        int n = 0;
        for (auto& w : watchers)
            n += get(*w);
        return n;
    };
    for (int i = 0; i < 5000 && all([](Watcher& w) { return int(w.token != 0); }) < 1000; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(all([](Watcher& w) { return int(w.token != 0); }), 1000);
    Watcher& one = *watchers[500];
    for (int round = 1; round <= 5; ++round) {
        one.pipe.Poke();
        for (int i = 0; i < 5000 && one.handled < round; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(one.handled, round);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(all([](Watcher& w) { return w.handled.load(); }), 5);
    EXPECT_EQ(all([](Watcher& w) { return w.calls.load(); }), 1000) << "each callback once";
    for (auto& w : watchers)
        EXPECT_EQ(pool.Detach(w.get(), callback), 0);
    // Detached: its handle is no longer the pool's.
    one.pipe.Poke();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(one.handled, 5);
}

// The rules of the callback hold for handlers: Detach from another thread waits for a running
// handler; from inside one it returns at once, and none of the object's handlers or timers runs
// after it.
TEST(ThreadPoolHandlers, DetachWaitsForARunningHandlerAndEndsThemAll) {
    struct Owner : CZrObject {
        int32_t OnPool(CZrMessageT*, uint32_t, uint32_t& wait) {
            wait = CZrThreadPool::kNoRecall;
            CZrThreadPool::Watch(pipe.fds[0], POLLIN, [this](uint32_t) {
                pipe.Drain();
                ++handled;
                if (onHandle) onHandle(this);
            });
            CZrThreadPool::Arm([this] { ++timed; }, CZrTime::GetTimeMS() + 400);
            return 0;
        }
        Pipe pipe;
        std::atomic<int> handled{0}, timed{0};
        std::function<void(Owner*)> onHandle;
    };
    const auto callback = static_cast<ZrPoolCallback>(&Owner::OnPool);
    CZrThreadPool pool(1, "RTSPSocket", 0, 24);
    Owner slow, self;
    std::atomic<bool> inside{false}, finished{false};
    slow.onHandle = [&](Owner*) {
        inside = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    };
    std::atomic<int> detached{1};
    self.onHandle = [&](Owner* o) { detached = pool.Detach(o, callback); };
    ASSERT_EQ(pool.Attach(&slow, callback), 0);
    ASSERT_EQ(pool.Attach(&self, callback), 0);
    std::this_thread::sleep_for(20ms);
    slow.pipe.Poke();
    self.pipe.Poke();
    for (int i = 0; i < 5000 && !(inside && self.handled == 1); ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(inside);
    EXPECT_EQ(pool.Detach(&slow, callback), 0);
    EXPECT_TRUE(finished) << "Detach returned while the handler ran";
    for (int i = 0; i < 5000 && detached != 0; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(detached, 0);
    slow.pipe.Poke();
    self.pipe.Poke();
    std::this_thread::sleep_for(500ms);  // past the timers
    EXPECT_EQ(slow.handled, 1);
    EXPECT_EQ(self.handled, 1);
    EXPECT_EQ(slow.timed + self.timed, 0);
}

// An owner that reports a frame half read (NoteFilling) is still served when the rest comes,
// before or after the fill wait, and once drained no round runs without data.
TEST(ThreadPoolHandlers, FillingOwnerIsServedAndDoesNotSpin) {
    struct Filler : CZrObject {
        int32_t OnPool(CZrMessageT*, uint32_t, uint32_t& wait) {
            wait = CZrThreadPool::kNoRecall;
            CZrThreadPool::Watch(pipe.fds[0], POLLIN, [this](uint32_t) {
                pipe.Drain();
                ++handled;
                CZrThreadPool::NoteFilling();
            });
            return 0;
        }
        Pipe pipe;
        std::atomic<int> handled{0};
    };
    const auto callback = static_cast<ZrPoolCallback>(&Filler::OnPool);
    CZrThreadPool pool(1, "RTSPSocket", 0, 60000);
    Filler filler;
    ASSERT_EQ(pool.Attach(&filler, callback), 0);
    std::this_thread::sleep_for(20ms);
    for (int round = 1; round <= 4; ++round) {
        filler.pipe.Poke();
        for (int i = 0; i < 5000 && filler.handled < round; ++i)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(filler.handled, round);
        std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(filler.handled, 4);
    pool.Detach(&filler, callback);
}

}  // namespace

namespace {

// The zero-timeout check a timer's visit makes of the track sockets: data and a hang-up count
// as readable (a read clears them), an empty handle does not, and nothing waits.
TEST(ThreadPoolReadableNow, DataAndHangUpAreReadableAnEmptyHandleIsNot) {
    Pipe empty, data, hungUp;
    ASSERT_EQ(write(data.fds[1], "x", 1), 1);
    close(hungUp.fds[1]);
    hungUp.fds[1] = -1;
    const int handles[] = {empty.fds[0], data.fds[0], hungUp.fds[0]};
    uint32_t ready = 0xffffffffu;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CZrThreadPool::ReadableNow(handles, 3, ready), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(ready, 0x6u);
    EXPECT_EQ(CZrThreadPool::ReadableNow(handles, 1, ready), 0);
    EXPECT_EQ(ready, 0u);
    EXPECT_EQ(CZrThreadPool::ReadableNow(handles, 0, ready), 0);
}

}  // namespace
