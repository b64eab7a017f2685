// The request texts, byte for byte: request line, CSeq, Session rules, Accept, Transport,
// Authorization, User-Agent; the CSeq counter; the preconditions of each request; the multicast
// switch of SETUP.
#include <gtest/gtest.h>

#include <string>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"

using zrtest::PairedClient;

namespace {

const char kUrl[] = "rtsp://127.0.0.1:8554/live";
const char kUa[] = "User-Agent: RTSPClient/1.0\r\n\r\n";

std::string DescribeReply(const std::string& sdp) {
    return zrtest::ReplyCSeq(1, 200, "Content-Type: application/sdp\r\n", sdp);
}

// Brings a paired client to the point where the DESCRIBE reply made its tracks; the SETUP of
// the first track is left in the send buffer.
void Describe(PairedClient& c, bool audio) {
    c.client->SendDescribe();
    c.TakeSent();
    ASSERT_EQ(c.Receive(DescribeReply(zrtest::SimpleSdp(audio))), 0);
    ASSERT_NE(c.client->videoTrack, nullptr);
    if (audio) {
        ASSERT_NE(c.client->audioTrack, nullptr);
    }
}

}  // namespace

// The whole handshake over TCP with two tracks: each request exactly, CSeq 1 to 6, Session only
// once the first SETUP reply gave it.
TEST(RtspRequests, HandshakeTextsOverTcp) {
    PairedClient c(kUrl);
    std::vector<std::string> sent;
    c.client->SendDescribe();
    sent.push_back(c.TakeSent());
    ASSERT_EQ(c.Receive(DescribeReply(zrtest::SimpleSdp(true))), 0);
    sent.push_back(c.TakeSent());
    ASSERT_EQ(c.Receive(zrtest::ReplyCSeq(2, 200,
                                          "Session: 12345678;timeout=60\r\nTransport: "
                                          "RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
              0);
    sent.push_back(c.TakeSent());
    ASSERT_EQ(c.Receive(zrtest::ReplyCSeq(3, 200,
                                          "Session: 12345678;timeout=60\r\nTransport: "
                                          "RTP/AVP/TCP;unicast;interleaved=2-3\r\n")),
              0);
    sent.push_back(c.TakeSent());
    ASSERT_EQ(c.Receive(zrtest::ReplyCSeq(4, 200, "Session: 12345678\r\n")), 0);
    EXPECT_EQ(c.client->SendKeepAlive(), 0);
    sent.push_back(c.TakeSent());
    EXPECT_EQ(c.client->SendTeardown(), 0);
    sent.push_back(c.ReadPeer());

    const std::string url = kUrl;
    const std::vector<std::string> expected = {
        "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n" + kUa,
        "SETUP " + url + "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n" +
            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n" + kUa,
        "SETUP " + url + "/trackID=1 RTSP/1.0\r\nCSeq: 3\r\nSession: 12345678\r\n" +
            "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n" + kUa,
        "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\nSession: 12345678\r\n" + kUa,
        "SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 5\r\nSession: 12345678\r\n" + kUa,
        "TEARDOWN " + url + " RTSP/1.0\r\nCSeq: 6\r\nSession: 12345678\r\n" + kUa,
    };
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(sent[i], expected[i]) << "request " << i;
    EXPECT_EQ(c.client->GetSendBuf().length, 0u);
}

// UDP asks for an even client port pair that the track opened; multicast asks for multicast.
TEST(RtspRequests, SetupTransportLinesPerMode) {
    {
        PairedClient c(kUrl, TRANSPORT_UDP);
        Describe(c, false);
        CRTPSocket* v = c.client->videoTrack;
        EXPECT_EQ(v->clientRtpPort % 2, 0);
        EXPECT_EQ(v->clientRtcpPort, v->clientRtpPort + 1);
        EXPECT_EQ(c.TakeSent(), std::string("SETUP ") + kUrl +
                                    "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                    "Transport: RTP/AVP;unicast;client_port=" +
                                    std::to_string(v->clientRtpPort) + "-" +
                                    std::to_string(v->clientRtcpPort) + "\r\n" + kUa);
    }
    {
        PairedClient c(kUrl, TRANSPORT_MULTICAST);
        Describe(c, false);
        EXPECT_EQ(c.TakeSent(), std::string("SETUP ") + kUrl +
                                    "/trackID=0 RTSP/1.0\r\nCSeq: 2\r\n"
                                    "Transport: RTP/AVP;multicast\r\n" +
                                    kUa);
    }
}

TEST(RtspRequests, CSeqWrapsFrom65535ToZero) {
    PairedClient c(kUrl);
    c.client->cseq = 65535;
    c.client->SendDescribe();
    EXPECT_NE(c.TakeSent().find("\r\nCSeq: 65535\r\n"), std::string::npos);
    c.client->SendDescribe();
    EXPECT_NE(c.TakeSent().find("\r\nCSeq: 0\r\n"), std::string::npos);
    EXPECT_EQ(c.client->cseq, 1);
}

// Requests that are refused or have nothing to send leave state, CSeq and buffers untouched.
TEST(RtspRequests, PreconditionsWriteNothing) {
    PairedClient c(kUrl);
    Describe(c, true);
    c.TakeSent();
    const uint16_t cseq = c.client->cseq;
    const uint16_t state = c.client->state;
    CRTPSocket* v = c.client->videoTrack;  // in TRACK_SETUP_SENT after the DESCRIBE reply

    EXPECT_EQ(c.client->SendSetup(nullptr), -4);
    EXPECT_EQ(c.client->SendSetup(v), -7);
    CRTPSocket bare;  // no control URL
    EXPECT_EQ(c.client->SendSetup(&bare), -7);
    // No session identifier yet: SET_PARAMETER and TEARDOWN send nothing and succeed.
    EXPECT_EQ(c.client->SendKeepAlive(), 0);
    EXPECT_EQ(c.client->SendTeardown(), 0);
    EXPECT_EQ(c.client->cseq, cseq);
    EXPECT_EQ(c.client->state, state);
    EXPECT_EQ(c.TakeSent(), "");
    EXPECT_EQ(c.ReadPeer(50), "");
    // PLAY goes out without a Session line: a server that gave none must still be asked to play.
    EXPECT_EQ(c.client->SendPlay(), 0);
    EXPECT_EQ(c.TakeSent(), "PLAY rtsp://127.0.0.1:8554/live RTSP/1.0\r\nCSeq: " +
                                std::to_string(cseq) + "\r\nUser-Agent: RTSPClient/1.0\r\n\r\n");
    EXPECT_EQ(c.client->state, RTSP_PLAY);
    c.client->state = state;
    c.client->cseq = cseq;

    // A keep-alive never queues behind unsent bytes, and its timer stays run out meanwhile.
    c.client->sessionId = CZrString::Clone("abc");
    c.client->keepAliveTimer.Setup(1);
    c.client->GetSendBuf() += "unsent";
    EXPECT_EQ(c.client->SendKeepAlive(), 0);
    EXPECT_EQ(c.TakeSent(), "unsent");
    EXPECT_EQ(c.client->cseq, cseq);
    EXPECT_EQ(c.client->keepAliveTimer.duration, 1u);
    EXPECT_EQ(c.client->SendKeepAlive(), 0);
    // Queued, it waits half an interval for its answer (no timeout named: 10 s interval).
    EXPECT_EQ(c.client->keepAliveTimer.duration, 5000u);
    EXPECT_EQ(c.client->state, RTSP_KEEPALIVE);

    // Without a session URL PLAY and SET_PARAMETER refuse.
    PairedClient empty("");
    empty.client->sessionId = CZrString::Clone("abc");
    EXPECT_EQ(empty.client->SendPlay(), -7);
    EXPECT_EQ(empty.client->SendKeepAlive(), -7);
}

// TEARDOWN goes out at once, behind a request that was only partly written.
TEST(RtspRequests, TeardownIsWrittenAtOnceBehindPendingBytes) {
    PairedClient c(kUrl);
    c.client->sessionId = CZrString::Clone("77");
    c.client->GetSendBuf() += "PLAY rest\r\n\r\n";
    EXPECT_EQ(c.client->SendTeardown(), 0);
    EXPECT_EQ(c.ReadPeer(), std::string("PLAY rest\r\n\r\nTEARDOWN ") + kUrl +
                                " RTSP/1.0\r\nCSeq: 1\r\nSession: 77\r\n" + kUa);
    EXPECT_EQ(c.client->GetSendBuf().length, 0u);
    EXPECT_EQ(c.client->state, RTSP_TEARDOWN);
}

// A multicast connection address in the SDP switches the next SETUP to multicast, in any mode
// but the tunnel, which keeps its interleaved transport.
TEST(RtspRequests, MulticastSwitchOfSetup) {
    struct Case {
        const char* address;
        int32_t mode;
        int32_t expected;
    } cases[] = {
        {"224.0.0.1", TRANSPORT_TCP, TRANSPORT_MULTICAST},
        {"239.255.255.250", TRANSPORT_UDP, TRANSPORT_MULTICAST},
        {"223.255.255.255", TRANSPORT_TCP, TRANSPORT_TCP},
        {"240.0.0.1", TRANSPORT_TCP, TRANSPORT_TCP},
        {"cam.example.com", TRANSPORT_TCP, TRANSPORT_TCP},
        {"239.1.2.3", TRANSPORT_HTTP, TRANSPORT_HTTP},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.address);
        PairedClient c(kUrl, k.mode);
        std::string sdp = zrtest::SimpleSdp(false);
        sdp.replace(sdp.find("c=IN IP4 0.0.0.0"), 16, std::string("c=IN IP4 ") + k.address + "/16");
        c.client->SendDescribe();
        c.TakeSent();
        ASSERT_EQ(c.Receive(DescribeReply(sdp)), 0);
        EXPECT_STREQ(c.client->connectionAddress, k.address);
        EXPECT_EQ(c.client->transportMode, k.expected);
        std::string setup = c.TakeSent();
        EXPECT_EQ(setup.find("Transport: RTP/AVP;multicast\r\n") != std::string::npos,
                  k.expected == TRANSPORT_MULTICAST);
    }
}
