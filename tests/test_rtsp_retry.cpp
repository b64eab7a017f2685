// Refusals and retries on the module's worker: the delay before the next attempt while the
// credential is refused (10, 20, 40 s... at most 5 minutes, back to 10 s once a session played;
// other failures 10 s), and the retry at once on a new connection when the server closes after
// its 401. A bystander stream on the same worker shows when a failed pass has returned, and keeps
// its own timers fed while the test clock moves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/rtspclient.h"
#include "support/fault_rig.h"
#include "support/scripted_server.h"

using zrtest::Request;
using zrtest::WatchedClient;

namespace {

// Test-clock time left before a delay's end when checking that it has not run out yet.
const uint32_t kSlackMs = 3000;
const char kDigest[] = "Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"";

class RtspRetry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bystander.Start()); }
    void TearDown() override { bystander.Check(); }

    WatchedClient* StartSession(zrtest::ScriptedServer& server,
                                const std::string& scheme = "rtsp") {
        WatchedClient* c = new WatchedClient();
        c->SetUrl(server.Url("/live", scheme, "u:p").c_str());
        EXPECT_EQ(c->Start(), 0);
        return c;
    }

    // Three frames sent once playing; the first two come out whole (the third waits for a next).
    void ExpectFramesExact(WatchedClient* c, zrtest::ScriptedServer& server) {
        zrtest::RtpStream stream;
        for (uint32_t id = 1; id <= 3; ++id)
            server.SendRaw(stream.Frame(zrtest::IdNal(true, id, 300)));
        ASSERT_TRUE(c->WaitFrames(2)) << c->Describe();
        auto frames = c->Frames();
        for (uint32_t id = 1; id <= 2; ++id)
            EXPECT_TRUE(zrtest::EndsWithUnit(frames[id - 1].data, zrtest::IdNal(true, id, 300)));
    }

    zrtest::Bystander bystander;
};

std::string Unauthorized(const Request& r, const std::string& challenge) {
    if (r.method == "GET")
        return "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: " + challenge + "\r\n\r\n";
    return zrtest::Reply(r, 401, "WWW-Authenticate: " + challenge + "\r\n");
}

}  // namespace

// Each row is one attempt: what the server does, and the delay before the next attempt.
TEST_F(RtspRetry, RefusedCredentialBacksOff) {
    enum Answer { kRefuse, kNotFound, kPlayThenClose };
    struct Row {
        Answer answer;
        uint32_t delaySeconds;
    } rows[] = {
        {kRefuse, 10},        {kRefuse, 20},  {kRefuse, 40},  {kNotFound, 10},
        {kRefuse, 80},        {kRefuse, 160}, {kRefuse, 300}, {kRefuse, 300},
        {kPlayThenClose, 10}, {kRefuse, 10},  {kRefuse, 20},
    };
    const size_t count = sizeof(rows) / sizeof(rows[0]);
    zrtest::ScriptedServer server;
    zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
    server.OnRequest([&, standard](const Request& r) -> std::string {
        const Answer answer = rows[size_t(r.connection) < count ? r.connection : 0].answer;
        if (r.method == "DESCRIBE" && answer == kRefuse) return Unauthorized(r, kDigest);
        if (r.method == "DESCRIBE" && answer == kNotFound) return zrtest::Reply(r, 404);
        if (r.method == "PLAY") {
            server.SendRaw(standard(r), r.connection);
            server.CloseConnection(r.connection);
            return "";
        }
        return standard(r);
    });
    ASSERT_EQ(server.Start(), 0);
    WatchedClient* c = StartSession(server);
    size_t from = 0;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE("attempt " + std::to_string(i + 1));
        const int broken = c->WaitNote(STREAM_EVENT_BROKEN, 0, from, 20000, true);
        ASSERT_GE(broken, 1) << c->Describe();
        const auto notes = c->Notes();
        const int32_t expected = rows[i].answer == kRefuse ? ZR_EAUTH : ZR_ERROR;
        EXPECT_EQ(notes[size_t(broken) - 1].result, expected) << c->Describe();
        if (rows[i].answer == kPlayThenClose) {
            EXPECT_GE(c->Find(STREAM_EVENT_STATE, 0, from), 0) << c->Describe();
        }
        from = size_t(broken) + 1;
        if (i + 1 == count) break;
        ASSERT_TRUE(bystander.Pump());  // the failed pass has returned and armed the delay
        const int before = server.ConnectionCount();
        // The delay runs from the failure, whose broken event carries its time.
        const uint64_t failedAt = notes[size_t(broken) - 1].atMs;
        ASSERT_TRUE(
            zrtest::AdvanceClockTo(failedAt + rows[i].delaySeconds * 1000 - kSlackMs, bystander));
        EXPECT_EQ(server.ConnectionCount(), before) << "connected again before the delay";
        ASSERT_TRUE(zrtest::AdvanceClock(kSlackMs, bystander));
        ASSERT_TRUE(server.WaitForConnections(before + 1, 10000)) << "no attempt after the delay";
    }
    // Every refused attempt asked twice: once without, once with the credential.
    EXPECT_EQ(server.RequestsOf("DESCRIBE").size(), 2 * (count - 2) + 1 + 1);
    c->Release();
}

// A server that closes the connection after its 401: the request goes out again at once, with
// the credential, on a new connection (the test clock stands still, so the 10 s delay cannot
// pass). No failure is reported for the closed connection.
TEST_F(RtspRetry, ServerClosesAfterItsChallenge) {
    struct Case {
        const char* name;
        const char* scheme;
        const char* protect;  // the method the server asks the credential for
        std::string challenge;
        bool refuseAlways;
        int connections;  // opened in all, both tunnel connections counted
    } cases[] = {
        {"DESCRIBE, Basic", "rtsp", "DESCRIBE", "Basic realm=\"cam\"", false, 2},
        {"DESCRIBE, Digest with qop", "rtsp", "DESCRIBE", kDigest, false, 2},
        {"SETUP, Digest", "rtsp", "SETUP", kDigest, false, 2},
        {"tunnel GET, Basic", "rtsph", "GET", "Basic realm=\"cam\"", false, 4},
        {"refused on the new connection too", "rtsp", "DESCRIBE", kDigest, true, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zrtest::ScriptedServer server;
        zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
        server.OnRequest([&, standard](const Request& r) -> std::string {
            if (r.method == k.protect && (k.refuseAlways || !r.HasHeader("Authorization"))) {
                server.SendRaw(Unauthorized(r, k.challenge), r.connection);
                server.CloseConnection(r.connection);
                return "";
            }
            return standard(r);
        });
        ASSERT_EQ(server.Start(), 0);
        WatchedClient* c = StartSession(server, k.scheme);
        if (k.refuseAlways) {
            ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, ZR_EAUTH), 0) << c->Describe();
            EXPECT_EQ(c->Notes()[0].result, ZR_EAUTH) << "the first close is no failure";
        } else {
            ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0), 0) << c->Describe();
            EXPECT_EQ(c->Notes().size(), 1u) << c->Describe();
            ExpectFramesExact(c, server);
        }
        EXPECT_EQ(server.ConnectionCount(), k.connections);
        auto asked = server.RequestsOf(k.protect);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_FALSE(asked[0].HasHeader("Authorization"));
        EXPECT_TRUE(asked[1].HasHeader("Authorization"));
        EXPECT_NE(asked[0].connection, asked[1].connection);
        // The new connection's first request already carries the credential.
        for (const Request& r : server.Requests()) {
            if (r.connection != asked[1].connection) continue;
            EXPECT_TRUE(r.HasHeader("Authorization")) << r.method;
            break;
        }
        c->Release();
    }
}

// Redirects of DESCRIBE, each row a chain of URLs: every one but the last answers DESCRIBE with
// the row's status and the next one as its Location; the last one plays, and may ask for the
// credential. "A" is the stream's own server (its URL carries u:p), "B" another one (another
// port: another origin).
TEST_F(RtspRetry, RedirectsFollowed) {
    const char kOwn[] = "Basic dTpw";       // u:p
    const char kLocation[] = "Basic djp3";  // v:w
    struct Case {
        const char* name;
        std::vector<std::string> chain;  // "A/path", "B/path", "B:v:w@/path" (Location userinfo)
        int status;
        const char* asks;  // the credential the last URL asks for, or null
        bool plays;
        size_t describes;  // on both servers
    } cases[] = {
        {"302 to the same server", {"A/live", "A/moved"}, 302, nullptr, true, 2},
        {"the same server asks: the credential goes along",
         {"A/live", "A/moved"},
         302,
         kOwn,
         true,
         3},
        {"301 to another server", {"A/live", "B/cam"}, 301, nullptr, true, 2},
        {"303, then 307, three hops", {"A/live", "A/one", "A/two", "B/cam"}, 303, nullptr, true, 4},
        {"four hops: the attempt ends",
         {"A/live", "A/1", "A/2", "A/3", "B/cam"},
         307,
         nullptr,
         false,
         4},
        {"another server asks: no credential goes there", {"A/live", "B/cam"}, 302, kOwn, false, 2},
        {"the Location's own credential", {"A/live", "B:v:w@/cam"}, 302, kLocation, true, 3},
        {"only rtsp://", {"A/live", "http://127.0.0.1:1/cam"}, 302, nullptr, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The chain's URLs as Locations and as request lines name them, known once the servers
        // listen; declared before the servers, whose threads read them until they stop.
        std::vector<std::string> locations, targets;
        zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
        auto handler = [&, standard](const Request& r) -> std::string {
            const std::string& last = targets.back();
            const bool atLast = r.url.compare(0, last.size(), last) == 0;
            if (atLast && k.asks != nullptr && r.Header("Authorization") != k.asks)
                return Unauthorized(r, "Basic realm=\"cam\"");
            for (size_t i = 0; i + 1 < targets.size() && r.method == "DESCRIBE"; ++i) {
                if (targets[i] != r.url) continue;
                const int status = k.status == 303 && i > 0 ? 307 : k.status;
                return zrtest::Reply(r, status, "Location: " + locations[i + 1] + "\r\n");
            }
            return standard(r);
        };
        zrtest::ScriptedServer a, b;
        a.OnRequest(handler);
        b.OnRequest(handler);
        ASSERT_EQ(a.Start(), 0);
        ASSERT_EQ(b.Start(), 0);
        for (const std::string& entry : k.chain) {
            if (entry[0] != 'A' && entry[0] != 'B') {
                locations.push_back(entry);
                targets.push_back(entry);
                continue;
            }
            zrtest::ScriptedServer& s = entry[0] == 'A' ? a : b;
            const size_t at = entry.find('@');
            const std::string path = entry.substr(at == std::string::npos ? 1 : at + 1);
            const std::string user = at == std::string::npos ? "" : entry.substr(2, at - 2);
            locations.push_back(s.Url(path, "rtsp", user));
            targets.push_back(s.Url(path));
        }
        const std::string last = targets.back();
        WatchedClient* c = StartSession(a);
        zrtest::ScriptedServer& end = k.chain.back()[0] == 'B' ? b : a;
        if (k.plays) {
            ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0), 0) << c->Describe();
            EXPECT_EQ(c->Notes().size(), 1u) << "no failure reported on the way: " << c->Describe();
            ExpectFramesExact(c, end);
            auto setups = end.RequestsOf("SETUP");
            ASSERT_EQ(setups.size(), 1u);
            EXPECT_EQ(setups[0].url, last + "/trackID=0");
        } else {
            ASSERT_GE(c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 10000, true), 1) << c->Describe();
        }
        EXPECT_EQ(a.RequestsOf("DESCRIBE").size() + b.RequestsOf("DESCRIBE").size(), k.describes);
        // A credential goes only where it belongs.
        for (const Request& r : b.Requests()) {
            const std::string value = r.Header("Authorization");
            EXPECT_TRUE(value.empty() || value == kLocation) << r.method << " " << value;
        }
        c->Release();
    }
}

// Each attempt after a redirected one starts again from the stream's own URL.
TEST_F(RtspRetry, NextAttemptStartsFromTheStreamsUrl) {
    zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
    zrtest::ScriptedServer a, b;
    a.OnRequest([&, standard](const Request& r) -> std::string {
        if (r.method == "DESCRIBE")
            return zrtest::Reply(r, 302, "Location: " + b.Url("/cam") + "\r\n");
        return standard(r);
    });
    b.OnRequest([&, standard](const Request& r) -> std::string {
        if (r.method != "PLAY") return standard(r);
        b.SendRaw(standard(r), r.connection);
        b.CloseConnection(r.connection);
        return "";
    });
    ASSERT_EQ(a.Start(), 0);
    ASSERT_EQ(b.Start(), 0);
    WatchedClient* c = StartSession(a);
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        const int broken = c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 10000, true);
        ASSERT_GE(broken, 1) << c->Describe();
        EXPECT_EQ(a.RequestsOf("DESCRIBE").size(), size_t(attempt));
        EXPECT_EQ(b.RequestsOf("PLAY").size(), size_t(attempt));
        for (const auto& note : c->Notes())
            EXPECT_NE(note.result, ZR_EAUTH);
        if (attempt == 2) break;
        ASSERT_TRUE(bystander.Pump());
        ASSERT_TRUE(zrtest::AdvanceClock(CRTSPClient::kReconnectDelayMs, bystander));
        ASSERT_TRUE(a.WaitForMethod("DESCRIBE", 2, 10000));
        ASSERT_TRUE(b.WaitForMethod("PLAY", 2, 10000));
        ASSERT_TRUE(zrtest::WaitUntil([&] { return c->Count(STREAM_EVENT_BROKEN) == 2; }, 10000));
    }
    c->Release();
}
