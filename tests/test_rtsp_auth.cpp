// Authentication: the Authorization values (Basic, and Digest per RFC 2617), and the
// session's handling of 401: no credential until the server asks, one retry with the scheme it
// asked for, then every request carries it; a refusal ends the attempt with -16 (event -29).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rtsp/rtspauthen.h"
#include "rtsp/rtspclient.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/zrmd5.h"

using zrtest::Request;

namespace {

std::string Build(CRTSPAuthen& a, const char* method, const char* url, int32_t* result) {
    CZrString out(0, 5);
    *result = a.BuildAuthorization(out, method, url);
    return std::string(out.c_str(), out.length);
}

// MD5 hex digest computed by Python's hashlib, independent of the module's MD5.
std::string PythonMd5(const std::string& text) {
    std::string command =
        "/usr/bin/python3 -c 'import hashlib,sys; "
        "print(hashlib.md5(sys.argv[1].encode()).hexdigest())' '" +
        text + "'";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "";
    char line[64] = {};
    if (fgets(line, sizeof(line), p) == nullptr) line[0] = 0;
    pclose(p);
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

std::string ExpectedDigest(const std::string& user, const std::string& realm,
                           const std::string& password, const std::string& nonce,
                           const std::string& method, const std::string& uri) {
    std::string response = PythonMd5(PythonMd5(user + ":" + realm + ":" + password) + ":" + nonce +
                                     ":" + PythonMd5(method + ":" + uri));
    return "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
           "\", uri=\"" + uri + "\", response=\"" + response + "\"";
}

// One parameter of an Authorization value ("" when absent).
std::string Field(const std::string& value, const std::string& name) {
    size_t at = value.find(" " + name + "=");
    if (at == std::string::npos) return std::string();
    at += name.size() + 2;
    if (value[at] == '"') ++at;
    return value.substr(at, value.find_first_of("\",", at) - at);
}

std::string Md5(const std::string& text) {
    char out[40];
    ZrMD5Data(text.data(), uint32_t(text.size()), out);
    return out;
}

// The server's check of a Digest credential (RFC 2617 section 3.2.2, qop=auth or none).
bool DigestValid(const Request& r, const std::string& nonce) {
    const std::string v = r.Header("Authorization");
    if (v.compare(0, 7, "Digest ") != 0 || Field(v, "nonce") != nonce || Field(v, "uri") != r.url)
        return false;
    const std::string ha1 = Md5("u:" + Field(v, "realm") + ":p");
    const std::string ha2 = Md5(r.method + ":" + r.url);
    const std::string expected = Field(v, "qop") == "auth"
                                     ? Md5(ha1 + ":" + nonce + ":" + Field(v, "nc") + ":" +
                                           Field(v, "cnonce") + ":auth:" + ha2)
                                     : Md5(ha1 + ":" + nonce + ":" + ha2);
    return Field(v, "response") == expected;
}

}  // namespace

TEST(RtspAuthen, NothingBeforeTheServerAsks) {
    CRTSPAuthen a;
    a.SetUser("user", "pass");
    int32_t r = 0;
    EXPECT_EQ(Build(a, "DESCRIBE", "rtsp://h/x", &r), "");
    EXPECT_EQ(r, -4);
}

TEST(RtspAuthen, BasicValues) {
    struct Case {
        const char* user;
        const char* password;
        std::string expected;
        int32_t result;
    } cases[] = {
        {"user", "pass", "Basic dXNlcjpwYXNz", 0},
        {"user", nullptr, "Basic dXNlcjo=", 0},  // "user:"
        {nullptr, "pass", "", -4},
        {"", "pass", "", -4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.expected);
        CRTSPAuthen a;
        a.SetUser(k.user, k.password);
        a.active = true;
        int32_t r = 0;
        EXPECT_EQ(Build(a, "DESCRIBE", "rtsp://h/x", &r), k.expected);
        EXPECT_EQ(r, k.result);
    }
}

// RFC 2617 section 3.5's worked example (user Mufasa, password "Circle Of Life"), and the same
// challenge in the forms servers send: without qop the RFC 2069 value, byte for byte as before;
// algorithm echoed; MD5-sess. Values not printed in the RFC come from Python's hashlib.
TEST(RtspAuthen, DigestRfc2617Vectors) {
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    const std::string realm = "testrealm@host.com";
    const std::string opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    const std::string head = "Digest username=\"Mufasa\", realm=\"" + realm + "\", nonce=\"" +
                             nonce + "\", uri=\"/dir/index.html\", ";
    const std::string ha1 = PythonMd5("Mufasa:" + realm + ":Circle Of Life");
    const std::string ha2 = PythonMd5("GET:/dir/index.html");
    const std::string sessHa1 = PythonMd5(ha1 + ":" + nonce + ":0a4f113b");
    const std::string sessResponse =
        PythonMd5(sessHa1 + ":" + nonce + ":00000001:0a4f113b:auth:" + ha2);
    struct Case {
        const char* name;
        std::string challenge;
        std::string expected;
    } cases[] = {
        {"RFC 2617 example, qop=auth",
         "Digest realm=\"" + realm + "\", qop=\"auth,auth-int\", nonce=\"" + nonce +
             "\", opaque=\"" + opaque + "\"",
         head +
             "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, "
             "cnonce=\"0a4f113b\", opaque=\"" +
             opaque + "\""},
        {"no qop: RFC 2069 form", "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\"",
         head + "response=\"670fd8c2df070c60b045671b8b24ff02\""},
        {"algorithm=MD5 echoed",
         "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", algorithm=MD5",
         head + "response=\"670fd8c2df070c60b045671b8b24ff02\", algorithm=MD5"},
        {"MD5-sess",
         "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", qop=auth, algorithm=MD5-sess",
         head + "response=\"" + sessResponse +
             "\", algorithm=MD5-sess, qop=auth, nc=00000001, cnonce=\"0a4f113b\""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        CRTSPAuthen a;
        a.SetUser("Mufasa", "Circle Of Life");
        ASSERT_EQ(a.ParseResponse(k.challenge.c_str()), 0);
        a.active = true;
        a.BeginNonce("0a4f113b");
        int32_t r = -1;
        EXPECT_EQ(Build(a, "GET", "/dir/index.html", &r), k.expected);
        EXPECT_EQ(r, 0);
    }
}

// nc counts the requests of one nonce in 8 hexadecimal digits; a new nonce starts it again with
// a new random client nonce; two sessions never share one.
TEST(RtspAuthen, DigestNonceCount) {
    CRTSPAuthen a, b;
    for (CRTSPAuthen* x : {&a, &b}) {
        x->SetUser("u", "p");
        ASSERT_EQ(x->ParseResponse("Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""), 0);
        x->active = true;
    }
    int32_t r = 0;
    const std::string first = Build(a, "DESCRIBE", "rtsp://h/x", &r);
    const std::string cnonce = Field(first, "cnonce");
    EXPECT_EQ(Field(first, "nc"), "00000001");
    EXPECT_EQ(cnonce.size(), 16u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos);
    for (int i = 2; i <= 17; ++i)
        Build(a, "SETUP", "rtsp://h/x/trackID=0", &r);
    const std::string later = Build(a, "PLAY", "rtsp://h/x", &r);
    EXPECT_EQ(Field(later, "nc"), "00000012");
    EXPECT_EQ(Field(later, "cnonce"), cnonce);
    EXPECT_NE(Field(Build(b, "DESCRIBE", "rtsp://h/x", &r), "cnonce"), cnonce);

    ASSERT_EQ(a.ParseResponse("Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", stale=true"), 0);
    EXPECT_TRUE(a.stale);
    const std::string renewed = Build(a, "PLAY", "rtsp://h/x", &r);
    EXPECT_EQ(Field(renewed, "nonce"), "n2");
    EXPECT_EQ(Field(renewed, "nc"), "00000001");
    EXPECT_NE(Field(renewed, "cnonce"), cnonce);
    const std::string expected =
        PythonMd5(PythonMd5("u:r:p") + ":n2:00000001:" + Field(renewed, "cnonce") +
                  ":auth:" + PythonMd5("PLAY:rtsp://h/x"));
    EXPECT_EQ(Field(renewed, "response"), expected);
}

// Without a realm the field is empty in the header and between the colons of HA1; the
// keep-alive's response is computed over SET_PARAMETER (value from Python's hashlib).
TEST(RtspAuthen, DigestWithoutRealm) {
    CRTSPAuthen a;
    a.SetUser("user", "pass");
    ASSERT_EQ(a.ParseResponse("Digest nonce=\"abc\""), 0);
    a.active = true;
    int32_t r = -1;
    EXPECT_EQ(Build(a, "SET_PARAMETER", "rtsp://127.0.0.1:8554/live", &r),
              "Digest username=\"user\", realm=\"\", nonce=\"abc\", "
              "uri=\"rtsp://127.0.0.1:8554/live\", response=\"d6240dc970e5b5cf1ad681b154f60888\"");
    EXPECT_EQ(Build(a, "", "rtsp://h/x", &r), "");
    EXPECT_EQ(r, -4);
    EXPECT_EQ(Build(a, "PLAY", "", &r), "");
    EXPECT_EQ(r, -4);
    a.Reset();
    EXPECT_FALSE(a.active);
    EXPECT_EQ(a.digest, 0);
}

// The session against servers that ask for credentials in each way.
TEST(RtspAuthSession, ChallengeTable) {
    const std::string digest = "Digest realm=\"r\", nonce=\"n\"";
    const std::string basic = "Basic realm=\"r\"";
    struct Case {
        const char* name;
        std::vector<std::string> challenges;  // of the 401 to a DESCRIBE without Authorization
        bool withUser;
        bool alwaysRefuse;   // 401 to every DESCRIBE
        const char* scheme;  // of the credential that goes out, or null when the attempt fails
        size_t describes;
    } cases[] = {
        {"Digest", {digest}, true, false, "Digest", 2},
        {"Basic", {basic}, true, false, "Basic", 2},
        {"no challenge: Basic", {}, true, false, "Basic", 2},
        {"both offered: Digest wins", {basic, digest}, true, false, "Digest", 2},
        {"no user name", {digest}, false, false, nullptr, 1},
        {"credential refused", {digest}, true, true, nullptr, 2},
        {"challenge without nonce", {"Digest realm=\"r\""}, true, false, nullptr, 1},
        {"unknown scheme", {"Bearer realm=\"r\""}, true, false, nullptr, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zrtest::ScriptedServer server;
        zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
        server.OnRequest([&k, standard](const Request& r) {
            if (r.method == "DESCRIBE" && (k.alwaysRefuse || !r.HasHeader("Authorization"))) {
                std::string headers;
                for (const auto& c : k.challenges)
                    headers += "WWW-Authenticate: " + c + "\r\n";
                return zrtest::Reply(r, 401, headers);
            }
            return standard(r);
        });
        ASSERT_EQ(server.Start(), 0);
        zrtest::SessionDriver session;
        ASSERT_EQ(session.Connect(server.Url("/live", "rtsp", k.withUser ? "u:p" : "")), 0);
        bool playing =
            session.PollUntil([&] { return session.events.Has(STREAM_EVENT_STATE, 0); }, 5000);
        EXPECT_EQ(playing, k.scheme != nullptr);
        auto describes = server.RequestsOf("DESCRIBE");
        EXPECT_EQ(describes.size(), k.describes);
        ASSERT_FALSE(describes.empty());
        EXPECT_FALSE(describes[0].HasHeader("Authorization"));
        if (k.scheme == nullptr) {
            EXPECT_EQ(session.lastPoll, -1);
            EXPECT_TRUE(session.events.Has(STREAM_EVENT_STATE, -29));
            continue;
        }
        const std::string url = server.Url("/live");
        // Every request after the challenge carries the credential of the chosen scheme, Digest
        // computed over that request's method and URL.
        auto requests = server.Requests();
        int carrying = 0;
        for (size_t i = 1; i < requests.size(); ++i) {
            const Request& r = requests[i];
            if (r.method == "TEARDOWN") continue;
            std::string value = r.Header("Authorization");
            if (std::string(k.scheme) == "Basic") {
                EXPECT_EQ(value, "Basic dTpw") << r.method;  // "u:p"
            } else {
                EXPECT_EQ(value, ExpectedDigest("u", "r", "p", "n", r.method, r.url)) << r.method;
            }
            ++carrying;
        }
        EXPECT_EQ(carrying, 3);  // DESCRIBE, SETUP, PLAY
        EXPECT_EQ(server.RequestsOf("SETUP").at(0).url, url + "/trackID=0");
    }
}

// Servers that ask for credentials on other requests than DESCRIBE: the request a 401 refuses
// goes out once more with the credential, a stale nonce is renewed without counting as a
// refusal, and a second refusal ends the attempt with -16 (event -29, never -28).
TEST(RtspAuthSession, ChallengeAnywhere) {
    const std::string qop = "Digest realm=\"r\", qop=\"auth\", nonce=";
    struct Case {
        const char* name;
        std::vector<std::string> protect;  // methods that need the credential
        std::string challenge;             // without the nonce for Digest
        const char* staleOn;               // method whose valid credential gets stale=true once
        const char* refuse;                // method refused whatever it carries
        int staleTimes;                    // how often staleOn is answered stale
        bool plays;
        const char* counted;  // method counted
        size_t count;
    } cases[] = {
        {"SETUP only, Digest with qop", {"SETUP"}, qop, nullptr, nullptr, 0, true, "SETUP", 2},
        {"PLAY only, Basic", {"PLAY"}, "Basic realm=\"r\"", nullptr, nullptr, 0, true, "PLAY", 2},
        {"nonce goes stale at SETUP",
         {"DESCRIBE", "SETUP", "PLAY"},
         qop,
         "SETUP",
         nullptr,
         1,
         true,
         "SETUP",
         2},
        {"stale twice at PLAY",
         {"DESCRIBE", "SETUP", "PLAY"},
         qop,
         "PLAY",
         nullptr,
         2,
         true,
         "PLAY",
         3},
        {"SETUP refused again", {"SETUP"}, qop, nullptr, "SETUP", 0, false, "SETUP", 2},
        {"PLAY refused again", {"PLAY"}, "Basic realm=\"r\"", nullptr, "PLAY", 0, false, "PLAY", 2},
        {"stale without end", {"SETUP"}, qop, "SETUP", nullptr, 100, false, "SETUP", 5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const bool digest = k.challenge.compare(0, 6, "Digest") == 0;
        int nonceNumber = 1, stale = 0;
        zrtest::ScriptedServer server;
        zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(false));
        server.OnRequest([&, standard](const Request& r) {
            const std::string nonce = "n" + std::to_string(nonceNumber);
            bool needs = false;
            for (const auto& m : k.protect)
                needs = needs || m == r.method;
            if (!needs) return standard(r);
            bool valid = digest ? DigestValid(r, nonce) : r.Header("Authorization") == "Basic dTpw";
            std::string challenge = k.challenge + (digest ? "\"" + nonce + "\"" : "");
            if (valid && k.staleOn != nullptr && r.method == k.staleOn && stale < k.staleTimes) {
                ++stale;
                ++nonceNumber;
                challenge = k.challenge + "\"n" + std::to_string(nonceNumber) + "\", stale=true";
                valid = false;
            }
            if (k.refuse != nullptr && r.method == k.refuse) valid = false;
            if (!valid) return zrtest::Reply(r, 401, "WWW-Authenticate: " + challenge + "\r\n");
            return standard(r);
        });
        ASSERT_EQ(server.Start(), 0);
        zrtest::SessionDriver session;
        ASSERT_EQ(session.Connect(server.Url("/live", "rtsp", "u:p")), 0);
        bool playing =
            session.PollUntil([&] { return session.events.Has(STREAM_EVENT_STATE, 0); }, 5000);
        EXPECT_EQ(playing, k.plays);
        EXPECT_EQ(server.RequestsOf(k.counted).size(), k.count);
        EXPECT_FALSE(session.events.Has(STREAM_EVENT_STATE, ZR_STATE_FAILED));
        if (!k.plays) {
            EXPECT_EQ(session.lastPoll, -1);
            EXPECT_TRUE(session.events.Has(STREAM_EVENT_STATE, ZR_STATE_AUTH));
            continue;
        }
        // A renewed nonce starts its count again.
        if (k.staleOn != nullptr) {
            const Request last = server.RequestsOf(k.staleOn).back();
            EXPECT_EQ(Field(last.Header("Authorization"), "nc"), "00000001");
        }
    }
}

// A media section without a=control is set up on the session URL: neither that request line nor
// any other, nor a Digest uri=, names the user or the password of the URL.
TEST(RtspAuthSession, NoCredentialInRequestLinesWithoutControl) {
    std::string sdp = zrtest::SimpleSdp(true);
    for (const char* control : {"a=control:trackID=0\r\n", "a=control:trackID=1\r\n"})
        sdp.erase(sdp.find(control), std::strlen(control));
    zrtest::ScriptedServer server;
    zrtest::ScriptOptions options;
    options.challenges = {"Digest realm=\"r\", nonce=\"n\""};
    server.OnRequest(zrtest::StandardScript(sdp, options));
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    ASSERT_EQ(session.Connect(server.Url("/live", "rtsp", "camuser:campass")), 0);
    ASSERT_TRUE(
        session.PollUntil([&] { return session.events.Has(STREAM_EVENT_STATE, 0); }, 5000));
    session.Stop();
    ASSERT_TRUE(server.WaitForMethod("TEARDOWN", 1, 3000));
    std::vector<std::string> methods;
    for (const Request& r : server.Requests()) {
        methods.push_back(r.method);
        const std::string line = r.head.substr(0, r.head.find("\r\n"));
        EXPECT_EQ(line.find("camuser"), std::string::npos) << line;
        EXPECT_EQ(line.find("campass"), std::string::npos) << line;
        EXPECT_EQ(r.url, server.Url("/live")) << "every request names the session URL";
        const std::string authorization = r.Header("Authorization");
        if (!authorization.empty()) {
            EXPECT_NE(authorization.find("uri=\"" + server.Url("/live") + "\""), std::string::npos)
                << authorization;
            EXPECT_EQ(authorization.find("campass"), std::string::npos) << authorization;
        }
    }
    EXPECT_EQ(methods, (std::vector<std::string>{"DESCRIBE", "DESCRIBE", "SETUP", "SETUP", "PLAY",
                                                 "TEARDOWN"}));
}
