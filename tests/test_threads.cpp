// Host threads against the worker thread: Start and Stop of many streams from several threads,
// the stream queries while frames arrive, observers attaching and detaching while events are
// committed, and Stop or Release from an observer while other threads work. These are the
// tests of the ThreadSanitizer build; in the other builds they check that nothing deadlocks,
// leaks or returns an unexpected result.
//
// Servers are loopback only: the scripted server (live sessions that reach PLAY and receive
// interleaved frames) and a port that was bound and closed again (connects refused). Every loop
// is bounded in count and every wait in time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ZrRtsp.h"
#include "rtsp/rtspclient.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/zrprintf.h"
#include "support/loopback_port.h"
#include "support/session_helpers.h"

namespace {

using zrtest::CurrentPool;

using zrtest::WaitUntil;

int32_t RunningClients() {
    CZrGuard guard(CRTSPClient::PoolLock());
    return CRTSPClient::runningClients;
}

void Pause(std::mt19937& rng, int maxUs) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % unsigned(maxUs + 1)));
}

// Reads a stream the way a host's other threads do; every packet and description handed out
// is read through and given back. Returns false when something handed out is not what it says.
bool QueryStream(IZrStream* stream) {
    bool ok = true;
    CPacket* key = nullptr;
    if (stream->GetKeyFrame(&key) == 0) {
        if (key == nullptr || !key->FrameIsKey()) return false;
        uint32_t sum = 0;
        for (uint32_t i = 0; i < key->FrameGetLength(); ++i)
            sum += key->FrameGetData()[i];
        ok = sum != 0xFFFFFFFFu;
        key->Release();
    } else if (key != nullptr) {
        return false;
    }
    CZrMediaDesc* desc = nullptr;
    if (stream->GetMediaDesc(&desc) == 0) {
        if (desc == nullptr) return false;
        if (desc->GetVideoHead() != nullptr && desc->GetVideoHead()->GetCodec() != CODEC_H264)
            ok = false;
        desc->Release();
    }
    stream->GetBitRate();
    return ok;
}

CPacket* MakeFrame(uint8_t type, uint8_t codec, uint32_t length, uint8_t fill) {
    CPacket* p = CPacket::Acquire(length + 64, 0);
    p->FrameSetType(type);
    p->FrameSetCodec(codec);
    p->FrameSetLength(length);
    if (type == FRAME_TYPE_AUDIO) {
        p->FrameSetFreq(8000);
    } else {
        p->FrameSetWidth(640);
        p->FrameSetHeight(480);
    }
    std::memset(p->FrameGetData(), fill, length);
    return p;
}

// H.264 over RTP as the scripted server sends it: single NAL unit packets (RFC 6184 5.6), the
// parameter sets of the SDP in front of each IDR picture.
std::vector<std::string> H264Frame(bool key, uint16_t& seq, uint32_t timestamp) {
    static const std::string sps("\x67\x42\x00\x1f\x95\xa8\x14\x01\x6e\x40", 10);
    static const std::string pps("\x68\xce\x3c\x80", 4);
    std::vector<std::string> nals;
    if (key) {
        nals = {sps, pps, std::string("\x65\x88\x84\x00", 4) + std::string(600, '\x5a')};
    } else {
        nals = {std::string("\x41\x9a\x02\x00", 4) + std::string(200, '\x3c')};
    }
    std::vector<std::string> packets;
    for (size_t i = 0; i < nals.size(); ++i)
        packets.push_back(
            zrtest::RtpPacket(96, seq++, timestamp, i + 1 == nals.size(), nals[i], 0x0A0B0C0D));
    return packets;
}

// Frames of a live session: H.264 on channel 0 (a key frame every tenth), PCMA on channel 2.
class FrameFeed {
public:
    bool SendFrame(zrtest::ScriptedServer& server, int connection) {
        bool ok = true;
        for (const std::string& p : H264Frame(frame % 10 == 0, videoSeq, videoTs))
            ok = server.SendInterleaved(0, p, connection) && ok;
        ok = server.SendInterleaved(2,
                                    zrtest::RtpPacket(8, audioSeq++, audioTs, false,
                                                      std::string(160, '\xd5'), 0x01020304),
                                    connection) &&
             ok;
        ++frame;
        videoTs += 3600;
        audioTs += 160;
        return ok;
    }

private:
    int frame = 0;
    uint16_t videoSeq = 1, audioSeq = 1;
    uint32_t videoTs = 90000, audioTs = 8000;
};

// Observer that records whether it was called after the host had detached it.
class Watcher : public CZrObject {
public:
    int32_t OnEvent(CZrObject*, uint32_t code, void*, void*) {
        if (detached.load()) lateCalls.fetch_add(1);
        if (code == STREAM_EVENT_FRAME) frames.fetch_add(1);
        return 0;
    }
    static ZrSignalHandler Handler() { return static_cast<ZrSignalHandler>(&Watcher::OnEvent); }

    std::atomic<bool> detached{false};
    std::atomic<int> frames{0};
    static std::atomic<int> lateCalls;
};
std::atomic<int> Watcher::lateCalls{0};

class Threads : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_TRUE(WaitUntil([] { return CurrentPool() == nullptr; }, 10000))
            << "a test left a session started";
        EXPECT_EQ(RunningClients(), 0);
    }
};

class ThreadsStartStop : public Threads {};
class ThreadsMedia : public Threads {};
class ThreadsObserver : public Threads {};

// ---------------------------------------------------------------------------------------------
// Start and Stop.

// Four host threads, each with its own streams (live ones on the scripted server over TCP and
// UDP, refused ones), start and stop them over and over and sometimes release one and make a
// new one. The shared pool comes and goes with the last stream; every call succeeds.
TEST_F(ThreadsStartStop, StreamsOfSeveralThreads) {
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    ASSERT_EQ(server.Start(), 0);
    zrtest::LoopbackPort refusedPort(false);
    const std::string refused = refusedPort.Url("rtsp", "/refused");
    const std::string urls[3] = {server.Url("/live"), server.Url("/live", "rtspu"), refused};

    const int kThreads = 4, kStreams = 3, kRounds = 30;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(unsigned(t) + 1);
            std::vector<IZrStream*> streams;
            for (int s = 0; s < kStreams; ++s) {
                CRTSPClient* c = new CRTSPClient();
                c->SetUrl(urls[(t + s) % 3].c_str());
                streams.push_back(c);
            }
            for (int round = 0; round < kRounds; ++round) {
                for (IZrStream* s : streams)
                    if (s->Start() != 0) failures.fetch_add(1);
                Pause(rng, 5000);
                for (IZrStream* s : streams)
                    if (!QueryStream(s)) failures.fetch_add(1);
                for (IZrStream* s : streams)
                    if (s->Stop() != 0) failures.fetch_add(1);
                if (round % 4 == 3) {
                    size_t i = rng() % streams.size();
                    streams[i]->Start();  // released while running: Release stops it first
                    if (streams[i]->Release() != 0) failures.fetch_add(1);
                    CRTSPClient* c = new CRTSPClient();
                    c->SetUrl(urls[rng() % 3].c_str());
                    streams[i] = c;
                }
            }
            for (IZrStream* s : streams)
                if (s->Release() != 0) failures.fetch_add(1);
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(server.RequestsOf("DESCRIBE").size(), 0u) << "no live session reached the server";
}

// Several threads start and stop one stream: exactly one Start of a stopped stream succeeds,
// the others report -7, and the stream ends stopped with the pool gone.
TEST_F(ThreadsStartStop, OneStreamFromSeveralThreads) {
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
    ASSERT_EQ(server.Start(), 0);
    CRTSPClient* c = new CRTSPClient();
    c->SetUrl(server.Url("/live").c_str());
    std::atomic<int> unexpected{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(unsigned(t) + 11);
            for (int i = 0; i < 20; ++i) {
                int32_t r = c->Start();
                if (r != 0 && r != ZR_ENOTREADY) unexpected.fetch_add(1);
                Pause(rng, 2000);
                if (!QueryStream(c)) unexpected.fetch_add(1);
                if (c->Stop() != 0) unexpected.fetch_add(1);
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(c->Stop(), 0);
    EXPECT_EQ(c->Release(), 0);
}

// ---------------------------------------------------------------------------------------------
// Queries while frames arrive.

// A thread that plays the worker hands frames to OnFrame and now and then closes the session
// (OnStop frees the key frame and the description), while host threads query the stream and
// attach and detach observers. Detach is final: a detached observer is deleted at once and
// never called again.
TEST_F(ThreadsMedia, QueriesAndObserversWhileOnFrameDelivers) {
    CRTSPClient* c = new CRTSPClient();
    c->SetUrl("rtsp://127.0.0.1:554/live");
    Watcher::lateCalls = 0;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};

    std::thread worker([&] {
        for (int i = 0; i < 3000; ++i) {
            uint8_t type =
                i % 3 == 2 ? FRAME_TYPE_AUDIO : (i % 30 == 0 ? FRAME_TYPE_I : FRAME_TYPE_P);
            CPacket* p = MakeFrame(type, type == FRAME_TYPE_AUDIO ? CODEC_G711A : CODEC_H264,
                                   type == FRAME_TYPE_I ? 4000 : 300, uint8_t(i));
            if (c->OnFrame(p) != 0) bad.fetch_add(1);
            p->Release();
            if (i % 500 == 499) c->OnStop();
        }
        done = true;
    });
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t) {
        hosts.emplace_back([&] {
            while (!done.load())
                if (!QueryStream(c)) bad.fetch_add(1);
        });
    }
    hosts.emplace_back([&] {
        std::mt19937 rng(7);
        while (!done.load()) {
            std::unique_ptr<Watcher> w(new Watcher());
            c->Attach(w.get(), Watcher::Handler());
            Pause(rng, 200);
            c->Detach(w.get(), Watcher::Handler());
            w->detached = true;
        }
    });
    worker.join();
    for (std::thread& t : hosts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Watcher::lateCalls.load(), 0) << "an observer was called after its Detach";
    c->OnStop();
    EXPECT_EQ(c->Release(), 0);
}

// A live session on the worker: the scripted server sends H.264 and PCMA over the control
// connection while host threads read the key frame, the description and the bit rate, and
// observers come and go. The key frame handed out is always a whole key frame.
TEST_F(ThreadsMedia, LiveSessionQueriedWhileFramesArrive) {
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    ASSERT_EQ(server.Start(), 0);
    CRTSPClient* c = new CRTSPClient();
    zrtest::EventLog log;
    log.AttachTo(c);
    c->SetUrl(server.Url("/live").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return log.Has(STREAM_EVENT_STATE, 0); }, 10000))
        << "the session did not reach PLAY";
    const int connection = server.ConnectionCount() - 1;

    Watcher::lateCalls = 0;
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t) {
        hosts.emplace_back([&] {
            while (!done.load())
                if (!QueryStream(c)) bad.fetch_add(1);
        });
    }
    hosts.emplace_back([&] {
        std::mt19937 rng(3);
        while (!done.load()) {
            std::unique_ptr<Watcher> w(new Watcher());
            c->Attach(w.get(), Watcher::Handler());
            Pause(rng, 500);
            c->Detach(w.get(), Watcher::Handler());
            w->detached = true;
        }
    });
    FrameFeed feed;
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(feed.SendFrame(server, connection));
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(WaitUntil([&] { return log.Frames() >= 2 * 300 - 2; }, 10000))
        << "frames delivered: " << log.Frames();
    done = true;
    for (std::thread& t : hosts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(Watcher::lateCalls.load(), 0);
    CPacket* key = nullptr;
    ASSERT_EQ(c->GetKeyFrame(&key), 0);
    EXPECT_TRUE(key->FrameIsKey());
    key->Release();
    EXPECT_EQ(c->Release(), 0);
}

// ---------------------------------------------------------------------------------------------
// Stop and Release from an observer while host threads work.

// The observer of a live session stops it on the worker, from a frame event, while host threads
// query it and another host thread stops it too. Both stops complete; the session sends its
// TEARDOWN once and is stopped.
TEST_F(ThreadsObserver, StopFromObserverWhileHostStopsAndQueries) {
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
    ASSERT_EQ(server.Start(), 0);
    CRTSPClient* c = new CRTSPClient();
    zrtest::EventLog log;
    log.AttachTo(c);
    c->SetUrl(server.Url("/live").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return log.Has(STREAM_EVENT_STATE, 0); }, 10000));
    const int connection = server.ConnectionCount() - 1;

    std::atomic<int> observerStops{0};
    struct Stopper : public CZrObject {
        CRTSPClient* stream = nullptr;
        std::atomic<int>* stops = nullptr;
        int32_t OnEvent(CZrObject*, uint32_t code, void*, void*) {
            if (code == STREAM_EVENT_FRAME && stops->fetch_add(1) == 2) stream->Stop();
            return 0;
        }
    } stopper;
    stopper.stream = c;
    stopper.stops = &observerStops;
    ASSERT_EQ(c->Attach(&stopper, static_cast<ZrSignalHandler>(&Stopper::OnEvent)), 0);

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t) {
        hosts.emplace_back([&] {
            while (!done.load())
                if (!QueryStream(c)) bad.fetch_add(1);
        });
    }
    FrameFeed feed;
    for (int i = 0; i < 10; ++i)
        feed.SendFrame(server, connection);
    ASSERT_TRUE(WaitUntil([&] { return observerStops.load() >= 3; }, 10000));
    std::thread hostStop([&] {
        if (c->Stop() != 0) bad.fetch_add(1);
    });
    hostStop.join();
    EXPECT_EQ(c->GetHandle(), -1) << "the host's Stop returned before the session was closed";
    done = true;
    for (std::thread& t : hosts)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_TRUE(server.WaitForMethod("TEARDOWN", 1, 5000));
    EXPECT_EQ(server.RequestsOf("TEARDOWN").size(), 1u);
    c->Detach(&stopper, static_cast<ZrSignalHandler>(&Stopper::OnEvent));
    EXPECT_EQ(c->Release(), 0);
}

// Observers release their own streams from inside events (refused connects, on the worker)
// while other host threads start and stop streams of their own: the pool keeps serving the
// survivors and goes when the last one stops.
TEST_F(ThreadsObserver, ReleaseFromObserversWhileOtherThreadsStartStop) {
    zrtest::LoopbackPort refusedPort(false);
    const std::string refused = refusedPort.Url("rtsp", "/r");
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
    ASSERT_EQ(server.Start(), 0);

    struct Releaser : public CZrObject {
        IZrStream* stream = nullptr;
        std::atomic<int>* released = nullptr;
        int32_t OnEvent(CZrObject*, uint32_t code, void*, void*) {
            if (code == STREAM_EVENT_STATE && stream != nullptr) {
                IZrStream* s = stream;
                stream = nullptr;
                s->Release();
                released->fetch_add(1);
            }
            return 0;
        }
    };
    const int kReleasers = 6;
    std::atomic<int> released{0};
    std::vector<std::unique_ptr<Releaser>> releasers;
    std::atomic<int> bad{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 2; ++t) {
        others.emplace_back([&, t] {
            std::mt19937 rng(unsigned(t) + 21);
            CRTSPClient* own = new CRTSPClient();
            own->SetUrl(server.Url("/live").c_str());
            for (int i = 0; i < 15; ++i) {
                if (own->Start() != 0) bad.fetch_add(1);
                Pause(rng, 3000);
                if (own->Stop() != 0) bad.fetch_add(1);
            }
            own->Release();
        });
    }
    for (int i = 0; i < kReleasers; ++i) {
        releasers.emplace_back(new Releaser());
        CRTSPClient* c = new CRTSPClient();
        releasers.back()->stream = c;
        releasers.back()->released = &released;
        c->Attach(releasers.back().get(), static_cast<ZrSignalHandler>(&Releaser::OnEvent));
        c->SetUrl(refused.c_str());
        if (c->Start() != 0) bad.fetch_add(1);
    }
    EXPECT_TRUE(WaitUntil([&] { return released.load() == kReleasers; }, 20000))
        << "released from observers: " << released.load();
    for (std::thread& t : others)
        t.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
