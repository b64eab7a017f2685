// The session end to end against the scripted server, over real loopback connections: the
// handshake with replies cut into small timed pieces, the server's own requests in the middle of
// the handshake and during play, the keep-alive and the TEARDOWN.
#include <gtest/gtest.h>

#include <string>

#include "rtsp/rtspclient.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/zrtime.h"

using zrtest::Request;

namespace {

bool Playing(const zrtest::SessionDriver& s) {
    return s.events.Has(STREAM_EVENT_STATE, 0);
}

}  // namespace

TEST(RtspSession, HandshakeWithRepliesInPieces) {
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    server.SetReplyPieces(7, 1);
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    ASSERT_EQ(session.Connect(server.Url("/live")), 0);
    ASSERT_TRUE(session.PollUntil([&] { return Playing(session); }, 10000));
    session.Stop();
    ASSERT_TRUE(server.WaitForMethod("TEARDOWN", 1, 3000));

    const std::string url = server.Url("/live");
    struct Expected {
        const char* method;
        std::string url;
        bool session;
    } expected[] = {{"DESCRIBE", url, false},
                    {"SETUP", url + "/trackID=0", false},
                    {"SETUP", url + "/trackID=1", true},
                    {"PLAY", url, true},
                    {"TEARDOWN", url, true}};
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 5u);
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].url, expected[i].url);
        EXPECT_EQ(requests[i].cseq, int(i + 1));
        EXPECT_EQ(requests[i].Header("Session"), expected[i].session ? "12345678" : "");
        EXPECT_EQ(requests[i].Header("User-Agent"), "RTSPClient/1.0");
        EXPECT_FALSE(requests[i].HasHeader("Authorization"));
    }
    EXPECT_EQ(requests[1].Header("Transport"), "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_EQ(requests[2].Header("Transport"), "RTP/AVP/TCP;unicast;interleaved=2-3");
}

// The server asks OPTIONS just before it answers the first SETUP, and GET_PARAMETER and ANNOUNCE
// between media frames while playing: each gets its answer, and the session goes on.
TEST(RtspSession, ServerRequestsDuringHandshakeAndPlay) {
    zrtest::ScriptedServer server;
    zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
    server.OnRequest([&server, standard](const Request& r) {
        if (r.method == "SETUP") server.SendRaw("OPTIONS * RTSP/1.0\r\nCSeq: 100\r\n\r\n");
        return standard(r);
    });
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    ASSERT_EQ(session.Connect(server.Url("/live")), 0);
    ASSERT_TRUE(session.PollUntil([&] { return Playing(session); }, 5000));

    const std::string rtcp = zrtest::Interleaved(1, std::string(28, '\x81'));
    server.SendRaw(rtcp + "GET_PARAMETER " + server.Url("/live") +
                   " RTSP/1.0\r\nCSeq: 101\r\nSession: 12345678\r\n\r\n" + rtcp + "ANNOUNCE " +
                   server.Url("/live") +
                   " RTSP/1.0\r\nCSeq: 102\r\nContent-Type: application/sdp\r\n"
                   "Content-Length: 5\r\n\r\nv=0\r\n" +
                   rtcp);
    ASSERT_TRUE(session.PollUntil([&] { return server.RequestsOf("RTSP/1.0").size() >= 3; }, 5000));
    auto answers = server.RequestsOf("RTSP/1.0");  // the client's answers, as the server saw them
    EXPECT_EQ(answers[0].text, "RTSP/1.0 200 OK\r\nCSeq: 100\r\n\r\n");
    EXPECT_EQ(answers[1].text, "RTSP/1.0 200 OK\r\nCSeq: 101\r\nSession: 12345678\r\n\r\n");
    EXPECT_EQ(answers[2].text,
              "RTSP/1.0 501 Not Implemented\r\nCSeq: 102\r\nSession: 12345678\r\n\r\n");
    EXPECT_EQ(session.client->state, RTSP_IDLE);
    EXPECT_FALSE(session.failed);
    EXPECT_EQ(session.client->GetRecvBuf().length, 0u);

    // The session still answers its own keep-alive after all this.
    CZrTime::AdvanceForTest(session.client->keepAliveTimer.duration);
    session.client->dataTimer.Setup(CRTSPClient::kConnectDataTimeoutMs);  // media stand-in
    ASSERT_TRUE(session.PollUntil(
        [&] {
            return !server.RequestsOf("SET_PARAMETER").empty() &&
                   session.client->state == RTSP_IDLE;
        },
        5000));
    EXPECT_EQ(server.RequestsOf("SET_PARAMETER")[0].cseq, 4);
}

// Keep-alive end to end with a session timeout of 5 s: 2500 ms after PLAY one SET_PARAMETER,
// answered, then the next one 2500 ms after that answer.
TEST(RtspSession, KeepAliveIsSentAndAnswered) {
    zrtest::ScriptedServer server;
    zrtest::ScriptOptions options;
    options.timeout = 5;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false), options));
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    ASSERT_EQ(session.Connect(server.Url("/live")), 0);
    ASSERT_TRUE(session.PollUntil([&] { return Playing(session); }, 5000));
    EXPECT_EQ(session.client->keepAliveTimer.duration, 2500u);
    for (size_t round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        session.client->dataTimer.Setup(CRTSPClient::kConnectDataTimeoutMs);  // media stand-in
        session.PollFor(20);
        EXPECT_EQ(server.RequestsOf("SET_PARAMETER").size(), round - 1);
        CZrTime::AdvanceForTest(2500);
        ASSERT_TRUE(session.PollUntil(
            [&] {
                return server.RequestsOf("SET_PARAMETER").size() == round &&
                       session.client->state == RTSP_IDLE;
            },
            5000));
        EXPECT_EQ(session.client->keepAliveTimer.duration, 2500u);
    }
    Request keepAlive = server.RequestsOf("SET_PARAMETER")[0];
    EXPECT_EQ(keepAlive.text, "SET_PARAMETER " + server.Url("/live") +
                                  " RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\n"
                                  "User-Agent: RTSPClient/1.0\r\n\r\n");
}
