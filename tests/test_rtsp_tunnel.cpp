// RTSP tunnelled through HTTP: the GET and POST heads, the session cookie, the POST head written
// before DESCRIBE follows, a refused GET, the base64 requests on the POST connection and the
// TEARDOWN on both connections, its closing drain, and the send cap over both connections.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "rtsp/rtspclient.h"
#include "support/fault_rig.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"

using zrtest::Request;

namespace {

bool Playing(const zrtest::SessionDriver& s) {
    return s.events.Has(STREAM_EVENT_STATE, 0);
}

std::string Cookie(CRTSPClient* client) {
    return client->tunnel.Cookie();
}

std::string GetHead(const std::string& cookie) {
    return "GET /live HTTP/1.1\r\nCSeq: 1\r\nHost: 127.0.0.1\r\nx-sessioncookie: " + cookie +
           "\r\nAccept: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
           "Cache-Control: no-cache\r\n\r\n";
}

std::string PostHead(const std::string& cookie) {
    return "POST /live HTTP/1.1\r\nCSeq: 1\r\nHost: 127.0.0.1\r\nx-sessioncookie: " + cookie +
           "\r\nContent-Type: application/x-rtsp-tunnelled\r\nPragma: no-cache\r\n"
           "Cache-Control: no-cache\r\nContent-Length: 32767\r\n"
           "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
}

}  // namespace

// The heads exactly, one random cookie for both, the requests base64-encoded one after the other
// on the POST connection, the TEARDOWN among them and nowhere else.
TEST(RtspTunnel, HeadsCookieRequestsAndTeardown) {
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    ASSERT_EQ(session.Connect(server.Url("/live", "rtsph")), 0);
    ASSERT_TRUE(session.PollUntil([&] { return Playing(session); }, 5000));
    const std::string cookie = Cookie(session.client);
    EXPECT_EQ(cookie.size(), 32u);
    EXPECT_EQ(cookie.find_first_not_of("0123456789abcdef"), std::string::npos) << cookie;
    EXPECT_EQ(session.client->transportMode, TRANSPORT_HTTP);
    session.Stop();
    ASSERT_TRUE(server.WaitForMethod("TEARDOWN", 1, 3000));

    auto gets = server.RequestsOf("GET");
    auto posts = server.RequestsOf("POST");
    ASSERT_EQ(gets.size(), 1u);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(gets[0].text, GetHead(cookie));
    EXPECT_EQ(posts[0].text, PostHead(cookie));
    EXPECT_NE(gets[0].connection, posts[0].connection);

    // Everything after the POST head is the base64 of each request, in order, each encoded on
    // its own, with the receiver reports (interleaved frames on the odd channels) between them.
    std::vector<std::string> methods;
    std::string requests;
    for (const Request& r : server.Requests()) {
        if (!r.tunnelled) continue;
        methods.push_back(r.method);
        requests += r.text;
        EXPECT_EQ(r.connection, posts[0].connection);
    }
    EXPECT_EQ(methods,
              (std::vector<std::string>{"DESCRIBE", "SETUP", "SETUP", "PLAY", "TEARDOWN"}));
    const std::string received = server.Received(posts[0].connection);
    ASSERT_EQ(received.compare(0, PostHead(cookie).size(), PostHead(cookie)), 0);
    std::string decoded;
    for (size_t at = PostHead(cookie).size(); at < received.size(); at += 4)
        decoded += zrtest::Base64Decode(received.substr(at, 4));
    std::vector<std::string> frames;
    EXPECT_EQ(zrtest::WithoutInterleaved(decoded, &frames), requests);
    EXPECT_FALSE(frames.empty()) << "receiver reports";
    std::string expectedPost = PostHead(cookie);
    for (const std::string& piece : zrtest::StreamPieces(decoded)) {
        expectedPost += zrtest::Base64Encode(piece);
        if (piece[0] == '$') {
            EXPECT_EQ(uint8_t(piece[1]) % 2, 1) << "RTCP on the odd channel";
        }
    }
    EXPECT_EQ(received, expectedPost);

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto teardowns = server.RequestsOf("TEARDOWN");
    ASSERT_EQ(teardowns.size(), 1u);
    EXPECT_TRUE(teardowns[0].tunnelled);
    EXPECT_EQ(server.Received(gets[0].connection), GetHead(cookie));
}

TEST(RtspTunnel, TwoClientsCarryDifferentCookies) {
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver a, b;
    ASSERT_EQ(a.Connect(server.Url("/live", "rtsph")), 0);
    ASSERT_EQ(b.Connect(server.Url("/live", "rtsph")), 0);
    EXPECT_NE(Cookie(a.client), Cookie(b.client));
    ASSERT_TRUE(zrtest::WaitUntil(
        [&] {
            a.PollUntil([&] { return Playing(a); }, 1);
            b.PollUntil([&] { return Playing(b); }, 1);
            return Playing(a) && Playing(b);
        },
        5000));
    auto gets = server.RequestsOf("GET");
    ASSERT_EQ(gets.size(), 2u);
    std::string first = gets[0].Header("x-sessioncookie");
    std::string second = gets[1].Header("x-sessioncookie");
    EXPECT_NE(first, second);
    EXPECT_TRUE((first == Cookie(a.client) && second == Cookie(b.client)) ||
                (first == Cookie(b.client) && second == Cookie(a.client)));
}

// A GET answered 401 goes out once more, on the same connection, with the credential of the
// scheme asked for (the POST then carries it too); a second 401 ends the attempt with -16.
TEST(RtspTunnel, RefusedGetAnsweredOnceWithTheCredential) {
    struct Case {
        const char* name;
        const char* challenge;
        int refusals;  // GETs answered 401
        bool plays;
    } cases[] = {
        {"Basic", "Basic realm=\"cam\"", 1, true},
        {"Digest", "Digest realm=\"cam\", nonce=\"abc\", qop=\"auth\"", 1, true},
        {"refused again", "Basic realm=\"cam\"", 100, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zrtest::ScriptedServer server;
        zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
        int gets = 0;
        server.OnRequest([&gets, &k, standard](const Request& r) -> std::string {
            if (r.method == "GET" && ++gets <= k.refusals)
                return std::string("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: ") +
                       k.challenge + "\r\n\r\n";
            return standard(r);
        });
        ASSERT_EQ(server.Start(), 0);
        zrtest::SessionDriver session;
        ASSERT_EQ(session.Connect(server.Url("/live", "rtsph", "u:p")), 0);
        EXPECT_EQ(session.PollUntil([&] { return Playing(session); }, 5000), k.plays);
        auto requests = server.RequestsOf("GET");
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[0].HasHeader("Authorization"));
        EXPECT_EQ(requests[0].connection, requests[1].connection);
        const std::string credential = requests[1].Header("Authorization");
        EXPECT_EQ(credential.compare(0, 6, std::string(k.challenge).substr(0, 6)), 0) << credential;
        if (credential.compare(0, 6, "Digest") == 0) {
            EXPECT_NE(credential.find("uri=\"/live\""), std::string::npos) << credential;
        }
        if (k.plays) {
            auto posts = server.RequestsOf("POST");
            ASSERT_EQ(posts.size(), 1u);
            EXPECT_TRUE(posts[0].HasHeader("Authorization"));
        } else {
            EXPECT_TRUE(session.events.Has(STREAM_EVENT_STATE, ZR_STATE_AUTH));
            EXPECT_FALSE(session.events.Has(STREAM_EVENT_STATE, ZR_STATE_FAILED));
        }
    }
}

// Gives handle the smallest send buffer the kernel allows and fills the connection, so that it
// takes nothing more until the peer reads; returns the bytes written.
static size_t FillSendSide(int handle) {
    int small = 1;
    setsockopt(handle, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    CZrSocket::EnableBlock(handle, false);
    std::string filler(4096, 'f');
    size_t filled = 0;
    for (int i = 0; i < 10000; ++i) {
        ssize_t n = send(handle, filler.data(), filler.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        filled += size_t(n);
    }
    return filled;
}

// The POST head goes out in as many passes as the connection needs; DESCRIBE follows only in the
// pass that wrote its last byte.
TEST(RtspTunnel, DescribeWaitsForTheWholePostHead) {
    zrtest::PairedClient c("rtsp://127.0.0.1:8554/live", TRANSPORT_HTTP);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const size_t filled = FillSendSide(pair[0]);
    c.client->ChooseConnection();
    CZrSocketTCP& post = c.client->tunnel.post;
    post.handle = pair[0];
    c.client->dataTimer.duration = 0;
    ASSERT_EQ(c.client->SendTunnelPost(), 0);
    const std::string head = post.GetSendBuf().c_str();

    std::string received;
    int passes = 0;
    while (c.client->state == RTSP_TUNNEL_POST && passes < 10000) {
        ++passes;
        ASSERT_GE(c.client->Poll(), 0);
        if (post.IsSending() && c.client->state == RTSP_TUNNEL_POST) {
            // Still writing the head: no request queued anywhere yet.
            EXPECT_EQ(c.client->GetSendBuf().length, 0u);
        }
        char buffer[256];
        ssize_t n = recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) received.append(buffer, size_t(n));
    }
    ASSERT_EQ(c.client->state, RTSP_DESCRIBE);
    EXPECT_GT(passes, 2);
    for (int i = 0; i < 1000; ++i) {
        char buffer[4096];
        ssize_t n = recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) break;
        received.append(buffer, size_t(n));
    }
    ASSERT_GE(received.size(), filled + head.size());
    EXPECT_EQ(received.substr(filled, head.size()), head);
    // The DESCRIBE waits in the POST connection's buffer for the next pass.
    EXPECT_EQ(
        std::string(post.GetSendBuf().c_str()),
        zrtest::Base64Encode("DESCRIBE rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 1\r\n"
                             "Accept: application/sdp\r\nUser-Agent: RTSPClient/1.0\r\n\r\n"));
    close(pair[1]);
}

// A TEARDOWN that the POST socket cannot take at the stop is written by the closing drain once
// the session has let both sockets go, and the POST socket closes after its last byte; the GET
// socket, with nothing to write, closes at once.
TEST(RtspTunnel, TeardownStuckOnThePostSocketIsDrainedAfterTheStop) {
    zrtest::PairedClient c("rtsp://127.0.0.1:8554/live", TRANSPORT_HTTP);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const size_t filled = FillSendSide(pair[0]);
    c.client->ChooseConnection();
    c.client->tunnel.post.handle = pair[0];
    c.client->sessionId = strdup("12345678");
    c.client->OnStop();
    EXPECT_EQ(c.client->GetHandle(), -1);
    EXPECT_EQ(c.client->tunnel.post.GetHandle(), -1);
    EXPECT_EQ(c.client->tunnel.QueuedBytes(), 0u);

    const std::string teardown = zrtest::Base64Encode(
        "TEARDOWN rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 1\r\nSession: 12345678\r\n"
        "User-Agent: RTSPClient/1.0\r\n\r\n");
    std::string received;
    bool closed = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!closed && std::chrono::steady_clock::now() < until) {
        CZrSocketTCP::ServeClosing();
        char buffer[4096];
        ssize_t n = recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) received.append(buffer, size_t(n));
        if (n == 0) closed = true;
        if (n < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(closed) << "the POST socket is still open after the drain";
    ASSERT_GE(received.size(), filled);
    EXPECT_EQ(received.substr(filled), teardown);
    // The GET side (the session's socket): nothing after the stop, and closed.
    char byte;
    EXPECT_EQ(recv(c.peer, &byte, 1, MSG_DONTWAIT), 0);
    close(pair[1]);
}

// A server whose POST side stops reading while its GET side goes on sending requests: every
// answer waits on the POST connection, the session's own one holding nothing. Once what waits
// passes the send cap (64 KiB) the session fails with "Send buffer full" and -15, as on a plain
// connection, instead of queuing answers for ever; the count it gives is past the cap by less
// than one answer, since the cap is checked after each message.
TEST(RtspTunnel, SendCapCountsWhatWaitsOnThePostConnection) {
    const uint32_t kCap = 65536;  // the figure, written out
    zrtest::PrintCapture printed;
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
    server.SetReceiveBuffer(4096);
    ASSERT_EQ(server.Start(), 0);
    zrtest::WatchedClient* c = new zrtest::WatchedClient(false);
    c->SetUrl(server.Url("/live", "rtsph").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0, 0, 5000), 0) << c->Describe();
    ASSERT_EQ(server.RequestsOf("POST").size(), 1u);  // tunnelled

    server.SetDeaf(true);
    // About 100 bytes of base64 answer per request: a few thousand pass the cap and whatever
    // the sockets hold; a session that never fails gets 50000 and is given up on.
    int cseq = 0;
    for (int batch = 0; batch < 100 && c->Count(STREAM_EVENT_BROKEN) == 0; ++batch) {
        std::string flood;
        for (int i = 0; i < 500; ++i)
            flood += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n\r\n";
        ASSERT_TRUE(server.SendRaw(flood));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int failed = c->WaitNote(STREAM_EVENT_STATE, ZR_EMALFORMED, 0, 5000);
    EXPECT_GE(failed, 0) << "no failure after " << cseq << " requests: " << c->Describe();
    EXPECT_GE(c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 5000, true), 0) << c->Describe();

    const std::string prefix = "RTSP Client(" + server.Url("/live") + "): Send buffer full (";
    int lines = 0;
    for (const std::string& line : printed.Lines()) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        ++lines;
        const unsigned long queued = std::strtoul(line.c_str() + prefix.size(), nullptr, 10);
        EXPECT_GT(queued, kCap) << line;
        EXPECT_LT(queued, kCap + 1024) << line;
        EXPECT_EQ(line, prefix + std::to_string(queued) + " bytes).\n");
    }
    EXPECT_EQ(lines, 1);
    c->Release();
}
