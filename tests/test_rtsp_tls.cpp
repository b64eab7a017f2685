// rtsps: RTSP over TLS end to end, against a TLS front made by the test (certificates made now,
// a scripted server behind it) and against GStreamer's RTSP server with a certificate: which
// certificates are trusted and which refused (with the fingerprint shown), the session's rules
// under TLS (Digest, redirects, no UDP), a handshake that stalls beside a healthy stream, a
// server that breaks its records, and the host tool's refusal.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_rig.h"
#include "support/gst_server.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/tls_front.h"
#include "support/tool_run.h"

namespace {

using Clock = std::chrono::steady_clock;
using zrtest::Request;
using zrtest::ScriptedServer;
using zrtest::TlsFault;
using zrtest::TlsFront;
using zrtest::TlsIdentity;
using zrtest::TimedClient;
using zrtest::WatchedClient;

int64_t MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The test CA is the trust store of every stream of the process (OpenSSL's SSL_CERT_FILE).
zrtest::TestCa& Ca() {
    static zrtest::TestCa* ca = [] {
        auto* made = new zrtest::TestCa();
        setenv("SSL_CERT_FILE", made->File().c_str(), 1);
        return made;
    }();
    return *ca;
}

// "ab12..." as "AB:12:...", the form certificate viewers show.
std::string WithColons(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i != 0) out += ':';
        out += char(std::toupper(hex[i]));
        out += char(std::toupper(hex[i + 1]));
    }
    return out;
}

// A scripted server behind a TLS front, and streams opened on it.
struct TlsRig {
    ScriptedServer server;
    TlsFront front;
    zrtest::RtpStream stream;
    std::vector<WatchedClient*> clients;

    bool Start(const TlsIdentity& identity, zrtest::Handler handler = nullptr,
               TlsFault fault = TlsFault::kNone) {
        server.OnRequest(handler ? handler : zrtest::StandardScript(zrtest::SimpleSdp(false)));
        return server.Start() == 0 && front.Start(identity, server.Port(), fault) == 0;
    }
    WatchedClient* Open(const std::string& url) {
        auto* c = new WatchedClient();
        c->SetUrl(url.c_str());
        EXPECT_EQ(c->Start(), 0);
        clients.push_back(c);
        return c;
    }
    // Frames sent after PLAY arrive whole and in order: the first frames teach the track the
    // marker, so that each is delivered when its packet is read.
    void ExpectFramesPass(WatchedClient& c, int count) {
        ASSERT_GE(c.WaitNote(STREAM_EVENT_STATE, 0, 0, 15000), 0) << c.Describe();
        const size_t before = c.FrameCount();
        std::vector<std::string> sent;
        for (int i = 0; i < count; ++i) {
            sent.push_back(zrtest::IdNal(i % 5 == 0, uint32_t(i), 200 + 37 * i));
            server.SendRaw(stream.Frame(sent.back()));
        }
        ASSERT_TRUE(c.WaitFrames(before + size_t(count) - 1, 5000)) << c.Describe();
        const std::vector<WatchedClient::Frame> frames = c.Frames();
        // The last frame may wait for a next timestamp; every other one is exact.
        for (int i = 0; i + 1 < count; ++i)
            EXPECT_TRUE(zrtest::EndsWithUnit(frames[before + size_t(i)].data, sent[size_t(i)]))
                << "frame " << i;
    }
    ~TlsRig() {
        for (WatchedClient* c : clients)
            c->Release();
        front.Stop();
    }
};

// Which certificates play and which are refused, each with its own reason and its fingerprint in
// one diagnostic line; a refused attempt sends no request and delivers no frame.
TEST(Tls, TrustsTheVerifiedPinnedOrUncheckedCertificateAndRefusesTheRest) {
    const TlsIdentity other = zrtest::TestCa::SelfSigned("DNS:other.example");
    const struct Row {
        const char* name;
        TlsIdentity identity;
        std::string host;
        std::string fragment;
        const char* refusal;  // null: plays
        const char* sni;      // the server name the handshake carries
    } rows[] = {
        {"CA-signed for the address", Ca().Issue("IP:127.0.0.1"), "127.0.0.1", "", nullptr, ""},
        {"CA-signed for the name", Ca().Issue("DNS:localhost"), "localhost", "", nullptr,
         "localhost"},
        {"another name", Ca().Issue("DNS:camera.example"), "127.0.0.1", "",
         "IP address mismatch", ""},
        {"another name than the URL's", Ca().Issue("DNS:camera.example"), "localhost", "",
         "hostname mismatch", "localhost"},
        {"expired", Ca().Issue("IP:127.0.0.1", -172800, -86400), "127.0.0.1", "",
         "certificate has expired", ""},
        {"self-signed, no pin", zrtest::TestCa::SelfSigned("IP:127.0.0.1"), "127.0.0.1", "",
         "self-signed certificate", ""},
        {"a pin of another certificate", Ca().Issue("IP:127.0.0.1"), "127.0.0.1",
         "#sha256=" + std::string(64, '0'), "not the pinned certificate", ""},
        {"pinned: self-signed for another name", other, "127.0.0.1",
         "#time=local&sha256=" + WithColons(other.fingerprint), nullptr, ""},
        {"tls-verify=none", zrtest::TestCa::SelfSigned("DNS:other.example"), "127.0.0.1",
         "#tls-verify=none", nullptr, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zrtest::PrintCapture capture;
        TlsRig rig;
        ASSERT_TRUE(rig.Start(row.identity));
        const std::string url = "rtsps://" + row.host + ":" + std::to_string(rig.front.Port()) +
                                "/live" + row.fragment;
        WatchedClient* c = rig.Open(url);
        if (row.refusal == nullptr) {
            rig.ExpectFramesPass(*c, 8);
            // The fragment is the module's own: no request carries it.
            for (const Request& r : rig.server.Requests()) {
                EXPECT_EQ(r.text.find('#'), std::string::npos) << r.text;
                EXPECT_EQ(r.text.find("sha256"), std::string::npos) << r.text;
                EXPECT_EQ(r.text.find("tls-verify"), std::string::npos) << r.text;
                EXPECT_EQ(r.url.rfind("rtsps://", 0), 0u) << r.url;
            }
            EXPECT_EQ(capture.Count("TLS certificate not verified"),
                      row.fragment == "#tls-verify=none" ? 1 : 0);
            // The closing drain writes the TEARDOWN as a record, and the server reads it.
            c->Release();
            rig.clients.clear();
            EXPECT_TRUE(rig.server.WaitForMethod("TEARDOWN", 1, 3000));
        } else {
            ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, ZR_ECERTIFICATE, 0, 8000), 0)
                << c->Describe();
            EXPECT_EQ(capture.Count(std::string("TLS certificate refused (") + row.refusal +
                                    "); sha256=" + row.identity.fingerprint),
                      1);
            EXPECT_EQ(c->FrameCount(), 0u);
            EXPECT_EQ(rig.server.RequestCount(), 0u);
        }
        ASSERT_TRUE(zrtest::WaitUntil([&] { return !rig.front.ServerNames().empty(); }, 3000));
        EXPECT_EQ(rig.front.ServerNames()[0], row.sni);
    }
}

// rtsps defaults to port 322, and its requests name the rtsps URL with that port.
TEST(Tls, SchemeDefaultsToPort322) {
    EXPECT_EQ(CZrUrl("rtsps://cam/live").GetPort(), 322);
    EXPECT_EQ(CZrUrl("rtsps://cam:7441/live").GetPort(), 7441);
    CRTSPClient* c = new CRTSPClient();
    c->SetUrl("rtsps://u:p@127.0.0.1/live#tls-verify=none");
    ASSERT_EQ(c->Start(), ZR_OK);
    EXPECT_TRUE(c->secure);
    EXPECT_EQ(c->GetUrl().GetPort(), 322);
    EXPECT_STREQ(c->GetUrl().GetRequestUrl(), "rtsps://127.0.0.1/live");
    EXPECT_FALSE(c->options.verifyTls);
    c->Release();
}

// The state event carries its own code, and the next attempt waits out the reconnect period.
TEST(Tls, RefusalIsItsOwnStateAndRetriesAtTheReconnectPeriod) {
    zrtest::EventLog log;  // outlives the stream, which posts to it until released
    TlsRig rig;
    ASSERT_TRUE(rig.Start(zrtest::TestCa::SelfSigned("IP:127.0.0.1")));
    WatchedClient* c = rig.Open(rig.front.Url("/live"));
    log.AttachTo(c);
    ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, ZR_ECERTIFICATE, 0, 8000), 0);
    ASSERT_TRUE(zrtest::WaitUntil([&] { return log.Has(STREAM_EVENT_STATE, -30); }, 2000));
    EXPECT_EQ(ZR_STATE_CERTIFICATE, -30);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(rig.front.Accepted(), 1);
    CZrTime::AdvanceForTest(CRTSPClient::kReconnectDelayMs);
    ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, ZR_ECERTIFICATE, 1, 8000), 0) << c->Describe();
    EXPECT_EQ(rig.front.Accepted(), 2);
}

// The session's rules hold over TLS as over TCP, with no way down to plain RTSP or to UDP.
TEST(Tls, SessionRulesUnderTls) {
    const std::string sdp = zrtest::SimpleSdp(false);
    zrtest::Handler standard = zrtest::StandardScript(sdp);
    uint16_t frontPort = 0;  // the front of the row, for redirects back to it
    const struct Row {
        const char* name;
        std::function<zrtest::Handler()> handler;
        std::string userinfo;
        const char* diagnostic;  // null: plays
    } rows[] = {
        {"Digest",
         [&] {
             zrtest::ScriptOptions o;
             o.challenges = {"Digest realm=\"cam\", nonce=\"abc123\", qop=\"auth\""};
             return zrtest::StandardScript(sdp, o);
         },
         "user:pa%40ss", nullptr},
        {"redirect to rtsps is followed",
         [&] {
             return zrtest::Handler([&, standard](const Request& r) -> std::string {
                 if (r.method == "DESCRIBE" && r.url.find("/moved") == std::string::npos)
                     return zrtest::Reply(r, 302,
                                          "Location: rtsps://127.0.0.1:" +
                                              std::to_string(frontPort) + "/moved\r\n");
                 return standard(r);
             });
         },
         "", nullptr},
        {"redirect to rtsp is refused",
         [&] {
             return zrtest::Handler([&, standard](const Request& r) -> std::string {
                 if (r.method == "DESCRIBE")
                     return zrtest::Reply(r, 302,
                                          "Location: rtsp://127.0.0.1:" +
                                              std::to_string(frontPort) + "/moved\r\n");
                 return standard(r);
             });
         },
         "", "Redirect from rtsps to rtsp refused"},
        {"server answers SETUP with UDP",
         [&] {
             return zrtest::Handler([standard](const Request& r) -> std::string {
                 if (r.method != "SETUP") return standard(r);
                 return zrtest::Reply(r, 200,
                                      "Session: 5555\r\nTransport: RTP/AVP;unicast;"
                                      "client_port=5000-5001;server_port=6970-6971\r\n");
             });
         },
         "", "only over UDP"},
        {"server refuses interleaved SETUP",
         [&] {
             return zrtest::Handler([standard](const Request& r) -> std::string {
                 return r.method == "SETUP" ? zrtest::Reply(r, 461) : standard(r);
             });
         },
         "", "only over UDP"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zrtest::PrintCapture capture;
        TlsRig rig;
        ASSERT_TRUE(rig.Start(Ca().Issue("IP:127.0.0.1"), row.handler()));
        frontPort = rig.front.Port();
        WatchedClient* c = rig.Open(rig.front.Url("/live", row.userinfo));
        if (row.diagnostic == nullptr) {
            rig.ExpectFramesPass(*c, 6);
            if (!row.userinfo.empty()) {
                const auto plays = rig.server.RequestsOf("PLAY");
                ASSERT_FALSE(plays.empty());
                EXPECT_EQ(plays.back().Header("Authorization").rfind("Digest ", 0), 0u);
            }
        } else {
            ASSERT_GE(c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 8000, true), 0) << c->Describe();
            EXPECT_TRUE(capture.Contains(row.diagnostic));
            EXPECT_EQ(c->FrameCount(), 0u);
            EXPECT_EQ(c->Find(STREAM_EVENT_STATE, 0), -1) << c->Describe();
            EXPECT_TRUE(rig.server.RequestsOf("PLAY").empty());
        }
        frontPort = 0;
    }
}

// Servers that accept TCP and never answer the ClientHello, or stop halfway through the
// handshake: each attempt fails at the connect limit, and a healthy rtsps stream on the same
// worker, 25 frames a second, loses no frame and waits no longer than 250 ms for any.
TEST(Tls, StalledHandshakeCostsTheHealthyStreamNothing) {
    TlsRig healthy;
    ASSERT_TRUE(healthy.Start(Ca().Issue("IP:127.0.0.1")));
    auto* client = new TimedClient();
    healthy.clients.push_back(client);
    client->SetUrl(healthy.front.Url("/healthy").c_str());
    ASSERT_EQ(client->Start(), 0);
    ASSERT_GE(client->WaitNote(STREAM_EVENT_STATE, 0, 0, 10000), 0) << client->Describe();
    std::atomic<bool> stopping{false};
    std::atomic<int> sent{0};
    std::thread pacer([&] {
        Clock::time_point next = Clock::now();
        while (!stopping && sent < 400) {
            healthy.server.SendRaw(healthy.stream.Frame(zrtest::IdNal(sent % 25 == 0, sent)));
            ++sent;
            next += std::chrono::milliseconds(40);
            std::this_thread::sleep_until(next);
        }
    });
    ASSERT_TRUE(client->WaitFrames(1, 3000));

    TlsRig silent, halfway;
    ASSERT_TRUE(silent.Start(Ca().Issue("IP:127.0.0.1"), nullptr, TlsFault::kSilent));
    ASSERT_TRUE(halfway.Start(Ca().Issue("IP:127.0.0.1"), nullptr, TlsFault::kHalfway));
    const Clock::time_point begin = Clock::now();
    WatchedClient* stalls[] = {silent.Open(silent.front.Url("/silent")),
                               halfway.Open(halfway.front.Url("/halfway"))};
    for (WatchedClient* s : stalls) {
        ASSERT_GE(s->WaitNote(STREAM_EVENT_STATE, 0, 0, 9000, true), 0);
        EXPECT_EQ(s->Notes()[0].result, ZR_ERROR) << s->Describe();
        EXPECT_EQ(s->FrameCount(), 0u);
    }
    const int64_t failedAfter = MsSince(begin);
    EXPECT_GE(failedAfter, 4500);
    EXPECT_LE(failedAfter, 7500);
    EXPECT_EQ(halfway.front.Handshakes(), 0);

    stopping = true;
    pacer.join();
    client->WaitFrames(size_t(sent), 1000);
    EXPECT_GE(client->FrameCount(), size_t(sent - 1));
    EXPECT_LE(client->LongestGap(), 250);
    EXPECT_EQ(client->Count(STREAM_EVENT_BROKEN), 0) << client->Describe();
}

// A server that sends bytes that are no TLS record, or closes halfway through a record, after
// the handshake: the session breaks cleanly (and, under AddressSanitizer, leaks nothing).
TEST(Tls, BrokenRecordsEndTheSessionCleanly) {
    const struct Row {
        const char* name;
        TlsFault fault;
        const char* diagnostic;
    } rows[] = {
        {"garbage after the handshake", TlsFault::kGarbage, "TLS record refused"},
        {"closed in the middle of a record", TlsFault::kCloseMidRecord, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zrtest::PrintCapture capture;
        TlsRig rig;
        ASSERT_TRUE(rig.Start(Ca().Issue("IP:127.0.0.1"), nullptr, row.fault));
        WatchedClient* c = rig.Open(rig.front.Url("/live"));
        rig.ExpectFramesPass(*c, 4);
        const size_t before = c->FrameCount();
        rig.front.Trigger();
        rig.server.SendRaw(rig.stream.Frame(zrtest::IdNal(true, 99, 3000)));
        ASSERT_GE(c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 15000, true), 0) << c->Describe();
        EXPECT_LE(c->FrameCount(), before + 1);
        if (row.diagnostic != nullptr) {
            EXPECT_TRUE(capture.Contains(row.diagnostic));
        }
    }
}

// GStreamer's RTSP server with a certificate on its auth object plays through rtsps://, with
// and without Digest.
TEST(TlsGst, GstreamerServerPlaysOverTls) {
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
    const TlsIdentity identity = Ca().Issue("IP:127.0.0.1");
    char dir[] = "/tmp/zr-tls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cert = std::string(dir) + "/cert.pem", key = std::string(dir) + "/key.pem";
    std::ofstream(cert) << identity.cert;
    std::ofstream(key) << identity.key;
    const struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string userinfo;
    } rows[] = {
        {"no credential", {}, ""},
        {"Digest", {"--auth", "digest", "--user", "u", "--password", "p"}, "u:p"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = row.args;
        args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
        zrtest::GstServer server(args);
        ASSERT_TRUE(server.Start()) << "server did not report READY";
        auto* c = new WatchedClient();
        c->SetUrl(server.Url("/h264", "rtsps", row.userinfo).c_str());
        ASSERT_EQ(c->Start(), 0);
        EXPECT_GE(c->WaitNote(STREAM_EVENT_STATE, 0, 0, 15000), 0) << c->Describe();
        EXPECT_TRUE(c->WaitFrames(25, 10000)) << c->Describe();
        const auto frames = c->Frames();
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                                [](const WatchedClient::Frame& f) { return f.type == 1; }));
        c->Release();
    }
    std::remove(cert.c_str());
    std::remove(key.c_str());
    rmdir(dir);
}

// The host tool shows the refusal (the line with the fingerprint) and exits 3 at once, without
// waiting for its time limit.
TEST(TlsTool, RefusalIsShownAndEndsTheRun) {
    TlsRig rig;
    const TlsIdentity self = zrtest::TestCa::SelfSigned("IP:127.0.0.1");
    ASSERT_TRUE(rig.Start(self));
    const Clock::time_point begin = Clock::now();
    zrtest::ToolResult r = zrtest::RunTool({"--seconds", "30", "--jsonl", rig.front.Url("/live")});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_LT(MsSince(begin), 15000);
    EXPECT_NE(r.err.find("TLS certificate refused (self-signed certificate); sha256=" +
                         self.fingerprint),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(r.Events("state").empty());
    EXPECT_NE(r.out.find("\"error\":-30"), std::string::npos) << r.out;
}

}  // namespace
