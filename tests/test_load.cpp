// Load and churn on the module's one worker:
// - 200 sessions held at once against the scripted server over interleaved TCP, every frame
//   delivered (the stream sets the marker, so each stream's last frame comes out too);
// - 1000 Open/Stop/Start/Release cycles from four host threads, each thread with its own
//   streams, all on the one pool, which comes and goes as the count of started streams passes
//   through 0. The ASan build's LeakSanitizer checks that nothing leaks; the plain build checks
//   that the resident set stays flat between a warm-up and the end.
//
// The figures go to $ZR_BUILD_DIR/reliability/ for scripts/reliability-report. No time is
// asserted: every wait is a bounded wait for a condition.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_rig.h"
#include "support/reliability_log.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/session_helpers.h"

namespace {

using zrtest::CurrentPool;

using zrtest::IdNal;
using zrtest::ScriptedServer;
using zrtest::WatchedClient;

int32_t RunningClients() {
    CZrGuard guard(CRTSPClient::PoolLock());
    return CRTSPClient::runningClients;
}

// Resident set size in KiB.
long ResidentKiB() {
    long pages = 0, resident = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return -1;
    int n = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return n == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

TEST(Load, TwoHundredSessionsOnOneWorkerLoseNothing) {
    const int kSessions = 200, kFrames = 50, kGop = 25;
    zrtest::PrintCapture printed;
    ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
    ASSERT_EQ(server.Start(), 0);
    std::vector<WatchedClient*> clients;
    for (int i = 0; i < kSessions; ++i) {
        clients.push_back(new WatchedClient(false));
        clients.back()->SetUrl(server.Url("/live" + std::to_string(i)).c_str());
        ASSERT_EQ(clients.back()->Start(), 0);
    }
    for (WatchedClient* c : clients)
        ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0, 0, 60000), 0) << c->Describe();
    EXPECT_EQ(RunningClients(), kSessions);
    ASSERT_EQ(server.ConnectionCount(), kSessions) << "a session connected twice";

    // Round by round, one frame to every session, so that all streams run at once.
    zrtest::RtpStream stream;
    for (int f = 0; f < kFrames; ++f) {
        std::string frame = stream.Frame(IdNal(f % kGop == 0, uint32_t(f), 400));
        for (int connection = 0; connection < kSessions; ++connection)
            ASSERT_TRUE(server.SendRaw(frame, connection));
    }
    size_t delivered = 0;
    int short_ = 0;
    for (WatchedClient* c : clients) {
        if (!c->WaitFrames(kFrames, 60000)) ++short_;
        delivered += c->FrameCount();
    }
    // Nothing more comes: a frame too many would show now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t broken = 0;
    for (WatchedClient* c : clients) {
        EXPECT_EQ(c->FrameCount(), size_t(kFrames)) << c->Describe();
        broken += size_t(c->Count(STREAM_EVENT_BROKEN));
    }
    EXPECT_EQ(short_, 0);
    EXPECT_EQ(broken, 0u);
    EXPECT_EQ(printed.Count("SN Error"), 0);
    const size_t expected = size_t(kSessions) * kFrames;
    zrtest::ReliabilityLog log;
    log.Row({"load", "sessions held", std::to_string(kSessions)});
    log.Row({"load", "frames sent", std::to_string(kSessions * kFrames)});
    log.Row({"load", "frames deliverable", std::to_string(expected)});
    log.Row({"load", "frames delivered", std::to_string(delivered)});
    log.Row(
        {"load", "frames lost", std::to_string(expected > delivered ? expected - delivered : 0)});
    log.Row({"load", "broken events", std::to_string(broken)});
    log.Row({"load", "verdict", zrtest::Verdict()});
    for (WatchedClient* c : clients)
        c->Release();
    EXPECT_EQ(CurrentPool(), nullptr);
}

// One host thread's cycles. Each stream is opened, then, chosen at random: released at once;
// released once it plays; stopped, started again and released; or stopped after a short while
// and released.
void Churn(const std::string& url, int cycles, uint32_t seed, std::atomic<int>& played,
           std::atomic<int>& failures) {
    std::mt19937 random(seed);
    for (int i = 0; i < cycles; ++i) {
        WatchedClient* c = new WatchedClient(false);
        if (c->Open(CZrUrl(url.c_str())) != 0) ++failures;
        switch (random() % 4) {
            case 0:
                break;
            case 1:
                if (c->WaitNote(STREAM_EVENT_STATE, 0, 0, 10000) >= 0)
                    ++played;
                else
                    ++failures;
                break;
            case 2:
                if (c->Stop() != 0 || c->Start() != 0) ++failures;
                break;
            default:
                std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                if (c->Stop() != 0) ++failures;
                break;
        }
        c->Release();
    }
}

TEST(Load, ThousandStartStopReleaseCyclesFromFourThreads) {
    const int kThreads = 4, kWarmUp = 100, kCycles = 1000;
    ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    ASSERT_EQ(server.Start(), 0);
    const std::string url = server.Url("/live");
    std::atomic<int> played{0}, failures{0};
    auto run = [&](int cycles, uint32_t seed) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back(Churn, url, cycles / kThreads, seed + uint32_t(t),
                                 std::ref(played), std::ref(failures));
        for (std::thread& t : threads)
            t.join();
    };
    run(kWarmUp, 1);
    const long before = ResidentKiB();
    played = 0;
    run(kCycles, 100);
    const long after = ResidentKiB();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(played.load(), 0);
    EXPECT_EQ(RunningClients(), 0);
    EXPECT_EQ(CurrentPool(), nullptr);
    // Every cycle's stream holds a 256 KiB receive buffer and its tracks: a leak of one stream
    // per cycle would pass the margin many times over. The scripted server's own record of
    // every request and connection grows by a few KiB per cycle and is inside the margin.
    // AddressSanitizer keeps freed memory in quarantine, so only the plain build is measured.
    const long kMarginKiB = 32 * 1024;
    if (std::string(zrtest::BuildKind()) == "plain") {
        EXPECT_LT(after - before, kMarginKiB) << "RSS " << before << " KiB -> " << after << " KiB";
    }
    zrtest::ReliabilityLog log;
    log.Row({"churn", "cycles", std::to_string(kCycles)});
    log.Row({"churn", "threads", std::to_string(kThreads)});
    log.Row({"churn", "cycles that played", std::to_string(played.load())});
    log.Row({"churn", "rss before KiB", std::to_string(before)});
    log.Row({"churn", "rss after KiB", std::to_string(after)});
    log.Row({"churn", "rss margin KiB", std::to_string(kMarginKiB)});
    log.Row({"churn", "verdict", zrtest::Verdict()});
}

}  // namespace
