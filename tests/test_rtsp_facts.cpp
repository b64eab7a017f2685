// What the session tells its host of the server (ZrStreamFacts): the transport and credential
// names, the Server and Public headers kept across replies, the SDP as received.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "rtsp/rtspclient.h"
#include "rtsp/rtspcommand.h"
#include "rtsp/rtspfacts.h"
#include "support/zrstring.h"

namespace {

TEST(Facts, TransportNamesFollowTheSessionsMode) {
    struct {
        int32_t mode;
        const char* name;
    } rows[] = {{TRANSPORT_TCP, "tcp"},
                {TRANSPORT_UDP, "udp"},
                {TRANSPORT_MULTICAST, "multicast"},
                {TRANSPORT_HTTP, "http"}};
    auto client = std::make_unique<CRTSPClient>();
    for (const auto& row : rows) {
        client->transportMode = row.mode;
        EXPECT_STREQ(TransportName(*client), row.name);
        EXPECT_STREQ(BuildStreamFacts(*client).transport, row.name);
    }
    client->transportMode = TRANSPORT_TCP;
    client->secure = true;
    EXPECT_STREQ(TransportName(*client), "tls");
}

TEST(Facts, AuthNamesFollowTheChallengeAnswered) {
    struct {
        const char* name;
        bool active;
        const char* challenge;
        const char* expected;
    } rows[] = {
        {"no challenge", false, nullptr, "none"},
        {"a challenge read but not answered", false, "Basic realm=\"r\"", "none"},
        {"basic", true, "Basic realm=\"r\"", "basic"},
        {"digest without algorithm", true, "Digest realm=\"r\", nonce=\"n\"", "digest-md5"},
        {"digest MD5", true, "Digest realm=\"r\", nonce=\"n\", algorithm=MD5", "digest-md5"},
        {"digest MD5-sess", true, "Digest realm=\"r\", nonce=\"n\", algorithm=md5-sess",
         "digest-md5"},
        {"digest SHA-256", true, "Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256",
         "digest-sha256"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto client = std::make_unique<CRTSPClient>();
        if (row.challenge != nullptr) {
            ASSERT_EQ(client->authen.ParseResponse(row.challenge), 0);
        }
        client->authen.active = row.active;
        EXPECT_STREQ(AuthName(*client), row.expected);
    }
}

// Server and Public stay from the last reply that had them; the status is the last reply's.
TEST(Facts, HeadersAreKeptUntilAReplyNamesThemAgain) {
    CRTSPFacts facts;
    const std::string replies[] = {
        "RTSP/1.0 200 OK\r\nCSeq: 1\r\nServer:  Cam/1.0 \r\nPublic: DESCRIBE, PLAY\r\n\r\n",
        "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n",
        "RTSP/1.0 454 Session Not Found\r\nCSeq: 3\r\nserver: Cam/1.1\r\n\r\n",
    };
    const struct {
        int status;
        const char* server;
        const char* publicMethods;
    } expected[] = {{200, "Cam/1.0", "DESCRIBE, PLAY"},
                    {200, "Cam/1.0", "DESCRIBE, PLAY"},
                    {454, "Cam/1.1", "DESCRIBE, PLAY"}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        CRTSPCommand reply;
        ASSERT_EQ(reply.ParseResponse(replies[i].data(), int32_t(replies[i].size())),
                  int32_t(replies[i].size()));
        facts.OnReply(reply);
        EXPECT_EQ(facts.status, expected[i].status);
        EXPECT_EQ(facts.server, expected[i].server);
        EXPECT_EQ(facts.publicMethods, expected[i].publicMethods);
    }
    facts.Forget();
    EXPECT_EQ(facts.status, 0);
    EXPECT_EQ(facts.server, "");
}

TEST(Facts, SdpIsKeptAsReceivedUpToItsBound) {
    CRTSPFacts facts;
    const std::string sdp = std::string("v=0\r\ns=\0x\r\n", 11);  // a NUL inside is kept
    facts.OnDescription(sdp.data(), uint32_t(sdp.size()));
    EXPECT_EQ(facts.sdp, sdp);
    const std::string huge(CRTSPFacts::kMaxSdpText + 100, 'a');
    facts.OnDescription(huge.data(), uint32_t(huge.size()));
    EXPECT_EQ(facts.sdp.size(), size_t(CRTSPFacts::kMaxSdpText));
}

}  // namespace
