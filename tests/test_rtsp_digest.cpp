// Digest with SHA-256 (RFC 7616) beside MD5: the Authorization values against the RFC's own
// example, the choice among several WWW-Authenticate lines, and sessions against servers that
// offer SHA-256 alone, both hashes in either order, or SHA-256 while checking only MD5.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/rtspauthen.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtspcommand.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/zrmd5.h"
#include "support/zrsha256.h"

using zrtest::Request;

namespace {

// RFC 7616 section 3.9.1.
const char kRealm[] = "http-auth@example.org";
const char kNonce[] = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
const char kCnonce[] = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
const char kOpaque[] = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS";

std::string Hash(bool sha256, const std::string& text) {
    char out[72];
    if (sha256)
        ZrSHA256Data(text.data(), uint32_t(text.size()), out);
    else
        ZrMD5Data(text.data(), uint32_t(text.size()), out);
    return out;
}

// One parameter of an Authorization value ("" when absent).
std::string Field(const std::string& value, const std::string& name) {
    size_t at = value.find(" " + name + "=");
    if (at == std::string::npos) return std::string();
    at += name.size() + 2;
    if (value[at] == '"') ++at;
    return value.substr(at, value.find_first_of("\",", at) - at);
}

// The server's check of a Digest credential of user "u", password "p" (qop=auth or none).
bool Valid(const Request& r, bool sha256) {
    const std::string v = r.Header("Authorization");
    if (v.compare(0, 7, "Digest ") != 0 || Field(v, "uri") != r.url) return false;
    if ((Field(v, "algorithm") == "SHA-256") != sha256) return false;
    const std::string ha1 = Hash(sha256, "u:" + Field(v, "realm") + ":p");
    const std::string ha2 = Hash(sha256, r.method + ":" + r.url);
    const std::string nonce = Field(v, "nonce");
    const std::string expected = Field(v, "qop") == "auth"
                                     ? Hash(sha256, ha1 + ":" + nonce + ":" + Field(v, "nc") + ":" +
                                                        Field(v, "cnonce") + ":auth:" + ha2)
                                     : Hash(sha256, ha1 + ":" + nonce + ":" + ha2);
    return Field(v, "response") == expected;
}

}  // namespace

// RFC 7616's example, MD5 and SHA-256, with its own client nonce: the response values are the
// RFC's; the MD5 value keeps the form the module has always sent.
TEST(RtspDigest, Rfc7616Example) {
    const std::string head = std::string("Digest username=\"Mufasa\", realm=\"") + kRealm +
                             "\", nonce=\"" + kNonce + "\", uri=\"/dir/index.html\", ";
    const std::string tail = std::string(", qop=auth, nc=00000001, cnonce=\"") + kCnonce +
                             "\", opaque=\"" + kOpaque + "\"";
    struct Case {
        const char* algorithm;  // as the challenge names it, null: none
        std::string expected;
    } cases[] = {
        {"SHA-256",
         head +
             "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""
             ", algorithm=SHA-256" +
             tail},
        {"sha-256",
         head +
             "response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\""
             ", algorithm=SHA-256" +
             tail},
        {"MD5", head + "response=\"8ca523f5e9506fed4657c9700eebdbec\", algorithm=MD5" + tail},
        {nullptr, head + "response=\"8ca523f5e9506fed4657c9700eebdbec\"" + tail},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.algorithm != nullptr ? k.algorithm : "none");
        std::string challenge = std::string("Digest realm=\"") + kRealm +
                                "\", qop=\"auth, auth-int\", nonce=\"" + kNonce + "\", opaque=\"" +
                                kOpaque + "\"";
        if (k.algorithm != nullptr) challenge += std::string(", algorithm=") + k.algorithm;
        CRTSPAuthen a;
        a.SetUser("Mufasa", "Circle of Life");
        ASSERT_EQ(a.ParseResponse(challenge.c_str()), 0);
        a.active = true;
        a.BeginNonce(kCnonce);
        CZrString out(0, 5);
        EXPECT_EQ(a.BuildAuthorization(out, "GET", "/dir/index.html"), 0);
        EXPECT_EQ(std::string(out.c_str(), out.length), k.expected);
    }
}

// Of several WWW-Authenticate lines, in any order: Digest SHA-256, else Digest MD5, else Basic;
// the first MD5 one is kept beside a SHA-256 one for the retry.
TEST(RtspDigest, ChallengeChoice) {
    const std::string sha = "Digest realm=\"r\", nonce=\"s\", algorithm=SHA-256";
    const std::string md5 = "Digest realm=\"r\", nonce=\"m\"";
    const std::string basic = "Basic realm=\"r\"";
    const std::string other = "Digest realm=\"r\", nonce=\"o\", algorithm=SHA-512-256";
    struct Case {
        std::vector<std::string> lines;
        std::string chosen;
        const char* md5Kept;  // null: none
    } cases[] = {
        {{sha}, sha, nullptr},
        {{sha, md5}, sha, "Digest realm=\"r\", nonce=\"m\""},
        {{md5, sha}, sha, "Digest realm=\"r\", nonce=\"m\""},
        {{basic, md5, other}, md5, "Digest realm=\"r\", nonce=\"m\""},
        {{other, basic, sha}, sha, nullptr},
        {{basic}, basic, nullptr},
    };
    for (const Case& k : cases) {
        std::string text = "RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\n";
        for (const std::string& line : k.lines)
            text += "WWW-Authenticate: " + line + "\r\n";
        text += "\r\n";
        SCOPED_TRACE(text);
        CRTSPCommand command;
        ASSERT_EQ(command.ParseResponse(text.c_str(), int32_t(text.size())), int32_t(text.size()));
        EXPECT_STREQ(command.challenge, k.chosen.c_str());
        EXPECT_STREQ(command.md5Challenge, k.md5Kept);
    }
}

// Sessions against servers that offer and check the hashes in each way. Every request after
// the first 401 carries a credential the server accepts, of the hash the row names.
TEST(RtspDigest, SessionTable) {
    const std::string sha = "Digest realm=\"r\", qop=\"auth\", nonce=\"s1\", algorithm=SHA-256";
    const std::string md5 = "Digest realm=\"r\", qop=\"auth\", nonce=\"m1\"";
    const std::string md5Plain = "Digest realm=\"r\", nonce=\"m1\"";
    struct Case {
        const char* name;
        std::vector<std::string> offered;
        bool checksSha, checksMd5;  // what the server accepts
        bool plays;
        bool sha256;  // the hash of the accepted credential
        size_t describes;
    } cases[] = {
        {"SHA-256 only", {sha}, true, false, true, true, 2},
        {"SHA-256 then MD5", {sha, md5}, true, true, true, true, 2},
        {"MD5 then SHA-256", {md5, sha}, true, true, true, true, 2},
        {"SHA-256 offered, only MD5 checked: one MD5 retry",
         {sha, md5},
         false,
         true,
         true,
         false,
         3},
        {"SHA-256 refused, no MD5 offered", {sha}, false, true, false, false, 2},
        {"both refused: one MD5 retry, then refused", {md5, sha}, false, false, false, false, 3},
        {"MD5 only, as before", {md5Plain}, false, true, true, false, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zrtest::ScriptedServer server;
        zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
        server.OnRequest([&k, standard](const Request& r) {
            const bool ok = (k.checksSha && Valid(r, true)) || (k.checksMd5 && Valid(r, false));
            if (r.method != "TEARDOWN" && !ok) {
                std::string headers;
                for (const auto& c : k.offered)
                    headers += "WWW-Authenticate: " + c + "\r\n";
                return zrtest::Reply(r, 401, headers);
            }
            return standard(r);
        });
        ASSERT_EQ(server.Start(), 0);
        zrtest::SessionDriver session;
        ASSERT_EQ(session.Connect(server.Url("/live", "rtsp", "u:p")), 0);
        const bool playing =
            session.PollUntil([&] { return session.events.Has(STREAM_EVENT_STATE, 0); }, 5000);
        EXPECT_EQ(playing, k.plays);
        EXPECT_EQ(server.RequestsOf("DESCRIBE").size(), k.describes);
        if (!k.plays) {
            EXPECT_TRUE(session.events.Has(STREAM_EVENT_STATE, -29));
            continue;
        }
        for (const std::string method : {"SETUP", "PLAY"}) {
            const auto sent = server.RequestsOf(method);
            ASSERT_EQ(sent.size(), 1u) << method;
            EXPECT_TRUE(Valid(sent[0], k.sha256)) << sent[0].Header("Authorization");
        }
        if (k.offered.size() == 1 && k.offered[0] == md5Plain) {
            // The RFC 2069 form, byte for byte: no algorithm, qop, nc or cnonce.
            const Request play = server.RequestsOf("PLAY")[0];
            EXPECT_EQ(
                play.Header("Authorization"),
                "Digest username=\"u\", realm=\"r\", nonce=\"m1\", uri=\"" + play.url +
                    "\", response=\"" +
                    Hash(false, Hash(false, "u:r:p") + ":m1:" + Hash(false, "PLAY:" + play.url)) +
                    "\"");
        }
    }
}
