// No camera may stall another: faults that used to hold the one worker, each tried beside a
// healthy stream on the same module instance that keeps sending 25 frames a second in real time.
// For every case the healthy stream must deliver every frame with no gap over 250 ms and no
// error event, the faulty session must fail (or go on) as it should, its Stop must return within
// 1 s, and the process must stay bounded in memory.
//
// The whole table runs in a private network namespace with a mount namespace of its own, whose
// /etc/resolv.conf names a DNS server on loopback that swallows every query. The figures (longest
// gap, peak memory, Stop latency) go to $ZR_BUILD_DIR/reliability/ for scripts/reliability-report.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_rig.h"
#include "support/loopback_port.h"
#include "support/netns.h"
#include "support/reliability_log.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using zrtest::Request;
using zrtest::ScriptedServer;
using zrtest::TimedClient;
using zrtest::WatchedClient;

const int kFrameIntervalMs = 40;
const int kLongestGapMs = 250;
const int kStopLimitMs = 1000;
// A host name that only the swallowing DNS server could answer.
const char kDeadName[] = "camera.zr-dead.example";

int64_t Ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Resident and peak resident set of the process, in KiB.
long StatusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

// The healthy stream: its own scripted server, sending one frame every 40 ms from a thread.
class HealthyStream {
public:
    bool Start() {
        server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
        if (server.Start() != 0) return false;
        client = new TimedClient();
        client->SetUrl(server.Url("/healthy").c_str());
        if (client->Start() != 0 || client->WaitNote(STREAM_EVENT_STATE, 0) < 0) return false;
        pacer = std::thread([this] {
            Clock::time_point next = Clock::now();
            while (!stopping) {
                server.SendRaw(stream.Frame(zrtest::IdNal(sent % 25 == 0, uint32_t(sent))));
                ++sent;
                next += std::chrono::milliseconds(kFrameIntervalMs);
                std::this_thread::sleep_until(next);
            }
        });
        return client->WaitFrames(1, 2000);
    }
    // Every frame sent has been delivered (the last one may still wait for the next timestamp),
    // and nothing but the first "playing" event was posted.
    void Check() {
        stopping = true;
        if (pacer.joinable()) pacer.join();
        client->WaitFrames(size_t(sent), 1000);
        EXPECT_GE(client->FrameCount(), size_t(sent - 1));
        EXPECT_LE(client->FrameCount(), size_t(sent));
        EXPECT_EQ(client->NoteCount(), 1u) << client->Describe();
    }
    ~HealthyStream() {
        stopping = true;
        if (pacer.joinable()) pacer.join();
        if (client != nullptr) client->Release();
    }

    ScriptedServer server;
    TimedClient* client = nullptr;
    zrtest::RtpStream stream;
    std::atomic<bool> stopping{false};
    std::atomic<int> sent{0};
    std::thread pacer;
};

// What one case leaves running until it ends: servers, sockets, its sessions.
struct Fault {
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    std::vector<std::unique_ptr<zrtest::LoopbackPort>> ports;
    std::vector<WatchedClient*> clients;
    std::function<void()> whilePlaying;  // run once the session plays (a flood)

    WatchedClient* Open(const std::string& url) {
        WatchedClient* c = new WatchedClient(false);
        c->SetUrl(url.c_str());
        EXPECT_EQ(c->Start(), 0);
        clients.push_back(c);
        return c;
    }
    ScriptedServer& Server(zrtest::Handler handler) {
        servers.emplace_back(new ScriptedServer());
        servers.back()->OnRequest(std::move(handler));
        EXPECT_EQ(servers.back()->Start(), 0);
        return *servers.back();
    }
    // A listener whose accept queue is full: further SYNs go unanswered.
    std::string DeadHost() {
        ports.emplace_back(new zrtest::LoopbackPort(true, 0));
        ports.back()->FillBacklog();
        return ports.back()->Url("rtsp");
    }
};

// The SETUP reply of a standard server, with its Transport replaced.
zrtest::Handler WithSetupTransport(const std::string& transport) {
    zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
    return [standard, transport](const Request& r) -> std::string {
        if (r.method != "SETUP") return standard(r);
        return zrtest::Reply(r, 200, "Session: 5555\r\nTransport: " + transport + "\r\n");
    };
}

// Server requests with this much padding each, CSeq counting on.
std::string RequestFlood(int count, int& cseq) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n\r\n";
    return out;
}

// Interleaved packets whose padding count passes their start: each is refused with a diagnostic.
std::string MalformedFrames(int count) {
    std::string packet(40, '\0');
    packet[0] = char(0xA0);  // version 2, padding
    packet[1] = char(96);
    packet.back() = char(255);
    std::string out;
    for (int i = 0; i < count; ++i)
        out += zrtest::Interleaved(0, packet);
    return out;
}

// stderr replaced by a pipe that nobody reads, while it lives.
class DeafStderr {
public:
    DeafStderr() {
        if (pipe(ends) != 0) return;
        fflush(stderr);
        saved = dup(STDERR_FILENO);
        dup2(ends[1], STDERR_FILENO);
    }
    ~DeafStderr() {
        if (saved >= 0) {
            dup2(saved, STDERR_FILENO);
            close(saved);
        }
        for (int e : ends)
            if (e >= 0) close(e);
    }

private:
    int ends[2] = {-1, -1};
    int saved = -1;
};

struct Case {
    const char* name;
    // Sets the fault up; returns when its sessions have started.
    std::function<void(Fault&)> start;
    int32_t expected;  // the result of each session's first state event; 1: none in the window
    int windowMs;      // how long the healthy stream is watched beside it
    int failAfterMs;   // the failure may come no sooner (a wait that runs out at its limit)
};

TEST(FaultsWorker, NoFaultStallsTheHealthyStream) {
    char resolvConf[] = "/tmp/zr-resolv-XXXXXX";
    if (!InPrivateNetns()) {
        int fd = mkstemp(resolvConf);
        ASSERT_GE(fd, 0);
        const std::string text = "nameserver 127.0.0.1\noptions timeout:10 attempts:1\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
        struct Remove {
            const char* path;
            ~Remove() { unlink(path); }
        } remove{resolvConf};
        ZR_IN_PRIVATE_NETNS_WITH_RESOLVER(resolvConf);
    }
    ASSERT_TRUE(InPrivateNetns());
    zrtest::ReliabilityLog log;

    // The DNS server that swallows every query.
    int dns = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in dnsAddress = {};
    dnsAddress.sin_family = AF_INET;
    dnsAddress.sin_port = htons(53);
    dnsAddress.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(dns, reinterpret_cast<sockaddr*>(&dnsAddress), sizeof(dnsAddress)), 0);

    HealthyStream healthy;
    ASSERT_TRUE(healthy.Start());

    const Case cases[] = {
        {"unanswered SYN", [](Fault& f) { f.Open(f.DeadHost()); }, ZR_ERROR, 6500, 4900},
        {"DNS server that never answers",
         [](Fault& f) { f.Open(std::string("rtsp://") + kDeadName + ":554/live"); }, ZR_ERROR,
         6500, 4900},
        {"silent server",
         [](Fault& f) {
             ScriptedServer& s = f.Server(zrtest::StandardScript(zrtest::SimpleSdp(false)));
             s.SetSilent(true);
             f.Open(s.Url("/silent"));
         },
         1, 3000, 0},
        {"server that stops reading, answers and TEARDOWN pending",
         [](Fault& f) {
             ScriptedServer& s = f.Server(zrtest::StandardScript(zrtest::SimpleSdp(false)));
             f.Open(s.Url("/deaf"));
             f.whilePlaying = [&s, &f] {
                 s.SetDeaf(true);
                 int cseq = 0;
                 for (int i = 0; i < 400 && f.clients[0]->Count(STREAM_EVENT_BROKEN) == 0; ++i) {
                     s.SendRaw(RequestFlood(2000, cseq));
                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                 }
             };
         },
         ZR_EMALFORMED, 3000, 0},
        {"request flood with a Session id of 60000 bytes",
         [](Fault& f) {
             zrtest::ScriptOptions options;
             options.session = std::string(60000, 's');
             ScriptedServer& s =
                 f.Server(zrtest::StandardScript(zrtest::SimpleSdp(false), options));
             f.Open(s.Url("/huge"));
             int cseq = 0;
             s.SendRaw(RequestFlood(1000, cseq));
         },
         ZR_EMALFORMED, 2000, 0},
        {"malformed-frame flood, stderr a pipe nobody reads",
         [](Fault& f) {
             ScriptedServer& s = f.Server(zrtest::StandardScript(zrtest::SimpleSdp(false)));
             f.Open(s.Url("/garbage"));
             f.whilePlaying = [&s] {
                 for (int i = 0; i < 50; ++i) {
                     s.SendRaw(MalformedFrames(2000));
                     std::this_thread::sleep_for(std::chrono::milliseconds(20));
                 }
             };
         },
         0, 3000, 0},
        {"multicast destination given as a name",
         [](Fault& f) {
             ScriptedServer& s = f.Server(WithSetupTransport(
                 std::string("RTP/AVP;multicast;destination=") + kDeadName + ";port=5000-5001"));
             f.Open(s.Url("/named", "rtspm"));
         },
         ZR_EMALFORMED, 2000, 0},
        {"10 dead cameras at once",
         [](Fault& f) {
             for (int i = 0; i < 5; ++i) {
                 f.Open(f.DeadHost());
                 f.Open("rtsp://cam" + std::to_string(i) + "." + kDeadName + ":554/live");
             }
         },
         ZR_ERROR, 7000, 4900},
        {"10 dead cameras stopped while connecting",
         [](Fault& f) {
             for (int i = 0; i < 5; ++i) {
                 f.Open(f.DeadHost());
                 f.Open("rtsp://stop" + std::to_string(i) + "." + kDeadName + ":554/live");
             }
         },
         1, 1500, 0},
    };

    const long rssStart = StatusKiB("VmRSS:");
    int64_t longestGap = 0, longestStop = 0;
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int failuresBefore = result->total_part_count();
        const Clock::time_point begin = Clock::now();
        const uint64_t beginMs = CZrTime::GetTimeMS();
        std::unique_ptr<Fault> fault(new Fault());
        {
            std::unique_ptr<DeafStderr> deaf;
            zrtest::PrintCapture capture;
            if (std::strstr(c.name, "stderr") != nullptr) deaf.reset(new DeafStderr());
            c.start(*fault);
            if (fault->whilePlaying) {
                EXPECT_GE(fault->clients[0]->WaitNote(STREAM_EVENT_STATE, 0, 0, 5000), 0);
                fault->whilePlaying();
            }
            const Clock::time_point end = begin + std::chrono::milliseconds(c.windowMs);
            while (Clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (deaf) {
                // The flood's diagnostics came a few times a second, the rest counted.
                const int lines = capture.Count("Parse RTP/RTCP Data Error");
                EXPECT_GT(lines, 0);
                EXPECT_LE(lines, int(CZrReport::kPerPeriod) * (c.windowMs / 1000 + 2));
                EXPECT_GE(capture.Count("more like this: Parse RTP/RTCP Data Error"), 1);
            }
        }
        for (WatchedClient* client : fault->clients) {
            // The first state event other than "playing".
            int failure = -1;
            const std::vector<WatchedClient::Note> notes = client->Notes();
            for (size_t i = 0; i < notes.size() && failure < 0; ++i)
                if (notes[i].code == STREAM_EVENT_STATE && notes[i].result != 0) failure = int(i);
            if (c.expected == 1) {
                EXPECT_EQ(client->NoteCount(), 0u) << client->Describe();
            } else if (c.expected == 0) {
                EXPECT_EQ(failure, -1) << client->Describe();
                EXPECT_GE(client->Find(STREAM_EVENT_STATE, 0), 0) << client->Describe();
            } else {
                ASSERT_GE(failure, 0) << client->Describe();
                EXPECT_EQ(notes[size_t(failure)].result, c.expected) << client->Describe();
                EXPECT_GE(notes[size_t(failure)].atMs - beginMs, uint64_t(c.failAfterMs));
            }
        }
        const int64_t gap = healthy.client->LongestGapSince(begin);
        EXPECT_LE(gap, kLongestGapMs);
        int64_t stop = 0;
        for (WatchedClient* client : fault->clients) {
            const Clock::time_point before = Clock::now();
            client->Release();
            stop = std::max<int64_t>(stop, Ms(Clock::now() - before));
        }
        EXPECT_LE(stop, kStopLimitMs);
        longestGap = std::max(longestGap, gap);
        longestStop = std::max(longestStop, stop);
        const bool rowFailed = result->total_part_count() != failuresBefore;
        log.Row({"fault", "worker never waits", c.name,
                 c.expected == 1 || c.expected == 0 ? "went on" : "failed alone",
                 rowFailed ? "FAILED" : "ok"});
        fault.reset();
        if (std::strstr(c.name, "DNS") != nullptr) {
            // The lookup did reach the server that swallows it.
            char query[512];
            EXPECT_GT(recv(dns, query, sizeof(query), MSG_DONTWAIT), 0);
        }
    }
    healthy.Check();
    const long rssEnd = StatusKiB("VmRSS:");
    const long peak = StatusKiB("VmHWM:");
    // A flood that piled up answers or diagnostics would show here.
    EXPECT_LT(rssEnd - rssStart, 64 * 1024) << rssStart << " -> " << rssEnd;
    log.Row({"waits", "longest gap ms", std::to_string(longestGap)});
    log.Row({"waits", "frames delivered", std::to_string(healthy.client->FrameCount())});
    log.Row({"waits", "peak rss KiB", std::to_string(peak)});
    log.Row({"waits", "rss growth KiB", std::to_string(rssEnd - rssStart)});
    log.Row({"waits", "longest stop ms", std::to_string(longestStop)});
    log.Row({"waits", "verdict", zrtest::Verdict()});
    close(dns);
}

// Threads of this process named like the module's worker.
int WorkerThreads() {
    int n = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* t = readdir(tasks)) {
        if (t->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + t->d_name + "/comm");
        std::string name;
        n += std::getline(in, name) && name == "RTSPSocket";
    }
    closedir(tasks);
    return n;
}

// A TEARDOWN that the connection cannot take at once (the server stopped reading, its window and
// the client's socket full of answers to its requests) is finished by the worker when the server
// reads again, or the connection is closed at the 2 s limit: when the only other session on the
// module waits out its reconnect delay, and when the stream is the module's last. Stop returns
// at once either way.
TEST(FaultsWorker, TeardownLeftToWriteIsFinishedOrGivenUpWithin2s) {
    struct Row {
        const char* name;
        bool idleNeighbour;  // a session that failed and waits 10 s to reconnect
        int readsAgainMs;    // when the server reads again, after Stop
        bool teardownArrives;
    };
    const Row rows[] = {
        {"last stream, server reads again at 0.3 s", false, 300, true},
        {"beside an idle session, server reads again at 0.3 s", true, 300, true},
        {"last stream, server reads again at 2.5 s", false, 2500, false},
        {"beside an idle session, server reads again at 2.5 s", true, 2500, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zrtest::LoopbackPort refused(false);
        WatchedClient* idle = nullptr;
        if (row.idleNeighbour) {
            idle = new WatchedClient(false);
            idle->SetUrl(refused.Url("rtsp").c_str());
            ASSERT_EQ(idle->Start(), 0);
            ASSERT_GE(idle->WaitNote(STREAM_EVENT_STATE, ZR_ERROR, 0, 3000), 0);
        }
        ScriptedServer server;
        server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
        server.SetReceiveBuffer(4096);
        ASSERT_EQ(server.Start(), 0);
        WatchedClient* client = new WatchedClient(false);
        client->SetUrl(server.Url("/deaf").c_str());
        ASSERT_EQ(client->Start(), 0);
        ASSERT_GE(client->WaitNote(STREAM_EVENT_STATE, 0, 0, 5000), 0);
        // A few KiB fill the client's socket; the rest of the answers (about 40 KiB, under the
        // send cap) wait in its send buffer, ahead of the TEARDOWN.
        int small = 4096;
        ASSERT_EQ(setsockopt(client->GetHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
        server.SetDeaf(true);
        int cseq = 0;
        server.SendRaw(RequestFlood(800, cseq));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_EQ(client->Count(STREAM_EVENT_BROKEN), 0) << client->Describe();

        const Clock::time_point stop = Clock::now();
        client->Release();
        EXPECT_LE(Ms(Clock::now() - stop), kStopLimitMs);
        std::this_thread::sleep_until(stop + std::chrono::milliseconds(row.readsAgainMs));
        server.SetDeaf(false);
        if (row.teardownArrives) {
            EXPECT_TRUE(server.WaitForMethod("TEARDOWN", 1, 2000 - row.readsAgainMs));
            EXPECT_TRUE(server.WaitForClose(0, 500));
        } else {
            // Closed at the limit: the server finds the end of the stream once it reads, and
            // the TEARDOWN, still in the client's buffer then, never comes.
            EXPECT_TRUE(server.WaitForClose(0, 500));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(server.RequestsOf("TEARDOWN").empty());
        }
        if (idle != nullptr) {
            EXPECT_EQ(idle->NoteCount(), 1u) << idle->Describe();  // still waiting
            idle->Release();
        }
        // The worker that was left to finish the TEARDOWN ends once it is done.
        EXPECT_TRUE(zrtest::WaitUntil([] { return WorkerThreads() == 0; }, 3000));
    }
}

}  // namespace
