// Faults on the control connection of a live session, on the module's one worker: connections
// cut (closed or reset) at every step of the handshake, inside a reply and inside an interleaved
// frame; replies trickled a byte at a time; a server that never answers; hostile reply heads and
// bodies. Every case ends with the session either going on or recovering: the failure posted
// with its exact code, a broken-connection event, no new connection before the 10 s delay, a new
// one after it, and playing again on that one. Meanwhile a second stream on the same worker
// keeps delivering every frame (the Bystander), so no case may hang the worker; the ASan build
// finds what a case leaks.
//
// Every case writes its outcome to $ZR_BUILD_DIR/reliability/ for scripts/reliability-report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_rig.h"
#include "support/reliability_log.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"

namespace {

using zrtest::Request;
using zrtest::ScriptedServer;
using zrtest::WatchedClient;

// The figures a host relies on, written out rather than taken from the module's constants: the
// next connect 10 s after a failure, the data timer 20 s after connecting.
const uint32_t kDelayMs = 10000;
const uint32_t kFirstFrameLimitMs = 20000;
// The data timer once frames came: 10 s after the last one.
const uint32_t kFrameLimitMs = 10000;
// Test-clock time left before a timer's end when checking that it has not run out yet: more than
// the real time a loaded machine may take between the two checks.
const uint32_t kSlackMs = 3000;
// How late after its figure a timer may be seen to run out: one clock step of AdvanceClock and
// the real time of a loaded machine.
const uint32_t kLateMs = 2500;

class Faults : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bystander.Start()); }
    void TearDown() override { bystander.Check(); }

    WatchedClient* StartSession(ScriptedServer& server) {
        WatchedClient* c = new WatchedClient();
        c->SetUrl(server.Url("/live").c_str());
        EXPECT_EQ(c->Start(), 0);
        return c;
    }

    // The session failed with `result` and posted the broken event: returns that event's index.
    int ExpectFailure(WatchedClient* c, int32_t result, size_t from = 0) {
        int broken = c->WaitNote(STREAM_EVENT_BROKEN, 0, from, 20000, true);
        EXPECT_GE(broken, 1) << c->Describe();
        if (broken < 1) return -1;
        std::vector<WatchedClient::Note> notes = c->Notes();
        EXPECT_EQ(notes[broken - 1].code, uint32_t(STREAM_EVENT_STATE)) << c->Describe();
        EXPECT_EQ(notes[broken - 1].result, result) << c->Describe();
        return broken;
    }

    // After the failure: no connection before the delay, one after it, playing again on it.
    bool ExpectReconnect(WatchedClient* c, ScriptedServer& server, int broken, bool plays = true) {
        EXPECT_TRUE(bystander.Pump());  // the failed pass has returned and armed the delay
        const int before = server.ConnectionCount();
        // Real time passes too: stay well short of the delay, then go past it.
        EXPECT_TRUE(zrtest::AdvanceClock(kDelayMs - kSlackMs, bystander));
        EXPECT_EQ(server.ConnectionCount(), before) << "connected again before the delay";
        EXPECT_TRUE(zrtest::AdvanceClock(kSlackMs, bystander));
        bool ok = server.WaitForConnections(before + 1, 10000);
        EXPECT_TRUE(ok) << "no new connection after the delay";
        if (ok && plays) {
            const int played = c->WaitNote(STREAM_EVENT_STATE, 0, size_t(broken) + 1);
            ok = played >= 0;
            EXPECT_TRUE(ok) << "not playing after the reconnection: " << c->Describe();
            if (ok) {
                // Playing again comes a few replies after the connect, itself 10 s on.
                const std::vector<WatchedClient::Note> notes = c->Notes();
                const uint64_t took = notes[size_t(played)].atMs - notes[size_t(broken)].atMs;
                EXPECT_GE(took, kDelayMs);
                EXPECT_LE(took, kDelayMs + kLateMs);
            }
        }
        return ok && !HasFailure();
    }

    zrtest::Bystander bystander;
    zrtest::ReliabilityLog log;
};

// ---------------------------------------------------------------------------------------------
// The connection cut at every step of the handshake and inside what the server sends.

enum class Cut {
    kNoReply,     // the request arrives, the server cuts without answering
    kHalfReply,   // half of the reply, then the cut
    kAfterReply,  // the whole reply, then the cut
    kInFrame,     // after the PLAY reply: two frames, half of a third
    kInHeader,    // after the PLAY reply: two frames, two bytes of a third's 4-byte header
};

TEST_F(Faults, ConnectionCutAtEveryStep) {
    struct Case {
        const char* name;
        const char* method;
        Cut cut;
    } cases[] = {
        {"after DESCRIBE, no reply", "DESCRIBE", Cut::kNoReply},
        {"inside the DESCRIBE reply", "DESCRIBE", Cut::kHalfReply},
        {"after the DESCRIBE reply", "DESCRIBE", Cut::kAfterReply},
        {"after SETUP, no reply", "SETUP", Cut::kNoReply},
        {"inside the SETUP reply", "SETUP", Cut::kHalfReply},
        {"after the SETUP reply", "SETUP", Cut::kAfterReply},
        {"after PLAY, no reply", "PLAY", Cut::kNoReply},
        {"inside the PLAY reply", "PLAY", Cut::kHalfReply},
        {"after the PLAY reply", "PLAY", Cut::kAfterReply},
        {"inside an interleaved frame", "PLAY", Cut::kInFrame},
        {"inside an interleaved frame header", "PLAY", Cut::kInHeader},
    };
    const std::string sdp = zrtest::SimpleSdp(false);
    for (bool reset : {false, true}) {
        for (const Case& k : cases) {
            const std::string name = std::string(reset ? "reset " : "closed ") + k.name;
            SCOPED_TRACE(name);
            // What the handler uses outlives the server, whose thread calls it until it stops.
            std::atomic<bool> cutDue{false};
            zrtest::Handler standard = zrtest::StandardScript(sdp);
            ScriptedServer server;
            server.OnRequest([&](const Request& r) -> std::string {
                if (r.connection == 0 && cutDue) return "";  // waiting for the reset
                std::string reply = standard(r);
                if (r.connection != 0 || r.method != k.method) return reply;
                std::string out;
                zrtest::RtpStream media;
                switch (k.cut) {
                    case Cut::kNoReply:
                        break;
                    case Cut::kHalfReply:
                        out = reply.substr(0, reply.size() / 2);
                        break;
                    case Cut::kAfterReply:
                        out = reply;
                        break;
                    case Cut::kInFrame:
                    case Cut::kInHeader: {
                        out = reply;
                        out += media.Frame(zrtest::IdNal(true, 1, 300));
                        out += media.Frame(zrtest::IdNal(true, 2, 300));
                        std::string third = media.Frame(zrtest::IdNal(true, 3, 300));
                        out += third.substr(0, k.cut == Cut::kInFrame ? third.size() / 2 : 2);
                        break;
                    }
                }
                if (!out.empty()) server.SendRaw(out, r.connection);
                // A reset drops what the server has not sent yet: the test thread resets once
                // the bytes have had time to leave.
                if (reset)
                    cutDue = true;
                else
                    server.CloseConnection(r.connection);
                return "";
            });
            ASSERT_EQ(server.Start(), 0);
            WatchedClient* c = StartSession(server);
            if (reset) {
                ASSERT_TRUE(zrtest::WaitUntil([&] { return cutDue.load(); }, 10000));
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                server.ResetConnection(0);
            }
            const bool played = k.cut == Cut::kAfterReply && std::string(k.method) == "PLAY";
            const bool framed = k.cut == Cut::kInFrame || k.cut == Cut::kInHeader;
            int broken = ExpectFailure(c, ZR_ERROR);
            bool recovered = false;
            if (broken >= 0) {
                // Playing was reported only when the PLAY reply arrived whole.
                EXPECT_EQ(
                    c->Find(STREAM_EVENT_STATE, 0) >= 0 && c->Find(STREAM_EVENT_STATE, 0) < broken,
                    played || framed)
                    << c->Describe();
                // Of the frames, the first ended when the second began; the second waits for a
                // third that never came whole.
                EXPECT_EQ(c->FrameCount(), framed ? 1u : 0u);
                recovered = ExpectReconnect(c, server, broken);
            }
            c->Release();
            log.Row({"fault", "connection cut", name, "recovered",
                     recovered ? zrtest::Verdict() : "FAILED"});
        }
    }
}

// Every reply of the handshake and every frame afterwards trickled one byte at a time: the
// session plays and delivers each frame whole, the last one on its marker.
TEST_F(Faults, RepliesAndFramesTrickledByteByByte) {
    ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    server.SetReplyPieces(1, 1);
    ASSERT_EQ(server.Start(), 0);
    WatchedClient* c = StartSession(server);
    ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0, 0, 30000), 0) << c->Describe();
    EXPECT_EQ(server.RequestsOf("SETUP").size(), 2u);

    zrtest::RtpStream media;
    std::vector<std::string> nals;
    for (uint32_t id = 1; id <= 4; ++id) {
        nals.push_back(zrtest::IdNal(id == 1, id, 40));
        std::string frame = media.Frame(nals.back());
        for (char byte : frame)
            ASSERT_TRUE(server.SendRaw(std::string(1, byte)));
        ASSERT_TRUE(bystander.Pump());
    }
    ASSERT_TRUE(c->WaitFrames(4));
    std::vector<WatchedClient::Frame> frames = c->Frames();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_TRUE(zrtest::EndsWithUnit(frames[i].data, nals[i])) << i;
    EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0) << c->Describe();
    c->Release();
    log.Row({"fault", "slow server", "replies and frames one byte at a time", "went on",
             zrtest::Verdict()});
}

// A server that accepts and never answers: the data timer ends the attempt after 20000 ms
// ("Timeout.", -2, broken) and the next connect comes 10000 ms later.
TEST_F(Faults, ServerThatNeverAnswers) {
    zrtest::PrintCapture printed;
    ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
    server.SetSilent(true);
    ASSERT_EQ(server.Start(), 0);
    const uint64_t started = CZrTime::GetTimeMS();
    WatchedClient* c = StartSession(server);
    ASSERT_TRUE(server.WaitForMethod("DESCRIBE", 1, 10000));
    ASSERT_TRUE(zrtest::AdvanceClock(kFirstFrameLimitMs - kSlackMs, bystander));
    EXPECT_EQ(c->NoteCount(), 0u) << "failed before the data timer ran out: " << c->Describe();
    ASSERT_TRUE(zrtest::AdvanceClock(kSlackMs, bystander));
    int broken = ExpectFailure(c, ZR_ETIMEOUT);
    if (broken >= 1) {
        const uint64_t at = c->Notes()[size_t(broken) - 1].atMs;
        EXPECT_GE(at - started, kFirstFrameLimitMs);
        EXPECT_LE(at - started, kFirstFrameLimitMs + kLateMs);
    }
    EXPECT_EQ(printed.Count("RTSP Client(" + server.Url("/live") + "): Timeout.\n"), 1);
    server.SetSilent(false);
    bool recovered = broken >= 0 && ExpectReconnect(c, server, broken);
    c->Release();
    log.Row({"fault", "silent server", "accepts and never answers", "recovered",
             recovered ? zrtest::Verdict() : "FAILED"});
}

// A camera that stops sending frames while its connection stays busy: the server sends
// requests of its own (answered by the session) and answers the session's keep-alive. Each of
// them wakes the session, and none of them is a frame: the timeout still comes 10 s after the
// last frame, and the session reconnects. The last wake-up before the end comes 1 s before it
// and nothing wakes the session afterwards, so a session that takes a timer's whole span as its
// next wait, instead of the time left, is seen to miss its end.
TEST_F(Faults, SilentCameraTimesOutWhileOtherTrafficWakesIt) {
    zrtest::PrintCapture printed;
    zrtest::ScriptOptions options;
    options.timeout = 18;  // keep-alive every 9 s: the last wake-up before the end
    ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false), options));
    ASSERT_EQ(server.Start(), 0);
    WatchedClient* c = StartSession(server);
    ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0), 0) << c->Describe();
    zrtest::RtpStream media;
    const size_t frames = CRTPMedia::kMarkerMatches + 1;
    for (size_t i = 0; i < frames; ++i)
        server.SendRaw(media.Frame(zrtest::IdNal(true, uint32_t(i))));
    ASSERT_TRUE(c->WaitFrames(frames)) << c->Describe();
    const uint64_t lastFrame = c->LastFrameMs();

    // Server requests 3 s and 6 s after the last frame, each answered before the clock moves on.
    int cseq = 100;
    auto answered = [&](int n) {
        for (const Request& r : server.Requests())
            if (r.IsResponse() && r.cseq == n) return true;
        return false;
    };
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(zrtest::AdvanceClock(3000, bystander));
        const std::string request = i == 0 ? "OPTIONS * RTSP/1.0\r\n" : "SET_PARAMETER " +
                                                                          server.Url("/live") +
                                                                          " RTSP/1.0\r\n";
        ASSERT_TRUE(server.SendRaw(request + "CSeq: " + std::to_string(++cseq) + "\r\n\r\n"));
        ASSERT_TRUE(zrtest::WaitUntil([&] { return answered(cseq); }, 5000))
            << "server request " << cseq << " not answered";
    }
    EXPECT_EQ(c->Count(STREAM_EVENT_STATE), 1) << "failed early: " << c->Describe();
    // The keep-alive 9 s after PLAY, and its reply.
    ASSERT_TRUE(zrtest::AdvanceClock(3000, bystander));
    ASSERT_TRUE(server.WaitForMethod("SET_PARAMETER", 1, 5000)) << "no keep-alive";
    ASSERT_TRUE(bystander.Pump());
    EXPECT_EQ(c->Count(STREAM_EVENT_STATE), 1) << "failed early: " << c->Describe();

    // 1 s later the frames' limit is reached, and nothing else wakes the session.
    const uint64_t end = lastFrame + kFrameLimitMs, now = CZrTime::GetTimeMS();
    if (now < end) {
        ASSERT_TRUE(zrtest::AdvanceClock(end - now, bystander));
    }
    const int timeout = c->WaitNote(STREAM_EVENT_STATE, ZR_ETIMEOUT, 0, 3000);
    ASSERT_GE(timeout, 0) << "no timeout at 10 s after the last frame: " << c->Describe();
    const uint64_t at = c->Notes()[size_t(timeout)].atMs;
    EXPECT_GE(at - lastFrame, kFrameLimitMs);
    EXPECT_LE(at - lastFrame, kFrameLimitMs + kLateMs);
    EXPECT_EQ(printed.Count("RTSP Client(" + server.Url("/live") + "): Timeout.\n"), 1);
    int broken = ExpectFailure(c, ZR_ETIMEOUT, size_t(timeout));
    bool recovered = broken >= 0 && ExpectReconnect(c, server, broken);
    c->Release();
    log.Row({"fault", "silent camera", "no frames, server requests and keep-alives go on",
             "recovered", recovered ? zrtest::Verdict() : "FAILED"});
}

// ---------------------------------------------------------------------------------------------
// Hostile replies to DESCRIBE on the first connection. Each either ends the attempt with its
// code and is followed by a reconnection, or is taken in its stride.

std::string Head(const Request& r, const std::string& headers) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(r.cseq) + "\r\n" + headers + "\r\n";
}

std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(n, 0);
    for (char& b : out)
        b = char(random() & 0xFF);
    out[0] = 'G';  // not a '$': the bytes are read as a reply
    return out;
}

TEST_F(Faults, HostileReplies) {
    const std::string sdp = zrtest::SimpleSdp(false);
    const size_t kMiB = 1 << 20;
    const std::string sdpType = "Content-Type: application/sdp\r\n";
    struct Case {
        const char* name;
        std::function<std::string(const Request&)> reply;
        int32_t result;  // 0: the session plays on this connection
    } cases[] = {
        {"head of 1 MiB in one line",
         [&](const Request& r) { return Head(r, "X-Filler: " + std::string(kMiB, 'a') + "\r\n"); },
         ZR_EMALFORMED},
        {"head of 1 MiB in 65536 lines",
         [&](const Request& r) {
             std::string lines;
             for (size_t i = 0; i < kMiB / 16; ++i)
                 lines += "X-Line: 0123456\r\n";
             return Head(r, lines);
         },
         ZR_EMALFORMED},
        {"1 MiB without a line end",
         [&](const Request&) { return "RTSP/1.0 200 OK" + std::string(kMiB, 'a'); }, ZR_EMALFORMED},
        {"1 MiB of random bytes", [&](const Request&) { return RandomBytes(kMiB, 7); },
         ZR_EMALFORMED},
        {"Content-Length 2^31",
         [&](const Request& r) { return Head(r, sdpType + "Content-Length: 2147483648\r\n"); },
         ZR_EMALFORMED},
        {"Content-Length 2^32",
         [&](const Request& r) { return Head(r, sdpType + "Content-Length: 4294967296\r\n"); },
         ZR_EMALFORMED},
        {"Content-Length 2^64+1",
         [&](const Request& r) {
             return Head(r, sdpType + "Content-Length: 18446744073709551617\r\n");
         },
         ZR_EMALFORMED},
        {"Content-Length 262145, one above the limit",
         [&](const Request& r) { return Head(r, sdpType + "Content-Length: 262145\r\n"); },
         ZR_EMALFORMED},
        {"Content-Length -1",
         [&](const Request& r) { return Head(r, sdpType + "Content-Length: -1\r\n"); },
         ZR_EMALFORMED},
        {"endless body: 2 MiB behind Content-Length 262144",
         [&](const Request& r) {
             return Head(r, sdpType + "Content-Length: 262144\r\n") + std::string(2 * kMiB, 'x');
         },
         ZR_EMALFORMED},
        {"1 MiB of interleaved frames ahead of the reply",
         [&](const Request& r) {
             std::string frames;
             while (frames.size() < kMiB)
                 frames += zrtest::Interleaved(4, std::string(1400, '\x80'));
             return frames + zrtest::Reply(r, 200, sdpType, sdp);
         },
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zrtest::Handler standard = zrtest::StandardScript(sdp);
        ScriptedServer server;
        server.OnRequest([&](const Request& r) {
            return r.connection == 0 && r.method == "DESCRIBE" ? k.reply(r) : standard(r);
        });
        ASSERT_EQ(server.Start(), 0);
        WatchedClient* c = StartSession(server);
        bool ok;
        if (k.result == 0) {
            ok = c->WaitNote(STREAM_EVENT_STATE, 0) >= 0;
            EXPECT_TRUE(ok) << c->Describe();
            EXPECT_TRUE(bystander.Pump());
            EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0) << c->Describe();
            ok = ok && !HasFailure();
        } else {
            int broken = ExpectFailure(c, k.result);
            ok = broken >= 0 && ExpectReconnect(c, server, broken);
        }
        c->Release();
        log.Row({"fault", "hostile reply", k.name, k.result == 0 ? "went on" : "recovered",
                 ok ? zrtest::Verdict() : "FAILED"});
    }
}

// A body announced at the largest accepted length that stops after 1000 bytes: the session
// waits for the rest until its data timer ends the attempt.
TEST_F(Faults, BodyThatNeverEnds) {
    zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
    ScriptedServer server;
    server.OnRequest([&](const Request& r) {
        if (r.connection != 0 || r.method != "DESCRIBE") return standard(r);
        return Head(r, "Content-Type: application/sdp\r\nContent-Length: 262144\r\n") +
               std::string(1000, 'v');
    });
    ASSERT_EQ(server.Start(), 0);
    WatchedClient* c = StartSession(server);
    ASSERT_TRUE(server.WaitForMethod("DESCRIBE", 1, 10000));
    ASSERT_TRUE(zrtest::AdvanceClock(kFirstFrameLimitMs - kSlackMs, bystander));
    EXPECT_EQ(c->NoteCount(), 0u) << c->Describe();
    ASSERT_TRUE(zrtest::AdvanceClock(kSlackMs, bystander));
    int broken = ExpectFailure(c, ZR_ETIMEOUT);
    bool recovered = broken >= 0 && ExpectReconnect(c, server, broken);
    c->Release();
    log.Row({"fault", "hostile reply", "body of 262144 bytes that stops after 1000", "recovered",
             recovered ? zrtest::Verdict() : "FAILED"});
}

}  // namespace
