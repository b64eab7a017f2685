// The reply state machine and the receive walk: every state against the replies it can get,
// replies cut anywhere, replies and '$' frames mixed in one read, the server's own requests, the
// limits on what one message may be, and the keep-alive interval.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/zrtime.h"

using zrtest::PairedClient;
using zrtest::ReplyCSeq;

namespace {

// Request lines are compared with this text even in rows whose client URL carries u:p@, so those
// rows also show that the user and password stay out of the request line.
const char kUrl[] = "rtsp://127.0.0.1:8554/live";
// A sentinel, since rows with replies of different lengths share one result column. It is larger
// than any reply in the table and positive, so it can't be mistaken for a real length or for one
// of the negative error results.
const int32_t kConsumed = 1000000;  // the row expects the reply's length as the result

// The CSeq is fixed at 1, so this answers just the first request of a fresh client. An empty type
// leaves the Content-Type line out altogether, and an empty sdp gives the reply without a body
// that the table expects to fail with -4.
std::string DescribeOk(const std::string& sdp, const std::string& type = "application/sdp") {
    return ReplyCSeq(1, 200, type.empty() ? "" : "Content-Type: " + type + "\r\n", sdp);
}

// An empty session drops the Session line instead of sending a blank one. The default timeout of
// 60 is what the 30000 ms keep-alive durations further down are derived from.
std::string SetupOk(int cseq, const std::string& session = "12345678;timeout=60",
                    const std::string& transport = "RTP/AVP/TCP;unicast;interleaved=0-1") {
    std::string headers;
    if (!session.empty()) headers += "Session: " + session + "\r\n";
    return ReplyCSeq(cseq, 200, headers + "Transport: " + transport + "\r\n");
}

// Steps that bring a fresh client into a state through real replies.
enum Stage {
    // The order matters from kIdle to kKeepAlive: Reach plays one handshake and stops at the
    // wanted stage, so each of these includes the steps before it. kTeardown, kGet and kPost are
    // separate branches that skip the handshake.
    kIdle,
    kDescribe,
    kSetupVideo,
    kSetupAudio,
    kPlay,
    kKeepAlive,
    kTeardown,
    kGet,
    kPost
};

// The request numbers that rows rely on come from here: DESCRIBE is 1, the video SETUP 2, the
// audio SETUP 3, PLAY 4 and the keep-alive 5. The sent bytes are taken after each handshake step,
// so that a later TakeSent shows just what the tested reply caused. An ASSERT leaves this function
// but not the calling test, so a caller that must stop has to check HasFatalFailure.
void Reach(PairedClient& c, Stage stage) {
    if (stage == kIdle) return;
    if (stage == kTeardown) {
        // The state is set by hand because SendTeardown on a client without a session identifier
        // sends nothing and leaves the state as it was.
        c.client->state = RTSP_TEARDOWN;
        return;
    }
    if (stage == kGet || stage == kPost) {
        c.client->transportMode = TRANSPORT_HTTP;
        // Has to come before the GET is answered: without a chosen POST connection a 200 to the
        // GET ends in -1, as GetAnswered200WithoutPostConnectionFails shows.
        c.client->ChooseConnection();
        c.client->SendTunnelGet();
        // Takes the first GET away, so that the 401 row sees the repeated GET alone.
        c.TakeSent();
        if (stage == kPost) c.client->SendTunnelPost();
        return;
    }
    c.client->SendDescribe();
    c.TakeSent();
    if (stage == kDescribe) return;
    // SimpleSdp(true) describes video and audio, so handling this reply already queues the video
    // SETUP with CSeq 2. The next reply is therefore numbered 2 without any send call here.
    ASSERT_EQ(c.Receive(DescribeOk(zrtest::SimpleSdp(true))), 0);
    c.TakeSent();
    if (stage == kSetupVideo) return;
    ASSERT_EQ(c.Receive(SetupOk(2)), 0);
    c.TakeSent();
    if (stage == kSetupAudio) return;
    // No timeout is given this time; the 60 from the first SETUP reply stays in force, which the
    // 30000 ms checks depend on.
    ASSERT_EQ(c.Receive(SetupOk(3, "12345678", "RTP/AVP/TCP;unicast;interleaved=2-3")), 0);
    c.TakeSent();
    if (stage == kPlay) return;
    // The PLAY reply puts the client back in RTSP_IDLE with its timers armed; the keep-alive is
    // then sent by hand, without waiting for the timer.
    ASSERT_EQ(c.Receive(ReplyCSeq(4, 200, "Session: 12345678\r\n")), 0);
    c.client->SendKeepAlive();
    c.TakeSent();
}

// When sent is shorter than the prefix, compare sees a shorter string and the result is false, so
// an empty send buffer fails the check instead of throwing.
bool Sent(const std::string& sent, const std::string& prefix) {
    return sent.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Every row: the state, the complete reply it gets, what OnRtspData returns, the next state and
// what went out.
TEST(RtspReplies, StateMachineTable) {
    // Address and control both stand at session level. The row using this fails with -15 for want
    // of an m= line, yet expects the two values to have been stored by then.
    const std::string sdpNoMedia =
        "v=0\r\nc=IN IP4 239.1.1.1/32\r\na=control:rtsp://127.0.0.1:8554/base\r\n";
    // There is an m= line, but of a kind that makes no track. Unlike the text above, this reply is
    // consumed without an error and the client simply returns to idle with nothing sent.
    const std::string sdpApplication = "v=0\r\nm=application 0 RTP/AVP 107\r\na=control:x\r\n";
    struct Row {
        const char* name;
        Stage stage;
        // When set, it goes into the client's URL and from there into the credentials. It decides
        // whether a 401 leads to a second try or, outside the keep-alive, to -16.
        const char* user;  // URL user:password, or null
        std::string reply;
        int32_t result;
        uint16_t next;
        // Gets the bytes sent since Reach finished. A row passing nullptr leaves the function
        // empty, which tests as false in the loop, so the call is skipped.
        std::function<void(PairedClient&, const std::string& sent)> check;
    } rows[] = {
        {"idle: a stray reply is dropped", kIdle, nullptr, ReplyCSeq(9, 200), kConsumed, RTSP_IDLE,
         [](PairedClient&, const std::string& s) { EXPECT_EQ(s, ""); }},
        {"describe 401 Digest: DESCRIBE again with Digest", kDescribe, "u:p",
         ReplyCSeq(1, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"), kConsumed,
         RTSP_DESCRIBE,
         [](PairedClient&, const std::string& s) {
             // The second try is a new request with its own number, 2, not a repeat of CSeq 1.
             EXPECT_TRUE(Sent(s, "DESCRIBE rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 2\r\n"));
             EXPECT_NE(s.find("Authorization: Digest username=\"u\""), std::string::npos);
         }},
        {"describe 401 without a user name", kDescribe, nullptr,
         ReplyCSeq(1, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"), -16, RTSP_IDLE,
         nullptr},
        {"describe 404", kDescribe, nullptr, ReplyCSeq(1, 404), -1, RTSP_IDLE, nullptr},
        {"describe 200 text/plain", kDescribe, nullptr,
         DescribeOk(zrtest::SimpleSdp(), "text/plain"), -15, RTSP_IDLE, nullptr},
        {"describe 200 APPLICATION/SDP in capitals", kDescribe, nullptr,
         DescribeOk(zrtest::SimpleSdp(), "APPLICATION/SDP"), kConsumed, RTSP_SETUP, nullptr},
        // Parameters after the type, as some recorders write them; another type stays refused.
        {"describe 200 application/sdp; charset=utf-8", kDescribe, nullptr,
         DescribeOk(zrtest::SimpleSdp(), "application/sdp; charset=utf-8"), kConsumed, RTSP_SETUP,
         nullptr},
        {"describe 200 application/sdp;charset=UTF-8", kDescribe, nullptr,
         DescribeOk(zrtest::SimpleSdp(), "application/sdp;charset=UTF-8"), kConsumed, RTSP_SETUP,
         nullptr},
        {"describe 200 application/sdpx", kDescribe, nullptr,
         DescribeOk(zrtest::SimpleSdp(), "application/sdpx"), -15, RTSP_IDLE, nullptr},
        {"describe 200 without a body", kDescribe, nullptr, DescribeOk(""), -4, RTSP_IDLE, nullptr},
        {"describe 200 without m= line keeps address and control", kDescribe, nullptr,
         DescribeOk(sdpNoMedia), -15, RTSP_IDLE,
         [](PairedClient& c, const std::string&) {
             EXPECT_STREQ(c.client->connectionAddress, "239.1.1.1");
             EXPECT_STREQ(c.client->sessionControl, "rtsp://127.0.0.1:8554/base");
         }},
        {"describe 200 with media: SETUP video", kDescribe, nullptr,
         DescribeOk(zrtest::SimpleSdp(true)), kConsumed, RTSP_SETUP,
         [](PairedClient& c, const std::string& s) {
             EXPECT_TRUE(Sent(s, "SETUP rtsp://127.0.0.1:8554/live/trackID=0 RTSP/1.0\r\n"));
             ASSERT_NE(c.client->mediaDesc, nullptr);
             EXPECT_NE(c.client->mediaDesc->GetVideoHead(), nullptr);
         }},
        {"describe 200, no usable section: nothing outstanding", kDescribe, nullptr,
         DescribeOk(sdpApplication), kConsumed, RTSP_IDLE,
         [](PairedClient& c, const std::string& s) {
             // With no track to set up there must be no request waiting for a reply, hence the
             // idle state and the empty send buffer.
             EXPECT_EQ(s, "");
             EXPECT_EQ(c.client->videoTrack, nullptr);
         }},
        {"setup 454", kSetupVideo, nullptr, ReplyCSeq(2, 454), -1, RTSP_IDLE, nullptr},
        {"setup 401 without a user name: refused", kSetupVideo, nullptr, ReplyCSeq(2, 401), -16,
         RTSP_IDLE, nullptr},
        {"setup 401: the same SETUP again with the credential", kSetupVideo, "u:p",
         ReplyCSeq(2, 401, "WWW-Authenticate: Basic realm=\"r\"\r\n"), kConsumed, RTSP_SETUP,
         [](PairedClient& c, const std::string& s) {
             EXPECT_TRUE(
                 Sent(s, "SETUP rtsp://127.0.0.1:8554/live/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n"));
             EXPECT_NE(s.find("Transport: "), std::string::npos);
             // The Basic credential is the base64 form of user:password, here of the row's u:p.
             EXPECT_NE(s.find("Authorization: Basic dTpw\r\n"), std::string::npos);
             // The track waits again, now for the reply to CSeq 3. Were it marked configured here,
             // the handshake would move on without the server having accepted it.
             EXPECT_EQ(c.client->videoTrack->state, TRACK_SETUP_SENT);
         }},
        {"setup 200, audio left: SETUP audio", kSetupVideo, nullptr, SetupOk(2), kConsumed,
         RTSP_SETUP,
         [](PairedClient& c, const std::string& s) {
             EXPECT_TRUE(Sent(s, "SETUP rtsp://127.0.0.1:8554/live/trackID=1 RTSP/1.0\r\n"));
             // The header value was 12345678;timeout=60. The identifier ends at the semicolon, and
             // the parameter is stored separately as a number of seconds.
             EXPECT_STREQ(c.client->sessionId, "12345678");
             EXPECT_EQ(c.client->sessionTimeout, 60u);
             EXPECT_EQ(c.client->videoTrack->state, TRACK_CONFIGURED);
         }},
        {"setup 200, last track: PLAY; later session values ignored", kSetupAudio, nullptr,
         SetupOk(3, "other;timeout=5", "RTP/AVP/TCP;unicast;interleaved=2-3"), kConsumed, RTSP_PLAY,
         [](PairedClient& c, const std::string& s) {
             EXPECT_TRUE(Sent(s, "PLAY rtsp://127.0.0.1:8554/live RTSP/1.0\r\n"));
             // This reply said other;timeout=5. The values of the first SETUP reply win, so the
             // session named in later requests can't change halfway through the handshake.
             EXPECT_STREQ(c.client->sessionId, "12345678");
             EXPECT_EQ(c.client->sessionTimeout, 60u);
         }},
        {"play 401 without a user name: refused", kPlay, nullptr, ReplyCSeq(4, 401), -16, RTSP_IDLE,
         nullptr},
        {"play 401: PLAY again with the credential", kPlay, "u:p",
         ReplyCSeq(4, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"), kConsumed,
         RTSP_PLAY,
         [](PairedClient&, const std::string& s) {
             EXPECT_TRUE(Sent(s, "PLAY rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 5\r\n"));
             EXPECT_NE(s.find("Authorization: Digest username=\"u\""), std::string::npos);
         }},
        {"play 200: playing, timers armed, state event 0", kPlay, nullptr,
         ReplyCSeq(4, 200, "Session: 12345678\r\n"), kConsumed, RTSP_IDLE,
         [](PairedClient& c, const std::string& s) {
             EXPECT_EQ(s, "");
             EXPECT_EQ(c.client->videoTrack->state, TRACK_PLAYING);
             EXPECT_EQ(c.client->audioTrack->state, TRACK_PLAYING);
             EXPECT_EQ(c.client->dataTimer.duration, 20000u);
             // Half of the 60 s session timeout, in milliseconds.
             EXPECT_EQ(c.client->keepAliveTimer.duration, 30000u);
             EXPECT_TRUE(c.events.Has(STREAM_EVENT_STATE, 0));
         }},
        {"keep-alive 401: sent again by the next pass, with the credential", kKeepAlive, "u:p",
         ReplyCSeq(5, 401, "WWW-Authenticate: Basic realm=\"r\"\r\n"), kConsumed, RTSP_IDLE,
         [](PairedClient& c, const std::string& s) {
             // The reply handler sends nothing itself. It shortens the timer to 1 ms, so the next
             // pass finds it run out and sends the keep-alive, this time with the credential now
             // marked active.
             EXPECT_EQ(s, "");
             EXPECT_EQ(c.client->keepAliveTimer.duration, 1u);
             EXPECT_TRUE(c.client->authen.active);
         }},
        {"keep-alive 401 refused: the session stays", kKeepAlive, nullptr, ReplyCSeq(5, 401),
         kConsumed, RTSP_IDLE,
         [](PairedClient& c, const std::string&) {
             // With no user name there is nothing to retry with. Where a DESCRIBE, SETUP or PLAY
             // would end in -16, the running stream goes on and the normal interval of 30000 ms is
             // armed.
             EXPECT_EQ(c.client->keepAliveTimer.duration, 30000u);
         }},
        {"keep-alive 501: the session stays, the next method at once", kKeepAlive, nullptr,
         ReplyCSeq(5, 501), kConsumed, RTSP_IDLE,
         [](PairedClient& c, const std::string&) {
             EXPECT_EQ(c.client->keepAliveTimer.duration, 1u);
             // Methods are counted from 0, SET_PARAMETER first, so 1 selects GET_PARAMETER.
             // KeepAliveMethodFollowsTheServer checks the same step on the request text.
             EXPECT_EQ(c.client->keepAliveMethod, 1u);
         }},
        {"tunnel GET 200: POST head", kGet, nullptr, "HTTP/1.0 200 OK\r\n\r\n", kConsumed,
         RTSP_TUNNEL_POST,
         [](PairedClient& c, const std::string&) {
             // The POST has a connection of its own, so its head is looked for in that
             // connection's send buffer and not in the sent text handed to this check.
             EXPECT_TRUE(Sent(c.client->tunnel.post.GetSendBuf().c_str(), "POST /live "));
         }},
        {"tunnel GET 401 without a user name: refused", kGet, nullptr,
         "HTTP/1.0 401 Unauthorized\r\n\r\n", -16, RTSP_IDLE, nullptr},
        {"tunnel GET 401: GET again with the credential", kGet, "u:p",
         "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n", kConsumed,
         RTSP_TUNNEL_GET,
         [](PairedClient&, const std::string& s) {
             EXPECT_TRUE(Sent(s, "GET /live HTTP/1.1"));
             // Matching through the blank line proves that the credential is the last header and
             // that the head is properly closed after it.
             EXPECT_NE(s.find("Cache-Control: no-cache\r\nAuthorization: Basic dTpw\r\n\r\n"),
                       std::string::npos);
         }},
        {"tunnel GET 404: the attempt ends", kGet, nullptr, "HTTP/1.0 404 Not Found\r\n\r\n", -1,
         RTSP_IDLE, nullptr},
        {"teardown: consumed without effect", kTeardown, nullptr, ReplyCSeq(6, 200), kConsumed,
         RTSP_TEARDOWN, nullptr},
        {"tunnel POST: consumed without effect", kPost, nullptr, ReplyCSeq(1, 200), kConsumed,
         RTSP_TUNNEL_POST, nullptr},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string url = kUrl;
        if (row.user != nullptr) url = std::string("rtsp://") + row.user + "@127.0.0.1:8554/live";
        PairedClient c(url);
        // Must run before Reach, because the credentials have to be in place when the 401 is
        // handled.
        c.client->authen.SetUser(c.client->GetUrl().GetUser(), c.client->GetUrl().GetPassword());
        Reach(c, row.stage);
        // Returns from the whole test, so the rows after a failed setup are not run either.
        if (HasFatalFailure()) return;
        // Calls the handler directly because the number of bytes consumed is under test; Receive
        // returns 0 on success and would hide it.
        int32_t r = c.client->OnRtspData(row.reply.data(), int32_t(row.reply.size()));
        EXPECT_EQ(r, row.result == kConsumed ? int32_t(row.reply.size()) : row.result);
        EXPECT_EQ(c.client->state, row.next);
        EXPECT_EQ(c.client->command.status, 0) << "the parser is reset after each reply";
        if (row.check) row.check(c, c.TakeSent());
    }
}

TEST(RtspReplies, GetAnswered200WithoutPostConnectionFails) {
    PairedClient c(kUrl, TRANSPORT_HTTP);
    // ChooseConnection is left out on purpose here, although the client is in tunnel mode. The GET
    // goes out, but its 200 finds no connection to carry the POST.
    c.client->SendTunnelGet();
    std::string reply = "HTTP/1.0 200 OK\r\n\r\n";
    EXPECT_EQ(c.client->OnRtspData(reply.data(), int32_t(reply.size())), -1);
    EXPECT_EQ(c.client->state, RTSP_IDLE);
}

TEST(RtspReplies, StrayReplyInIdleIsReportedAndDoesNotAnswerTheNextRequest) {
    zrtest::PrintCapture print;
    PairedClient c(kUrl);
    // The same status in answer to a DESCRIBE gives -1. In idle no request is outstanding, so the
    // pass succeeds.
    ASSERT_EQ(c.Receive(ReplyCSeq(7, 404)), 0);
    EXPECT_TRUE(print.Contains("RTSP Client(rtsp://127.0.0.1:8554/live): State Error\n"));
    // The stray reply must be gone from the buffer. If it stayed, the 404 would be read as the
    // answer to the DESCRIBE sent next.
    EXPECT_EQ(c.Buffered(), "");
    c.client->SendDescribe();
    ASSERT_EQ(c.Receive(DescribeOk(zrtest::SimpleSdp())), 0);
    EXPECT_EQ(c.client->state, RTSP_SETUP);
}

// A DESCRIBE reply, then an RTCP frame, cut into two reads at every byte: the outcome is the
// same wherever the cut falls, and nothing stays buffered.
TEST(RtspReplies, ReplySplitAtEveryByte) {
    const std::string bytes =
        DescribeOk(zrtest::SimpleSdp(true)) + zrtest::Interleaved(1, std::string(60, '\x55'));
    // Both ends are included: at cut 0 the first read is empty, at bytes.size() the second one is.
    // Each cut gets a fresh client, since the DESCRIBE reply changes the state.
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        SCOPED_TRACE(cut);
        PairedClient c(kUrl);
        c.client->SendDescribe();
        c.TakeSent();
        ASSERT_EQ(c.Receive(bytes.substr(0, cut)), 0);
        ASSERT_EQ(c.Receive(bytes.substr(cut)), 0);
        ASSERT_EQ(c.client->state, RTSP_SETUP);
        ASSERT_NE(c.client->audioTrack, nullptr);
        ASSERT_EQ(c.Buffered(), "");
        ASSERT_TRUE(Sent(c.TakeSent(), "SETUP rtsp://127.0.0.1:8554/live/trackID=0 "));
    }
}

// Interleaved frames before, between and after two replies, all in one read.
TEST(RtspReplies, TwoRepliesAndFramesInOneRead) {
    PairedClient c(kUrl);
    // The client now waits for reply 2, yet the read below also holds reply 3, whose request has
    // not been made. It works because messages are handled in order: reply 2 queues the SETUP with
    // CSeq 3, and only then is reply 3 reached.
    Reach(c, kSetupVideo);
    const std::string rtp = zrtest::RtpPacket(96, 1, 1000, true, "\x65\x88");
    // The last two frames are odd on purpose. Channel 4 belongs to neither track, as they use 0-1
    // and 2-3, and the frame on channel 2 holds one byte, less than the 12 of an RTP header. Both
    // must be consumed without failing the pass.
    const std::string bytes = zrtest::Interleaved(0, rtp) + SetupOk(2) +
                              zrtest::Interleaved(1, std::string(60, 'r')) +
                              SetupOk(3, "12345678", "RTP/AVP/TCP;unicast;interleaved=2-3") +
                              zrtest::Interleaved(4, "skipped") + zrtest::Interleaved(2, "\x80");
    ASSERT_EQ(c.Receive(bytes), 0);
    EXPECT_EQ(c.client->state, RTSP_PLAY);
    EXPECT_EQ(c.Buffered(), "");
    // One pass queued both requests, because the two replies were handled before anything was
    // taken from the send buffer.
    std::string sent = c.TakeSent();
    EXPECT_NE(sent.find("SETUP rtsp://127.0.0.1:8554/live/trackID=1"), std::string::npos);
    EXPECT_NE(sent.find("PLAY rtsp://127.0.0.1:8554/live"), std::string::npos);
}

// A frame cut inside its 4-byte header or its packet waits for the rest.
TEST(RtspReplies, PartialFrameWaits) {
    PairedClient c(kUrl);
    const std::string frame = zrtest::Interleaved(1, std::string(60, 'x'));
    // Three bytes are one short of the header, so the packet length is not complete yet and the
    // bytes must stay buffered as they are.
    ASSERT_EQ(c.Receive(frame.substr(0, 3)), 0);
    EXPECT_EQ(c.Buffered(), frame.substr(0, 3));
    ASSERT_EQ(c.Receive(frame.substr(3, 20)), 0);
    // 3 + 20 bytes: the header and 19 of the 60 packet bytes.
    EXPECT_EQ(c.Buffered().size(), 23u);
    ASSERT_EQ(c.Receive(frame.substr(23)), 0);
    EXPECT_EQ(c.Buffered(), "");
    const uint8_t* p = reinterpret_cast<const uint8_t*>(frame.data());
    // The frame is 4 + 60 = 64 bytes. The result is the number of bytes consumed, and 0 means that
    // more are needed, not that something failed.
    EXPECT_EQ(c.client->OnInterleavedData(p, 64), 64);
    EXPECT_EQ(c.client->OnInterleavedData(p, 63), 0);
}

// A '$' right after a head that announced a body is body text, not a frame.
TEST(RtspReplies, DollarInsideABodyIsBody) {
    PairedClient c(kUrl);
    Reach(c, kKeepAlive);
    const std::string head = "RTSP/1.0 200 OK\r\nCSeq: 5\r\nContent-Length: 8\r\n\r\n";
    // Shaped like a complete frame: '$', channel 0, length 4, four bytes. The explicit 8 is needed
    // because the text holds zero bytes, and the literal is split because a, b, c and d are hex
    // digits that would otherwise be drawn into the \x04 escape.
    const std::string body(
        "$\x00\x00\x04"
        "abcd",
        8);
    // The head alone doesn't complete the reply, as 8 body bytes are announced; the state
    // therefore stays RTSP_KEEPALIVE.
    ASSERT_EQ(c.Receive(head), 0);
    EXPECT_EQ(c.client->state, RTSP_KEEPALIVE);
    // If the body were taken for a frame, the reply would still lack its 8 bytes and the state
    // would not reach idle. The real frame behind it shows that the walk finds the next message at
    // the right byte.
    ASSERT_EQ(c.Receive(body + zrtest::Interleaved(1, "z")), 0);
    EXPECT_EQ(c.client->state, RTSP_IDLE);
    EXPECT_EQ(c.Buffered(), "");
}

// The server's own requests: answered with the request's CSeq, in any state, the state left as
// it was; the frames around them keep flowing.
TEST(RtspReplies, ServerRequestsAreAnswered) {
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {"OPTIONS rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 7\r\n\r\n", "200 OK"},
        {"GET_PARAMETER rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 7\r\nSession: 12345678\r\n"
         "\r\n",
         "200 OK"},
        {"SET_PARAMETER rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 7\r\nContent-Type: "
         "text/parameters\r\nContent-Length: 9\r\n\r\nbarparam\n",
         "501 Not Implemented"},
        {"ANNOUNCE rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 7\r\nContent-Type: "
         "application/sdp\r\nContent-Length: 5\r\n\r\nv=0\r\n",
         "501 Not Implemented"},
        {"REDIRECT rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 7\r\n\r\n", "501 Not Implemented"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.request.substr(0, k.request.find(' ')));
        // The Session line appears because this client already has an identifier. The
        // mid-handshake case below expects the same answer without it.
        const std::string answer =
            "RTSP/1.0 " + k.status + "\r\nCSeq: 7\r\nSession: 12345678\r\n\r\n";
        {
            // Playing: alone between two frames.
            PairedClient c(kUrl);
            Reach(c, kKeepAlive);
            ASSERT_EQ(c.Receive(ReplyCSeq(5, 200)), 0);
            ASSERT_EQ(c.client->state, RTSP_IDLE);
            // For requests with a body, the second frame also shows that the body was consumed:
            // leftover bytes would stand in front of the '$'.
            ASSERT_EQ(
                c.Receive(zrtest::Interleaved(1, "a") + k.request + zrtest::Interleaved(3, "b")),
                0);
            EXPECT_EQ(c.client->state, RTSP_IDLE);
            EXPECT_EQ(c.Buffered(), "");
            // Compared in full, so a second answer or any other request sent along would fail
            // here.
            EXPECT_EQ(c.TakeSent(), answer);
        }
        {
            // In the middle of the handshake, in the same read as the SETUP reply: the answer
            // goes out first, the next SETUP behind it.
            PairedClient c(kUrl);
            Reach(c, kSetupVideo);
            ASSERT_EQ(c.Receive(k.request + SetupOk(2)), 0);
            EXPECT_EQ(c.client->state, RTSP_SETUP);
            std::string sent = c.TakeSent();
            // No Session line yet: the request stands before the SETUP reply that brings the
            // identifier, and it is answered before that reply is handled.
            std::string early = "RTSP/1.0 " + k.status + "\r\nCSeq: 7\r\n\r\n";
            EXPECT_EQ(sent.substr(0, early.size()), early);
            // CSeq 3 follows the video SETUP's 2. The answer borrowed the server's number 7 and
            // left the client's own counter alone.
            EXPECT_TRUE(Sent(sent.substr(early.size()),
                             "SETUP rtsp://127.0.0.1:8554/live/trackID=1 RTSP/1.0\r\nCSeq: 3\r\n"));
        }
    }
}

// Through the tunnel the answer goes, base64-encoded, behind what the POST connection holds.
TEST(RtspReplies, ServerRequestAnsweredThroughTheTunnel) {
    PairedClient c(kUrl, TRANSPORT_HTTP);
    c.client->ChooseConnection();
    // Stands for data still waiting on the POST connection. Four characters are one whole base64
    // group, so the text encoded after them starts on a group boundary.
    c.client->tunnel.post.GetSendBuf() += "QUJD";
    ASSERT_EQ(c.Receive("OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"), 0);
    // Nothing may go out on the main connection, which in tunnel mode carries the GET.
    EXPECT_EQ(c.TakeSent(), "");
    std::string post = c.client->tunnel.post.GetSendBuf().c_str();
    EXPECT_EQ(post, "QUJD" + zrtest::Base64Encode("RTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n"));
}

// A head longer than the parser's limit, and a message larger than the receive buffer, end the
// pass with -15 instead of waiting for ever.
TEST(RtspReplies, OversizeMessagesFail) {
    {
        PairedClient c(kUrl);
        c.client->SendDescribe();
        // No blank line follows the padding, so the head has no end and only the limit can stop
        // the wait.
        std::string head = "RTSP/1.0 200 OK\r\nX-Pad: " + std::string(70000, 'a');
        EXPECT_EQ(c.Receive(head), -15);
    }
    {
        PairedClient c(kUrl);
        CRTSPClient* small = c.client;
        // The buffer is emptied first and then set up again with 4096 bytes, so that 5000 bytes of
        // padding are already too much. This reaches the buffer's limit with a head much shorter
        // than the 70000 used above.
        small->GetRecvBuf().Empty(true);
        small->GetRecvBuf().Init(4096);
        small->SendDescribe();
        std::string head = "RTSP/1.0 200 OK\r\nX-Pad: " + std::string(5000, 'a');
        EXPECT_EQ(c.Receive(head), -15);
    }
}

// Keep-alive at half the session timeout whatever it is, 1 s at least, 10 s when the server names
// none; the pass sends SET_PARAMETER once the timer has run out, and only one at a time.
TEST(RtspReplies, KeepAliveInterval) {
    struct Case {
        int timeout;  // 0: the Session line names none
        uint32_t intervalMs;
    } cases[] = {{5, 2500}, {1, 1000}, {2, 1000}, {0, 10000}, {19, 9500}, {60, 30000}};
    // Worked values: 5 s gives 2500 ms and 19 s gives 9500 ms, so the half is not rounded to whole
    // seconds; 1 s would give 500 ms and is raised to 1000. With SimpleSdp(false) there is one
    // track, so PLAY is request 3 and the keep-alive request 4.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.timeout);
        PairedClient c(kUrl);
        c.client->SendDescribe();
        c.TakeSent();
        ASSERT_EQ(c.Receive(DescribeOk(zrtest::SimpleSdp(false))), 0);
        const std::string session =
            k.timeout != 0 ? "S1;timeout=" + std::to_string(k.timeout) : "S1";
        ASSERT_EQ(c.Receive(SetupOk(2, session)), 0);
        c.TakeSent();
        ASSERT_EQ(c.Receive(ReplyCSeq(3, 200, "Session: S1\r\n")), 0);
        EXPECT_EQ(c.client->keepAliveTimer.duration, k.intervalMs);
        // Needed for the 60 s case: its interval of 30000 ms is longer than the 20000 ms the PLAY
        // reply arms on the data timer, which would run out first.
        c.client->dataTimer.duration = 0;  // no media in this test

        // Stops 5 ms short of the interval, so the pass must not send yet; the 5 ms added below
        // bring the clock exactly to the limit.
        CZrTime::AdvanceForTest(k.intervalMs - 5);
        EXPECT_GE(c.client->Poll(), 0);
        EXPECT_EQ(c.client->state, RTSP_IDLE);
        CZrTime::AdvanceForTest(5);
        EXPECT_GE(c.client->Poll(), 0);
        EXPECT_EQ(c.client->state, RTSP_KEEPALIVE);
        // Poll writes to the socket itself, so the request is read at the server's end and not
        // taken from the send buffer.
        std::string keepAlive = c.ReadPeer();
        EXPECT_TRUE(Sent(keepAlive,
                         "SET_PARAMETER rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: 4\r\n"
                         "Session: S1\r\n"));
        // Its answer is awaited half an interval, and no second keep-alive goes out meanwhile.
        EXPECT_EQ(c.client->keepAliveTimer.duration, std::max(k.intervalMs / 2, 1u));
        // A quarter of the interval lies within the half allowed for the answer, so silence here
        // can't come from a lost keep-alive being given up.
        CZrTime::AdvanceForTest(k.intervalMs / 4);
        EXPECT_GE(c.client->Poll(), 0);
        EXPECT_EQ(c.ReadPeer(30), "") << "no second keep-alive before the reply";
        ASSERT_EQ(c.Receive(ReplyCSeq(4, 200)), 0);
        // The reply ends the shorter wait and arms the full interval again.
        EXPECT_EQ(c.client->keepAliveTimer.duration, k.intervalMs);
    }
}

// A server that refuses SET_PARAMETER (any 4xx or 5xx) gets GET_PARAMETER from then on, and
// OPTIONS if it refuses that too; OPTIONS stays whatever follows; an accepted one stays.
TEST(RtspReplies, KeepAliveMethodFollowsTheServer) {
    struct Case {
        std::vector<int> statuses;         // of the keep-alive replies, in order
        std::vector<std::string> methods;  // of the keep-alives sent, one more than the replies
    } cases[] = {
        {{200, 200}, {"SET_PARAMETER", "SET_PARAMETER", "SET_PARAMETER"}},
        {{454, 200}, {"SET_PARAMETER", "GET_PARAMETER", "GET_PARAMETER"}},
        {{405, 200}, {"SET_PARAMETER", "GET_PARAMETER", "GET_PARAMETER"}},
        {{400, 451, 200}, {"SET_PARAMETER", "GET_PARAMETER", "OPTIONS", "OPTIONS"}},
        {{551, 501, 501}, {"SET_PARAMETER", "GET_PARAMETER", "OPTIONS", "OPTIONS"}},
        {{200, 503}, {"SET_PARAMETER", "SET_PARAMETER", "GET_PARAMETER"}},
    };
    // Traced for 400, 451, 200: SET_PARAMETER is refused, then GET_PARAMETER is refused, OPTIONS
    // is accepted and the fourth keep-alive is OPTIONS again. In the row ending 501, 501 the
    // second refusal hits OPTIONS, which has no successor and stays.
    for (const Case& k : cases) {
        PairedClient c(kUrl);
        // Stops at kPlay and not at kKeepAlive, which would already have sent the first
        // keep-alive, the one this loop wants to check as number 5.
        Reach(c, kPlay);
        ASSERT_EQ(c.Receive(ReplyCSeq(4, 200, "Session: 12345678\r\n")), 0);
        for (size_t i = 0; i < k.methods.size(); ++i) {
            SCOPED_TRACE(k.methods[i] + " #" + std::to_string(i));
            // Replaces what the previous reply armed, a full interval after a 200 or 1 ms after a
            // refusal, so that the rounds start alike.
            c.client->keepAliveTimer.Setup(0);
            ASSERT_EQ(c.client->SendKeepAlive(), 0);
            const std::string sent = c.TakeSent();
            EXPECT_TRUE(Sent(sent, k.methods[i] + " rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: " +
                                       std::to_string(5 + i) + "\r\nSession: 12345678\r\n"))
                << sent;
            // The last keep-alive gets no reply; it is there to show which method the final status
            // led to.
            if (i < k.statuses.size()) {
                ASSERT_EQ(c.Receive(ReplyCSeq(int(5 + i), k.statuses[i])), 0);
            }
        }
    }
}

// Blanks where RTSP allows them: around header values and the ';' parameters of Session and of
// WWW-Authenticate.
TEST(RtspReplies, BlanksAroundValuesAndParameters) {
    {
        PairedClient c(kUrl);
        Reach(c, kSetupVideo);
        ASSERT_EQ(c.Receive(ReplyCSeq(2, 200,
                                      "Session:   abc ; timeout = 15 \r\nTransport:  "
                                      "RTP/AVP/TCP;unicast;interleaved=0-1 \r\n")),
                  0);
        // Blanks before the semicolon belong to neither side: the value is abc, and the parameter
        // is recognised with blanks on both sides of its equals sign.
        EXPECT_STREQ(c.client->sessionId, "abc");
        EXPECT_EQ(c.client->sessionTimeout, 15u);
        // The audio SETUP queued by this reply has to carry the trimmed identifier, since the
        // server compares it with its own.
        EXPECT_NE(c.TakeSent().find("\r\nSession: abc\r\n"), std::string::npos);
    }
    {
        PairedClient c("rtsp://u:p@127.0.0.1:8554/live");
        c.client->authen.SetUser("u", "p");
        Reach(c, kDescribe);
        ASSERT_EQ(c.Receive(ReplyCSeq(1, 401,
                                      "WWW-Authenticate:  Digest realm = \"r\" , nonce = \"n\" "
                                      "\r\n")),
                  0);
        std::string sent = c.TakeSent();
        // The client writes the header in its own regular form, so the blanks around the server's
        // '=' and ',' must not show up in the realm, the nonce or the separators.
        EXPECT_NE(sent.find("Authorization: Digest username=\"u\", realm=\"r\", nonce=\"n\", "),
                  std::string::npos);
    }
}
