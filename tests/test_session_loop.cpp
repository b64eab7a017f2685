// The session object and its worker loop: Start and Stop rules, the shared pool's life, connect
// failures and their reconnect delay, the data timer, the stream queries fed by OnFrame, the
// error mapping of the state events, and Stop or Release called from inside an observer.
//
// Servers here are loopback sockets: a listening socket that is never accepted (the kernel
// completes the handshake, and nothing is ever answered) or a port that was bound and closed, so
// that connects are refused. Time moves with CZrTime::AdvanceForTest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZrRtsp.h"
#include "rtsp/rtspclient.h"
#include "support/zrprintf.h"
#include "support/scripted_server.h"
#include "support/zrtime.h"
#include "support/loopback_port.h"
#include "support/session_helpers.h"

namespace {

using zrtest::CurrentPool;
using zrtest::LoopbackPort;

struct Event {
    uint32_t code;
    int32_t error;
    std::string url;
    CZrObject* sender;
};

// Records the events of a stream; an optional action runs inside the observer call, on the
// worker thread, after the event is recorded.
class Recorder : public CZrObject {
public:
    int32_t OnEvent(CZrObject* sender, uint32_t code, void* data, void*) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (code == STREAM_EVENT_FRAME) {
                ++frames;
            } else {
                const CZrMsg* m = static_cast<const CZrMsg*>(data);
                events.push_back(Event{code, m->GetError(), m->url.GetText(), sender});
            }
        }
        changed.notify_all();
        if (action) action(code);
        return 0;
    }
    void AttachTo(IZrStream* s) {
        ASSERT_EQ(s->Attach(this, static_cast<ZrSignalHandler>(&Recorder::OnEvent)), 0);
    }
    // Waits (bounded) until at least n events were recorded.
    bool WaitForEvents(size_t n, int ms = 10000) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms),
                                [&] { return events.size() >= n; });
    }
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return events.size();
    }

    std::function<void(uint32_t)> action;
    int frames = 0;

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<Event> events;
};

// Diagnostics printed while a test runs.
std::mutex printedLock;
std::vector<std::string> printed;
void CapturePrint(const char* text) {
    std::lock_guard<std::mutex> guard(printedLock);
    printed.push_back(text);
}
int CountPrinted(const std::string& needle) {
    std::lock_guard<std::mutex> guard(printedLock);
    int n = 0;
    for (const std::string& line : printed)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}
bool WaitPrinted(const std::string& needle, int count, int ms = 10000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (CountPrinted(needle) >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// A client whose deletion the test can see.
class TrackedClient : public CRTSPClient {
public:
    explicit TrackedClient(std::atomic<bool>* flag) : deleted(flag) {}
    ~TrackedClient() override { deleted->store(true); }
    std::atomic<bool>* deleted;
};

std::string Describe(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events)
        out += std::to_string(e.code) + "/" + std::to_string(e.error) + " ";
    return out;
}

bool WaitUntil(const std::function<bool()>& done, int ms = 10000) {
    for (int i = 0; i < ms / 5; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

int32_t RunningClients() {
    CZrGuard guard(CRTSPClient::PoolLock());
    return CRTSPClient::runningClients;
}

bool IsRunning(CRTSPClient* c) {
    CZrGuard guard(CRTSPClient::PoolLock());
    return c->running;
}

class SessionLoop : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(printedLock);
            printed.clear();
        }
        ZrSetPrintHook(&CapturePrint);
    }
    void TearDown() override {
        ZrSetPrintHook(nullptr);
        EXPECT_EQ(CurrentPool(), nullptr) << "a test left a session started";
    }
};

// ---------------------------------------------------------------------------------------------
// Start and Stop rules.

TEST_F(SessionLoop, StartTwiceReportsNotReadyAndKeepsRunning) {
    LoopbackPort server(true);
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    rec.AttachTo(c);
    c->SetUrl(server.Url("rtsp").c_str());
    ASSERT_EQ(c->Start(), 0);
    EXPECT_EQ(c->Start(), ZR_ENOTREADY);
    // The second Start posts its event on the calling thread, before it returns.
    ASSERT_EQ(rec.Count(), 1u);
    EXPECT_EQ(rec.Events()[0].code, STREAM_EVENT_STATE);
    EXPECT_EQ(rec.Events()[0].error, ZR_STATE_FAILED);
    EXPECT_TRUE(IsRunning(c));
    EXPECT_EQ(RunningClients(), 1);
    EXPECT_EQ(c->Release(), 0);
}

TEST_F(SessionLoop, StopNeverStartedDoesNothing) {
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    rec.AttachTo(c);
    c->SetUrl("rtsp://127.0.0.1/live");
    EXPECT_EQ(c->Stop(), 0);
    EXPECT_EQ(rec.Count(), 0u);
    EXPECT_EQ(CurrentPool(), nullptr);
    EXPECT_EQ(CountPrinted("OnStop"), 0);
    EXPECT_EQ(c->Release(), 0);
}

// The scheme chooses the transport, compared with case; the session then names an rtsp URL
// (rtsps over TLS).
TEST_F(SessionLoop, SchemeChoosesTransport) {
    LoopbackPort refused(false);
    const std::string port = std::to_string(refused.port);
    struct Case {
        const char* scheme;
        int32_t result;
        int32_t mode;  // expected transportMode (TRANSPORT_TCP, the initial one, when refused)
    } cases[] = {
        {"rtspu", ZR_OK, TRANSPORT_UDP},      {"rtspm", ZR_OK, TRANSPORT_MULTICAST},
        {"rtsph", ZR_OK, TRANSPORT_HTTP},     {"rtsp", ZR_OK, TRANSPORT_TCP},
        {"RTSP", ZR_ENOTSUP, TRANSPORT_TCP},  {"Rtspu", ZR_ENOTSUP, TRANSPORT_TCP},
        {"RTSPH", ZR_ENOTSUP, TRANSPORT_TCP}, {"rtmp", ZR_ENOTSUP, TRANSPORT_TCP},
        {"http", ZR_ENOTSUP, TRANSPORT_TCP},  {"rtsps", ZR_OK, TRANSPORT_TCP},
        {"RTSPS", ZR_ENOTSUP, TRANSPORT_TCP},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.scheme);
        CRTSPClient* c = new CRTSPClient();
        Recorder rec;
        rec.AttachTo(c);
        const std::string text =
            std::string(k.scheme) + "://user:secret@127.0.0.1:" + port + "/live";
        c->SetUrl(text.c_str());
        EXPECT_EQ(c->Start(), k.result);
        EXPECT_EQ(c->transportMode, k.mode);
        if (k.result == ZR_OK) {
            // Over TLS the requests name an rtsps URL.
            const std::string named = std::string(k.scheme) == "rtsps" ? "rtsps" : "rtsp";
            EXPECT_STREQ(c->GetUrl().GetText(),
                         (named + "://user:secret@127.0.0.1:" + port + "/live").c_str());
            EXPECT_STREQ(c->GetUrl().GetRequestUrl(),
                         (named + "://127.0.0.1:" + port + "/live").c_str());
            EXPECT_STREQ(c->GetUrl().GetUser(), "user");
        } else {
            EXPECT_EQ(rec.Count(), 0u) << "an unknown scheme posts no event";
            EXPECT_STREQ(c->GetUrl().GetText(), text.c_str());
            EXPECT_EQ(CurrentPool(), nullptr);
        }
        EXPECT_EQ(c->Release(), 0);
    }
}

// A URL that cannot be connected to: -4 and one state event (error -28), nothing started.
TEST_F(SessionLoop, IncompleteUrlRefused) {
    const char* urls[] = {
        "",                         // never given
        "rtsp:///live",             // no host
        "rtsp://127.0.0.1:0/live",  // port 0
        "127.0.0.1:554/live",       // no scheme
    };
    for (const char* u : urls) {
        SCOPED_TRACE(u);
        CRTSPClient* c = new CRTSPClient();
        Recorder rec;
        rec.AttachTo(c);
        if (*u) c->SetUrl(u);
        EXPECT_EQ(c->Start(), ZR_EINVAL);
        ASSERT_EQ(rec.Count(), 1u);
        EXPECT_EQ(rec.Events()[0].code, STREAM_EVENT_STATE);
        EXPECT_EQ(rec.Events()[0].error, ZR_STATE_FAILED);
        EXPECT_FALSE(IsRunning(c));
        EXPECT_EQ(CurrentPool(), nullptr);
        EXPECT_EQ(c->Release(), 0);
    }
}

// The pool lives while one session is started; a later Start makes a new one that works.
TEST_F(SessionLoop, PoolLivesWhileASessionRuns) {
    LoopbackPort server(true);
    CRTSPClient* a = new CRTSPClient();
    CRTSPClient* b = new CRTSPClient();
    a->SetUrl(server.Url("rtsp").c_str());
    b->SetUrl(server.Url("rtsp").c_str());
    ASSERT_EQ(a->Start(), 0);
    CZrThreadPool* pool = CurrentPool();
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(b->Start(), 0);
    EXPECT_EQ(CurrentPool(), pool);
    EXPECT_EQ(RunningClients(), 2);
    // Both sessions connect on the one worker.
    EXPECT_TRUE(WaitPrinted("OnStart.", 2));

    EXPECT_EQ(a->Stop(), 0);
    EXPECT_EQ(CurrentPool(), pool);
    EXPECT_EQ(RunningClients(), 1);
    EXPECT_EQ(a->GetHandle(), -1);
    EXPECT_EQ(b->Stop(), 0);
    EXPECT_EQ(CurrentPool(), nullptr);
    EXPECT_EQ(RunningClients(), 0);

    // Started again, the session is served by a new pool.
    LoopbackPort refused(false);
    Recorder rec;
    rec.AttachTo(a);
    a->SetUrl(refused.Url("rtsp").c_str());
    ASSERT_EQ(a->Start(), 0);
    EXPECT_NE(CurrentPool(), nullptr);
    EXPECT_TRUE(rec.WaitForEvents(1));
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
}

// ---------------------------------------------------------------------------------------------
// Failures and reconnection.

// A refused connect: one state event (the connect's -1, so error -28) per attempt, and the next
// attempt only after the 10000 ms delay. The clock is frozen between steps, so no second
// attempt can come early.
TEST_F(SessionLoop, RefusedConnectRetriesEveryTenSeconds) {
    LoopbackPort refused(false);
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    rec.AttachTo(c);
    const std::string url = refused.Url("rtsp", "/live", "user:secret@");
    c->SetUrl(url.c_str());
    ASSERT_EQ(c->Start(), 0);
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(rec.WaitForEvents(attempt));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(rec.Count(), attempt)
            << "a second attempt came before the delay ran out: " << Describe(rec.Events());
        // The 10 s a host relies on, as a figure. Real time passes too: stay well short of it,
        // then go past it.
        CZrTime::AdvanceForTest(7000);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_EQ(rec.Count(), attempt);
        CZrTime::AdvanceForTest(3000);
    }
    ASSERT_TRUE(rec.WaitForEvents(4));
    for (const Event& e : rec.Events()) {
        EXPECT_EQ(e.code, STREAM_EVENT_STATE);
        EXPECT_EQ(e.error, ZR_STATE_FAILED);
        EXPECT_EQ(e.url, url) << "the message carries the stream's URL";
        EXPECT_EQ(e.sender, static_cast<CZrObject*>(static_cast<IZrStream*>(c)));
    }
    EXPECT_EQ(CountPrinted("OnStart."), 0) << "no connection, no OnStart line";
    EXPECT_EQ(c->Release(), 0);
}

// A connected session that receives nothing: after 20000 ms the timeout is reported, the
// session closes, and it connects again 10000 ms later. No diagnostic shows the credentials.
TEST_F(SessionLoop, SilentSessionTimesOutAndReconnects) {
    LoopbackPort server(true);
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    rec.AttachTo(c);
    c->SetUrl(server.Url("rtsp", "/live", "user:secret@").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(WaitPrinted("OnStart.", 1));
    EXPECT_EQ(c->keepAliveTimer.duration, 0u) << "no keep-alive before PLAY";
    // 20 s without a frame after connecting, as a figure.
    CZrTime::AdvanceForTest(17000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rec.Count(), 0u);
    CZrTime::AdvanceForTest(3000);
    ASSERT_TRUE(rec.WaitForEvents(2));
    std::vector<Event> ev = rec.Events();
    EXPECT_EQ(ev[0].code, STREAM_EVENT_STATE);
    EXPECT_EQ(ev[0].error, ZR_STATE_TIMEOUT);
    EXPECT_EQ(ev[1].code, STREAM_EVENT_BROKEN);
    EXPECT_EQ(ev[1].error, 0);
    const std::string request = server.Url("rtsp");
    EXPECT_EQ(CountPrinted("RTSP Client(" + request + "): Timeout.\n"), 1);
    EXPECT_TRUE(WaitPrinted("RTSP Client(" + request + "): OnStop.\n", 1));

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(CountPrinted("OnStart."), 1) << "reconnected before the delay ran out";
    CZrTime::AdvanceForTest(7000);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(CountPrinted("OnStart."), 1) << "reconnected before 10 s";
    CZrTime::AdvanceForTest(3000);
    EXPECT_TRUE(WaitPrinted("RTSP Client(" + request + "): OnStart.\n", 2));
    EXPECT_EQ(CountPrinted("secret"), 0);
    EXPECT_EQ(c->Release(), 0);
}

// A thousand sessions wait for their DESCRIBE replies on one worker: a round that serves another
// session (its server writes line ends between messages, which the session reads and drops)
// visits none of them, and none is visited while nothing happens for it.
TEST_F(SessionLoop, ServingOneSessionDoesNotVisitTheIdleOnes) {
    const int kIdle = 1000;
    LoopbackPort idleServer(true, kIdle + 16);
    LoopbackPort busyServer(true);
    std::vector<CRTSPClient*> idle;
    for (int i = 0; i < kIdle; ++i) {
        idle.push_back(new CRTSPClient());
        idle.back()->SetUrl(idleServer.Url("rtsp").c_str());
        ASSERT_EQ(idle.back()->Start(), 0);
    }
    CRTSPClient* busy = new CRTSPClient();
    busy->SetUrl(busyServer.Url("rtsp").c_str());
    ASSERT_EQ(busy->Start(), 0);
    int conn = -1;
    for (int i = 0; i < 500 && conn < 0; ++i) {
        pollfd p{busyServer.fd, POLLIN, 0};
        if (poll(&p, 1, 10) == 1) conn = accept(busyServer.fd, nullptr, nullptr);
    }
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(WaitPrinted("OnStart.", kIdle + 1, 20000));
    auto idleVisits = [&] {
        uint64_t n = 0;
        for (CRTSPClient* c : idle)
            n += c->visits.load();
        return n;
    };
    // Settled: every DESCRIBE written, no visit for 300 ms.
    uint64_t before = idleVisits();
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const uint64_t now = idleVisits();
        if (now == before) break;
        before = now;
    }
    const uint32_t busyBefore = busy->visits.load();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(send(conn, "\r\n", 2, MSG_NOSIGNAL), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(WaitUntil([&] { return busy->visits.load() >= busyBefore + 10; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few idle wake-ups of the worker
    EXPECT_EQ(idleVisits(), before);
    EXPECT_EQ(busy->Release(), 0);
    close(conn);
    for (CRTSPClient* c : idle)
        EXPECT_EQ(c->Release(), 0);
}

// Stop and Start on one object: the second session travels as the host's scheme says, as the
// first did, and its requests name the rtsp URL.
TEST_F(SessionLoop, RestartKeepsTheHostsTransport) {
    const struct {
        const char* scheme;
        int32_t mode;
        const char* transport;  // start of the SETUP's Transport value
        bool tunnelled;
    } cases[] = {
        {"rtspu", TRANSPORT_UDP, "RTP/AVP;unicast;client_port=", false},
        {"rtsph", TRANSPORT_HTTP, "RTP/AVP/TCP;unicast;interleaved=0-1", true},
        {"rtsp", TRANSPORT_TCP, "RTP/AVP/TCP;unicast;interleaved=0-1", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scheme);
        zrtest::ScriptedServer server;
        server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp()));
        ASSERT_EQ(server.Start(), 0);
        const std::string hostUrl = server.Url("/live", k.scheme, "u:p");
        CRTSPClient* c = new CRTSPClient();
        c->SetUrl(hostUrl.c_str());
        for (size_t round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(c->Start(), ZR_OK);
            EXPECT_EQ(c->transportMode, k.mode);
            ASSERT_TRUE(server.WaitForMethod("PLAY", round, 5000));
            const zrtest::Request setup = server.RequestsOf("SETUP").at(round - 1);
            EXPECT_EQ(setup.url, server.Url("/live/trackID=0"));
            EXPECT_EQ(setup.Header("Transport").rfind(k.transport, 0), 0u)
                << setup.Header("Transport");
            EXPECT_EQ(setup.tunnelled, k.tunnelled);
            EXPECT_EQ(c->Stop(), ZR_OK);
            EXPECT_STREQ(c->hostUrl.GetText(), hostUrl.c_str());
        }
        EXPECT_EQ(server.RequestsOf("GET").size(), k.tunnelled ? 2u : 0u);
        EXPECT_EQ(c->Release(), 0);
    }
}

// The tunnel needs a second connection; when only the first can be made, the start fails and
// the control connection is closed again before the reconnect delay (no half-open session).
// The listener queues one connection and drops the second's handshake, so the POST connect
// runs into its time limit.
TEST_F(SessionLoop, TunnelPostFailureClosesControlConnection) {
    LoopbackPort server(true, 0);
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    rec.AttachTo(c);
    c->SetUrl(server.Url("rtsph").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(rec.WaitForEvents(1, 20000));
    EXPECT_EQ(rec.Events()[0].code, STREAM_EVENT_STATE);
    EXPECT_EQ(rec.Events()[0].error, ZR_STATE_FAILED);
    // The event follows the close, and the next attempt is 10000 ms away.
    EXPECT_EQ(c->GetHandle(), -1);
    EXPECT_EQ(c->tunnel.post.GetHandle(), -1);
    EXPECT_FALSE(c->tunnel.post.IsConnecting());
    EXPECT_EQ(CountPrinted("OnStart."), 0);
    EXPECT_EQ(c->Release(), 0);
}

// ---------------------------------------------------------------------------------------------
// Stream operations fed by OnFrame, and the events' error values.

CPacket* MakeFrame(uint8_t type, uint8_t codec, uint32_t length) {
    CPacket* p = CPacket::Acquire(length + 64, 0);
    p->FrameSetType(type);
    p->FrameSetCodec(codec);
    p->FrameSetLength(length);
    if (type != FRAME_TYPE_AUDIO) {
        p->FrameSetWidth(640);
        p->FrameSetHeight(480);
    } else {
        p->FrameSetFreq(8000);
    }
    memset(p->FrameGetData(), 0, length);
    return p;
}

// References held on a packet, read through AddRef/Release.
int32_t Refs(CPacket* p) {
    int32_t n = p->AddRef() - 1;
    p->Release();
    return n;
}

TEST_F(SessionLoop, KeyFrameKeptAcrossPFramesOneReferencePerQuery) {
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    rec.AttachTo(c);
    CPacket* out = reinterpret_cast<CPacket*>(&rec);
    EXPECT_EQ(c->GetKeyFrame(&out), ZR_ENOTREADY);
    EXPECT_EQ(out, nullptr);
    CZrMediaDesc* desc = reinterpret_cast<CZrMediaDesc*>(&rec);
    EXPECT_EQ(c->GetMediaDesc(&desc), ZR_ENOTREADY);
    EXPECT_EQ(desc, nullptr);
    EXPECT_EQ(c->OnFrame(nullptr), ZR_EINVAL);
    EXPECT_EQ(rec.frames, 0);

    CPacket* key = MakeFrame(FRAME_TYPE_I, CODEC_H264, 1000);
    ASSERT_EQ(c->OnFrame(key), 0);
    EXPECT_EQ(Refs(key), 2) << "the session keeps one reference";
    for (int i = 0; i < 3; ++i) {
        CPacket* p = MakeFrame(FRAME_TYPE_P, CODEC_H264, 200);
        ASSERT_EQ(c->OnFrame(p), 0);
        EXPECT_EQ(Refs(p), 1) << "P frames are not kept";
        p->Release();
        CPacket* got = nullptr;
        ASSERT_EQ(c->GetKeyFrame(&got), 0);
        EXPECT_EQ(got, key);
        EXPECT_EQ(Refs(key), 3 + i) << "one new reference per query";
    }
    EXPECT_EQ(rec.frames, 4);
    for (int i = 0; i < 3; ++i)
        key->Release();

    // A new key frame replaces the kept one and gives its reference back.
    CPacket* key2 = MakeFrame(FRAME_TYPE_I, CODEC_H264, 900);
    ASSERT_EQ(c->OnFrame(key2), 0);
    EXPECT_EQ(Refs(key), 1);
    CPacket* got = nullptr;
    ASSERT_EQ(c->GetKeyFrame(&got), 0);
    EXPECT_EQ(got, key2);
    got->Release();

    // The description: created by the first frame, handed out as an independent copy.
    ASSERT_EQ(c->GetMediaDesc(&desc), 0);
    ASSERT_NE(desc, nullptr);
    ASSERT_NE(desc->GetVideoHead(), nullptr);
    EXPECT_EQ(desc->GetVideoHead()->GetCodec(), CODEC_H264);
    CZrMediaDesc* again = nullptr;
    ASSERT_EQ(c->GetMediaDesc(&again), 0);
    EXPECT_NE(again, desc);
    desc->Release();
    again->Release();

    // The stop step lets go of both.
    c->OnStop();
    EXPECT_EQ(Refs(key2), 1);
    EXPECT_EQ(c->GetKeyFrame(&got), ZR_ENOTREADY);
    EXPECT_EQ(c->GetMediaDesc(&desc), ZR_ENOTREADY);
    key->Release();
    key2->Release();
    EXPECT_EQ(c->Release(), 0);
}

TEST_F(SessionLoop, AudioOnlyStreamHasNoKeyFrame) {
    CRTSPClient* c = new CRTSPClient();
    CPacket* a = MakeFrame(FRAME_TYPE_AUDIO, CODEC_G711A, 320);
    ASSERT_EQ(c->OnFrame(a), 0);
    a->Release();
    CPacket* got = nullptr;
    EXPECT_EQ(c->GetKeyFrame(&got), ZR_ENOTREADY);
    EXPECT_EQ(got, nullptr);
    CZrMediaDesc* desc = nullptr;
    ASSERT_EQ(c->GetMediaDesc(&desc), 0);
    EXPECT_EQ(desc->GetVideoHead(), nullptr);
    ASSERT_NE(desc->GetAudioHead(), nullptr);
    EXPECT_EQ(desc->GetAudioHead()->GetCodec(), CODEC_G711A);
    desc->Release();
    EXPECT_EQ(CountPrinted("Startup Time"), 0) << "only video frames time the startup";
    EXPECT_EQ(c->Release(), 0);
}

// The startup time is printed for the first video frame after a connect, once.
TEST_F(SessionLoop, StartupTimePrintedOncePerConnect) {
    CRTSPClient* c = new CRTSPClient();
    for (int connect = 1; connect <= 2; ++connect) {
        SCOPED_TRACE(connect);
        c->connectTime = CZrTime::GetTimeMS();
        CZrTime::AdvanceForTest(1500);
        for (int i = 0; i < 3; ++i) {
            CPacket* p = MakeFrame(i == 0 ? FRAME_TYPE_I : FRAME_TYPE_P, CODEC_H264, 100);
            c->OnFrame(p);
            p->Release();
        }
        ASSERT_EQ(CountPrinted("CRTSPClient::Startup Time = "), connect);
        std::string line;
        {
            std::lock_guard<std::mutex> guard(printedLock);
            for (const std::string& s : printed)
                if (s.find("Startup Time") != std::string::npos) line = s;
        }
        double ms = 0;
        ASSERT_EQ(sscanf(line.c_str(), "CRTSPClient::Startup Time = %lf ms\n", &ms), 1);
        EXPECT_GE(ms, 1500.0);
        EXPECT_EQ(line.substr(line.size() - 4), " ms\n");
        EXPECT_NE(line.find('.'), std::string::npos);
        c->OnStop();  // the next connect times its own first frame
    }
    EXPECT_EQ(c->Release(), 0);
}

// The meter counts every delivered frame; the stream reports its rate in kbit/s of 1000 bits.
// 1280000 bytes counted at once read over one second: 10240000 bit/s, 10240 kbit/s.
TEST_F(SessionLoop, BitRateIsMeterRateInKbits) {
    CRTSPClient* c = new CRTSPClient();
    EXPECT_EQ(c->GetBitRate(), 0u);
    for (int i = 0; i < 50; ++i) {
        CPacket* p = MakeFrame(i % 10 == 0 ? FRAME_TYPE_I : FRAME_TYPE_P, CODEC_H264, 25600);
        c->OnFrame(p);
        p->Release();
    }
    EXPECT_EQ(c->bitRate->GetRate(0), 10240000u);
    EXPECT_EQ(c->GetBitRate(), 10240u);
    c->OnStop();
    EXPECT_EQ(c->Release(), 0);
}

// Error values of the events: the state event maps its code, every other event carries 0.
TEST_F(SessionLoop, NotifyMapsReturnCodes) {
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    rec.AttachTo(c);
    c->SetUrl("rtsp://user:secret@10.0.0.5/live");
    struct Case {
        uint32_t code;
        int32_t result;
        int32_t error;
    } cases[] = {
        {STREAM_EVENT_STATE, 0, 0},
        {STREAM_EVENT_STATE, ZR_EAUTH, ZR_STATE_AUTH},
        {STREAM_EVENT_STATE, ZR_ETIMEOUT, ZR_STATE_TIMEOUT},
        {STREAM_EVENT_STATE, ZR_ERROR, ZR_STATE_FAILED},
        {STREAM_EVENT_STATE, ZR_ENOTREADY, ZR_STATE_FAILED},
        {STREAM_EVENT_STATE, ZR_EMALFORMED, ZR_STATE_FAILED},
        {STREAM_EVENT_STATE, 7, ZR_STATE_FAILED},
        {STREAM_EVENT_BROKEN, ZR_ERROR, 0},
        {STREAM_EVENT_BROKEN, ZR_EAUTH, 0},
        {1234, ZR_ETIMEOUT, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.code) + " " + std::to_string(k.result));
        size_t before = rec.Count();
        EXPECT_EQ(c->Notify(k.code, k.result), 0);
        ASSERT_EQ(rec.Count(), before + 1);
        Event e = rec.Events().back();
        EXPECT_EQ(e.code, k.code);
        EXPECT_EQ(e.error, k.error);
        EXPECT_EQ(e.url, "rtsp://user:secret@10.0.0.5/live");
    }
    EXPECT_EQ(c->Release(), 0);
}

// ---------------------------------------------------------------------------------------------
// Stop and Release from inside an observer, on the worker thread. None may deadlock, and none
// may free what the running callback still uses (AddressSanitizer watches these).

// On a failing connect.
TEST_F(SessionLoop, StopFromObserverOnFailedConnect) {
    LoopbackPort refused(false);
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    std::atomic<int> stopResult{1};
    rec.action = [&](uint32_t) { stopResult = c->Stop(); };
    rec.AttachTo(c);
    c->SetUrl(refused.Url("rtsp").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(rec.WaitForEvents(1));
    ASSERT_TRUE(WaitUntil([&] { return stopResult.load() == 0; }));
    EXPECT_TRUE(WaitUntil([] { return CurrentPool() == nullptr; }));
    // Stopped: no further attempt however long the wait.
    CZrTime::AdvanceForTest(3 * CRTSPClient::kReconnectDelayMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.Count(), 1u);
    EXPECT_FALSE(IsRunning(c));
    EXPECT_EQ(c->Stop(), 0);
    EXPECT_EQ(c->Release(), 0);
}

TEST_F(SessionLoop, ReleaseFromObserverOnFailedConnect) {
    LoopbackPort refused(false);
    std::atomic<bool> deleted{false};
    TrackedClient* c = new TrackedClient(&deleted);
    Recorder rec;
    rec.action = [&](uint32_t) { c->Release(); };
    rec.AttachTo(c);
    c->SetUrl(refused.Url("rtsp").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(rec.WaitForEvents(1));
    ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }));
    EXPECT_TRUE(WaitUntil([] { return CurrentPool() == nullptr; }));
    EXPECT_EQ(rec.Count(), 1u);
}

// On a connected session, from the timeout event that Poll posts: the pass ends at once and
// no broken-connection event follows; the callback closes the session after it unwinds.
TEST_F(SessionLoop, StopFromObserverOnLiveSession) {
    LoopbackPort server(true);
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    rec.action = [&](uint32_t code) {
        if (code == STREAM_EVENT_STATE) c->Stop();
    };
    rec.AttachTo(c);
    c->SetUrl(server.Url("rtsp").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(WaitPrinted("OnStart.", 1));
    CZrTime::AdvanceForTest(CRTSPClient::kConnectDataTimeoutMs + 100);
    ASSERT_TRUE(rec.WaitForEvents(1));
    EXPECT_TRUE(WaitPrinted("OnStop.", 1));
    // A Stop from another thread waits for the stop the observer began.
    EXPECT_EQ(c->Stop(), 0);
    EXPECT_EQ(c->GetHandle(), -1);
    EXPECT_EQ(CurrentPool(), nullptr);
    CZrTime::AdvanceForTest(3 * CRTSPClient::kReconnectDelayMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(rec.Count(), 1u) << "no broken-connection event after a stop";
    EXPECT_EQ(rec.Events()[0].error, ZR_STATE_TIMEOUT);
    EXPECT_EQ(CountPrinted("OnStart."), 1);
    EXPECT_EQ(c->Release(), 0);
}

TEST_F(SessionLoop, ReleaseFromObserverOnLiveSession) {
    LoopbackPort server(true);
    std::atomic<bool> deleted{false};
    TrackedClient* c = new TrackedClient(&deleted);
    Recorder rec;
    rec.action = [&](uint32_t code) {
        if (code == STREAM_EVENT_STATE) c->Release();
    };
    rec.AttachTo(c);
    c->SetUrl(server.Url("rtsp").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(WaitPrinted("OnStart.", 1));
    CZrTime::AdvanceForTest(CRTSPClient::kConnectDataTimeoutMs + 100);
    ASSERT_TRUE(rec.WaitForEvents(1));
    ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }));
    EXPECT_TRUE(WaitUntil([] { return CurrentPool() == nullptr; }));
    EXPECT_EQ(rec.Count(), 1u);
    EXPECT_EQ(CountPrinted("OnStop."), 1);
}

// An observer of one session stops another: that one closes at once, on the worker.
TEST_F(SessionLoop, ObserverStopsAnotherSession) {
    LoopbackPort refused(false);
    LoopbackPort server(true);
    CRTSPClient* a = new CRTSPClient();
    CRTSPClient* b = new CRTSPClient();
    a->SetUrl(refused.Url("rtsp").c_str());
    b->SetUrl(server.Url("rtsp").c_str());
    ASSERT_EQ(b->Start(), 0);
    ASSERT_TRUE(WaitPrinted("OnStart.", 1));
    Recorder rec;
    std::atomic<int> handleAfterStop{0};
    rec.action = [&](uint32_t) {
        if (IsRunning(b)) {
            b->Stop();
            handleAfterStop = b->GetHandle();
        }
    };
    rec.AttachTo(a);
    ASSERT_EQ(a->Start(), 0);
    ASSERT_TRUE(rec.WaitForEvents(1));
    ASSERT_TRUE(WaitUntil([&] { return !IsRunning(b); }));
    EXPECT_TRUE(WaitUntil([&] { return handleAfterStop.load() == -1; }));
    EXPECT_EQ(RunningClients(), 1);
    EXPECT_NE(CurrentPool(), nullptr);
    EXPECT_EQ(a->Release(), 0);
    EXPECT_EQ(b->Release(), 0);
}

// Stop then Start from the observer of the last session: it is closed and connects again
// straight away, still on a single worker.
TEST_F(SessionLoop, RestartFromObserver) {
    LoopbackPort refused(false);
    CRTSPClient* c = new CRTSPClient();
    Recorder rec;
    std::atomic<int> restarts{0};
    std::atomic<int> startResult{1};
    rec.action = [&](uint32_t) {
        if (restarts++ == 0) {
            c->Stop();
            startResult = c->Start();
        }
    };
    rec.AttachTo(c);
    c->SetUrl(refused.Url("rtsp").c_str());
    ASSERT_EQ(c->Start(), 0);
    // The restart needs no reconnect delay: the second attempt follows without moving time.
    ASSERT_TRUE(rec.WaitForEvents(2));
    EXPECT_EQ(startResult.load(), 0);
    EXPECT_TRUE(IsRunning(c));
    EXPECT_EQ(RunningClients(), 1);
    EXPECT_NE(CurrentPool(), nullptr);
    EXPECT_EQ(c->Release(), 0);
}

// On a playing session, from the frame event, deep inside the receive walk (connection,
// track, depacketizer): more frames wait in the same read, and the walk must stop at once and
// leave the tracks alive until it has unwound. Release deletes the client afterwards; Stop closes
// it with a TEARDOWN.
void PlayThenActOnFirstFrame(bool release) {
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
    ASSERT_EQ(server.Start(), 0);
    std::atomic<bool> deleted{false};
    TrackedClient* c = new TrackedClient(&deleted);
    Recorder rec;
    std::atomic<int> framesSeen{0};
    rec.action = [&](uint32_t code) {
        if (code != STREAM_EVENT_FRAME || framesSeen++ != 0) return;
        if (release)
            c->Release();
        else
            c->Stop();
    };
    rec.AttachTo(c);
    c->SetUrl(server.Url("/live").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(rec.WaitForEvents(1));
    ASSERT_EQ(rec.Events()[0].error, 0) << "the session plays";

    // Single-NAL packets (an IDR slice, then non-IDR slices), one frame per timestamp, all in
    // one write.
    std::string bytes;
    for (uint16_t i = 0; i < 6; ++i) {
        std::string nal = std::string(1, char(i == 0 ? 0x65 : 0x41)) + std::string(200, char(i));
        bytes += zrtest::Interleaved(
            0, zrtest::RtpPacket(96, uint16_t(100 + i), 3000u * (i + 1), true, nal));
    }
    ASSERT_TRUE(server.SendRaw(bytes));
    ASSERT_TRUE(WaitUntil([&] { return framesSeen.load() >= 1; }));
    if (release) {
        ASSERT_TRUE(WaitUntil([&] { return deleted.load(); }));
    } else {
        EXPECT_TRUE(server.WaitForMethod("TEARDOWN", 1, 10000));
        EXPECT_EQ(c->Stop(), 0);  // waits for the stop that the observer began
        EXPECT_EQ(c->GetHandle(), -1);
        EXPECT_EQ(c->videoTrack, nullptr);
    }
    EXPECT_TRUE(WaitUntil([] { return CurrentPool() == nullptr; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(framesSeen.load(), 1) << "frames were delivered after the stop";
    EXPECT_EQ(rec.Count(), 1u) << "no event after the stop";
    if (!release) {
        EXPECT_EQ(c->Release(), 0);
    }
}

TEST_F(SessionLoop, ReleaseFromFrameEvent) {
    PlayThenActOnFirstFrame(true);
}
TEST_F(SessionLoop, StopFromFrameEvent) {
    PlayThenActOnFirstFrame(false);
}

}  // namespace
