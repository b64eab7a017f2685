// Line tokenizer, message head parser and challenge reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/zrhttpauthen.h"
#include "support/zrhttpcommand.h"
#include "support/zrhttpparser.h"

namespace {

// Feeds RTSP and HTTP text to the line tokenizer, the message head parser and the challenge
// reader, and checks what they return and store. ParseResponse returns the head's length, 0 while
// the head is incomplete, or -15 when it is refused; the bytes after the head then go to
// ParseContent, which fills the body until the announced length is reached. The challenge kept
// from a 401 head is the text that CZrHTTPAuthen::ParseResponse reads, with -4 for one it cannot
// use. Most tests walk a table of cases and print the case's text or name on failure.
TEST(HTTPParser, LinesWithLfOrCrLf) {
    const char text[] = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\n\r\nm=video 0 RTP/AVP 96";
    CHTTPParser p;
    EXPECT_EQ(p.ParseNext(), nullptr);  // no text yet
    p.Setup(text, uint32_t(strlen(text)));
    std::vector<std::string> lines;
    while (const char* line = p.ParseNext())
        lines.push_back(line);
    // An empty line comes back as "" and the end of the text as nullptr, so the loop above passes
    // the blank line and still stops. The last line is returned although no line end follows it.
    EXPECT_EQ(lines, (std::vector<std::string>{"v=0", "o=- 1 1 IN IP4 0.0.0.0", "",
                                               "m=video 0 RTP/AVP 96"}));
    EXPECT_EQ(p.GetCurrent(), nullptr);
    p.Reset(false);  // rewinds
    EXPECT_STREQ(p.ParseNext(), "v=0");
    EXPECT_STREQ(p.GetCurrent(), "v=0");
    // Unlike Reset(false), this also drops the text, so the next call finds nothing until Setup is
    // called again.
    p.Reset(true);
    EXPECT_EQ(p.ParseNext(), nullptr);

    // The length bounds every read: a text cut inside a line, not NUL-terminated.
    char cut[8] = {'a', '=', 'x', '\n', 'b', '=', 'y', 'Z'};
    // Seven of the eight bytes are given: a 'Z' in the last line would mean that the tokenizer
    // read past its length.
    p.Setup(cut, 7);
    EXPECT_STREQ(p.ParseNext(), "a=x");
    EXPECT_STREQ(p.ParseNext(), "b=y");
    EXPECT_EQ(p.ParseNext(), nullptr);
}

// A subclass that also captures a header of its own, as the session's reply parser does.
class Command : public CZrHTTPCommand {
public:
    // ParseLine leaves a heap string in the capture that belongs to the caller, so the subclass
    // frees its own field.
    ~Command() override { free(rtpInfo); }
    // Runs for head lines and tries its own header first; a line it does not claim goes to the
    // base class, without which status, session and length would stay unset.
    bool ParseHeadLine(const char* line) override {
        ++lines;
        if (ParseLine(rtpInfo, line, "RTP-info: ")) return true;
        return CZrHTTPCommand::ParseHeadLine(line);
    }
    char* rtpInfo = nullptr;
    int lines = 0;
};

// Header names in mixed case, a missing space after a colon, spaces around ';' and '=' and
// trailing spaces: the expected values below have none of these. The body is 5 + 5 = 10 bytes, as
// Content-Length announces.
const char kDescribe[] =
    "RTSP/1.0 200 OK\r\n"
    "cseq: 2\r\n"
    "Content-Type:application/sdp\r\n"
    "SESSION: 12345678 ; timeout = 15\r\n"
    "Transport: RTP/AVP/TCP;unicast;interleaved=0-1  \r\n"
    "RTP-Info: url=rtsp://cam/track1;seq=1\r\n"
    "Content-Length: 10\r\n"
    "\r\n"
    "v=0\r\ns=x\r\n";

TEST(HTTPCommand, HeadCutAtEveryByte) {
    const int32_t total = int32_t(strlen(kDescribe));
    // The 4 takes in the last header's line end and the blank line, so head is the offset of the
    // first body byte.
    const int32_t head = int32_t(strstr(kDescribe, "\r\n\r\n") - kDescribe) + 4;
    // Stops at head - 1, where just the final '\n' is missing: even then the result is 0 and no
    // value from the lines already present may show.
    for (int32_t k = 1; k < head; ++k) {
        Command c;
        ASSERT_EQ(c.ParseResponse(kDescribe, k), 0) << k;
        EXPECT_EQ(c.status, 0) << k;
        EXPECT_EQ(c.sessionId, nullptr) << k;
        EXPECT_FALSE(c.IsCompleted()) << k;
    }
    // From here the head is whole, and the result must stay head however many body bytes came with
    // it.
    for (int32_t k = head; k <= total; ++k) {
        Command c;
        ASSERT_EQ(c.ParseResponse(kDescribe, k), head) << k;
        EXPECT_EQ(c.status, 200);
        EXPECT_EQ(c.cseq, 2);
        EXPECT_STREQ(c.contentType, "application/sdp");
        EXPECT_STREQ(c.sessionId, "12345678");
        EXPECT_EQ(c.sessionTimeout, 15);
        EXPECT_STREQ(c.transport, "RTP/AVP/TCP;unicast;interleaved=0-1");
        EXPECT_STREQ(c.rtpInfo, "url=rtsp://cam/track1;seq=1");
        EXPECT_EQ(c.contentLength, 10u);
        EXPECT_FALSE(c.isRequest);
        EXPECT_FALSE(c.IsCompleted());
        // The body in two pieces, and bytes past it are left alone.
        int32_t first = (k - head) / 2;
        // At k == head the first piece is empty and must return 0; at k == total it is 5 of the 10
        // bytes.
        EXPECT_EQ(c.ParseContent(kDescribe + head, first, c.body), first);
        int32_t rest = total - head - first;
        // Offers 5 bytes more than the body still lacks; the return value counts just those taken.
        // With first = 5, rest is 5, 10 are offered and 5 are taken.
        EXPECT_EQ(c.ParseContent(kDescribe + head + first, rest + 5, c.body), rest);
        EXPECT_TRUE(c.IsCompleted());
        EXPECT_EQ(std::string(c.body.data, c.body.length), "v=0\r\ns=x\r\n");
        // A completed body takes nothing more, so these bytes remain for the caller to treat as
        // the next message.
        EXPECT_EQ(c.ParseContent("more", 4, c.body), 0);
    }
}

TEST(HTTPCommand, HeadsAndTheirValues) {
    // A result of -1 works because those texts end with their head, leading blank lines included;
    // a row with body bytes would need its length written out. In refused rows the status stays 0
    // and the pointers null, even where the status line itself was good. 99999999999 does not fit
    // in 32 bits, and 262145 is one more than 256 * 1024.
    struct {
        const char* name;
        const char* text;
        int32_t result;  // -1: the head length
        int32_t status;
        const char* sessionId;
        uint16_t timeout;
        const char* challenge;
        // True needs an accepted head with no body to wait for; a refused head is not complete
        // either.
        bool completeAtHead;
    } cases[] = {
        {"setup", "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: abc;timeout=60\r\n\r\n", -1, 200, "abc",
         60, nullptr, true},
        {"bare LF", "RTSP/1.0 200 OK\nSession:  abc\n\n", -1, 200, "abc", 0, nullptr, true},
        {"http tunnel", "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n", -1,
         200, nullptr, 0, nullptr, true},
        {"digest over basic",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"c\"\r\n"
         "www-authenticate: Digest realm=\"c\", nonce=\"n\"\r\n"
         "WWW-Authenticate: Basic realm=\"d\"\r\n\r\n",
         -1, 401, nullptr, 0, "Digest realm=\"c\", nonce=\"n\"", true},
        {"SHA-256 digest over MD5, either order",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"n\", "
         "algorithm=MD5\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"n\", "
         "algorithm=SHA-256\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"m\"\r\n\r\n",
         -1, 401, nullptr, 0, "Digest realm=\"c\", nonce=\"n\", algorithm=SHA-256", true},
        {"a Digest that cannot be answered loses to MD5",
         "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"n\", "
         "algorithm=SHA-512-256\r\nWWW-Authenticate: Digest realm=\"c\", nonce=\"m\"\r\n\r\n",
         -1, 401, nullptr, 0, "Digest realm=\"c\", nonce=\"m\"", true},
        {"stray line ends before", "\r\n\r\nRTSP/1.0 200 OK\r\n\r\n", -1, 200, nullptr, 0, nullptr,
         true},
        {"body announced", "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n", -1, 200, nullptr, 0,
         nullptr, false},
        {"not a status line", "hello world\r\n\r\n", -15, 0, nullptr, 0, nullptr, false},
        {"status without code", "RTSP/1.0 OK\r\n\r\n", -15, 0, nullptr, 0, nullptr, false},
        {"huge body", "RTSP/1.0 200 OK\r\nContent-Length: 99999999999\r\n\r\n", -15, 0, nullptr, 0,
         nullptr, false},
        {"body above the limit", "RTSP/1.0 200 OK\r\nContent-Length: 262145\r\n\r\n", -15, 0,
         nullptr, 0, nullptr, false},
        {"length without digits", "RTSP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", -15, 0, nullptr,
         0, nullptr, false},
    };
    for (const auto& c : cases) {
        Command cmd;
        int32_t n = int32_t(strlen(c.text));
        int32_t r = cmd.ParseResponse(c.text, n);
        EXPECT_EQ(r, c.result == -1 ? n : c.result) << c.name;
        EXPECT_EQ(cmd.status, c.status) << c.name;
        // EXPECT_STREQ takes two null pointers as equal but null and "" as different, so an absent
        // header cannot pass for an empty one.
        EXPECT_STREQ(cmd.sessionId, c.sessionId) << c.name;
        EXPECT_EQ(cmd.sessionTimeout, c.timeout) << c.name;
        EXPECT_STREQ(cmd.challenge, c.challenge) << c.name;
        EXPECT_EQ(cmd.IsCompleted(), c.completeAtHead) << c.name;
        // Also runs after refused heads, so Reset has to work from that state too.
        EXPECT_EQ(cmd.Reset(), 0);
        EXPECT_EQ(cmd.status, 0);
        EXPECT_EQ(cmd.sessionId, nullptr);
        EXPECT_EQ(cmd.challenge, nullptr);
        EXPECT_EQ(cmd.body.length, 0u);
    }
}

TEST(HTTPCommand, TwoRepliesInOneRead) {
    const char text[] = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\nRTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n";
    Command c;
    int32_t first = c.ParseResponse(text, int32_t(strlen(text)));
    // Both replies are 28 bytes long, so the first call must return 28 of 56 and leave the second
    // reply untouched.
    EXPECT_EQ(first, int32_t(strlen(text) / 2));
    EXPECT_EQ(c.cseq, 4);
    // Clears the first reply before the same object takes the next one, which starts at the
    // returned offset.
    c.Reset();
    EXPECT_EQ(c.ParseResponse(text + first, int32_t(strlen(text)) - first), first);
    EXPECT_EQ(c.cseq, 5);
}

TEST(HTTPCommand, RequestLinesOfTheServer) {
    struct {
        const char* text;
        int32_t ok;
        const char* method;
    } cases[] = {
        {"OPTIONS rtsp://cam/live RTSP/1.0\r\nCSeq: 1\r\n\r\n", 1, "OPTIONS"},
        {"SET_PARAMETER * RTSP/1.0\r\nContent-Length: 2\r\n\r\nab", 1, "SET_PARAMETER"},
        {"OPTIONS rtsp://cam/live\r\n\r\n", 0, nullptr},  // no version
        {"options * RTSP/1.0\r\n\r\n", 0, nullptr},
    };
    for (const auto& c : cases) {
        Command cmd;
        int32_t r = cmd.ParseResponse(c.text, int32_t(strlen(c.text)));
        if (!c.ok) {
            EXPECT_EQ(r, -15) << c.text;
            continue;
        }
        // Not compared with the text's length, because the SET_PARAMETER text carries two body
        // bytes behind its head.
        EXPECT_GT(r, 0) << c.text;
        EXPECT_TRUE(cmd.isRequest);
        EXPECT_STREQ(cmd.method, c.method);
        EXPECT_NE(cmd.status, 0);  // in body mode
    }
}

TEST(HTTPCommand, HeadLimit) {
    std::string head = "RTSP/1.0 200 OK\r\n";
    // Adds whole header lines but no blank line, so this head never ends, however much of it is
    // handed over.
    while (head.size() < CZrHTTPCommand::kMaxHead + 10)
        head += "X-Pad: aaaaaaaaaaaaaaaa\r\n";
    Command c;
    // Short of the limit it waits; at the limit without an end it fails instead of waiting on.
    EXPECT_EQ(c.ParseResponse(head.data(), int32_t(CZrHTTPCommand::kMaxHead - 1)), 0);
    // The text is passed again from its start: a result of 0 consumed nothing, so the caller keeps
    // the bytes and offers them once more with what has arrived since.
    EXPECT_EQ(c.ParseResponse(head.data(), int32_t(head.size())), -15);
    EXPECT_EQ(c.status, 0);

    std::string fits = head.substr(0, 1000);
    // Cutting at 1000 bytes may split a line; this trims back to the last full line end, so that
    // the next "\r\n" forms the blank line.
    fits.resize(fits.rfind("\r\n") + 2);
    fits += "\r\n";
    // The same object parses a good head after a refusal, with no Reset in between.
    EXPECT_EQ(c.ParseResponse(fits.data(), int32_t(fits.size())), int32_t(fits.size()));
}

TEST(HTTPCommand, LineHelpers) {
    // The key's case and the space after its colon are not taken literally, and blanks around the
    // value are dropped. The name must match as a whole, so "RTP-Infos" fails, and a header
    // without a value yields "" rather than null.
    struct {
        const char* line;
        const char* key;
        bool match;
        const char* value;
    } cases[] = {
        {"RTP-Info: url=a;seq=1", "RTP-info: ", true, "url=a;seq=1"},
        {"rtp-info:url=a  ", "RTP-info: ", true, "url=a"},
        {"RTP-Info :\turl=a", "RTP-info: ", true, "url=a"},
        {"RTP-Infos: x", "RTP-info: ", false, nullptr},
        {"RTP", "RTP-info: ", false, nullptr},
        {"Range: npt=0-", "Range: ", true, "npt=0-"},
        {"Range:", "Range: ", true, ""},
    };
    for (const auto& c : cases) {
        // Starts with a heap string to show both outcomes: a match replaces it, a mismatch leaves
        // the old one in place.
        char* capture = CZrString::Clone("old");
        bool m = CZrHTTPCommand::ParseLine(capture, c.line, c.key);
        EXPECT_EQ(m, c.match) << c.line;
        EXPECT_STREQ(capture, c.match ? c.value : "old") << c.line;
        free(capture);
    }
    CZrString out;
    CZrHTTPCommand::BuildLine(out, "CSeq: ", 65535);
    EXPECT_STREQ(out.c_str(), "CSeq: 65535\r\n");
}

// Mutated heads, handed over in buffers with nothing readable past their length: the sanitizer
// build checks that no read leaves them.
TEST(HTTPCommand, MutatedHeadsStayInBounds) {
    // A fixed seed gives the same edits on every run, so a failing round can be repeated.
    std::mt19937 random(7);
    const std::string base = kDescribe;
    for (int round = 0; round < 3000; ++round) {
        std::string text = base;
        int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits; ++e) {
            size_t at = random() % text.size();
            // Seven of the eight choices are characters the parsers split or stop on, which breaks
            // the structure more often than random bytes would.
            const char pick[] = {'\r', '\n', ':', ';', '=', ' ', '\0', char(random())};
            text[at] = pick[random() % sizeof(pick)];
        }
        // The + 1 lets n reach the full size, so lengths from 0 to the whole text occur.
        size_t n = random() % (text.size() + 1);
        // A copy of exactly n bytes; reading from the string itself would hide an overrun, since
        // more text or its closing NUL follows.
        std::vector<char> exact(text.begin(), text.begin() + long(n));
        Command c;
        int32_t r = c.ParseResponse(exact.data(), int32_t(n));
        ASSERT_LE(r, int32_t(n));
        // Only a positive result is an offset to body bytes; 0 and the negative codes must not be
        // added to the pointer.
        if (r > 0) c.ParseContent(exact.data() + r, int32_t(n) - r, c.body);
        CZrHTTPAuthen a;
        // The challenge is often null here, which the reader answers with -4.
        a.ParseResponse(c.challenge);
    }
}

TEST(HTTPAuthen, Challenges) {
    // Names match in any case, values may be quoted or bare, a comma inside quotes does not end a
    // value, and \" becomes a plain quote. The scheme must match as a whole word, so "DigestX" is
    // refused. A Digest without a nonce fails and leaves the realm null too, so nothing half read
    // is kept.
    struct {
        const char* challenge;
        int32_t result;
        int32_t digest, basic;
        const char* realm;
        const char* nonce;
        const char* opaque;
    } cases[] = {
        {"Digest realm=\"IP Camera\", nonce=\"a1b2\", algorithm=MD5", 0, 1, 0, "IP Camera", "a1b2",
         nullptr},
        {"digest REALM = \"r\" ,NONCE= n0 , opaque=\"o,p\"", 0, 1, 0, "r", "n0", "o,p"},
        {"Digest realm=\"say \\\"hi\\\"\",nonce=\"x\"", 0, 1, 0, "say \"hi\"", "x", nullptr},
        {"Basic realm=\"cam\"", 0, 0, 1, "cam", nullptr, nullptr},
        {"Digest realm=\"r\"", -4, 0, 0, nullptr, nullptr, nullptr},  // no nonce
        {"Bearer token=1", -4, 0, 0, nullptr, nullptr, nullptr},
        {"DigestX realm=\"r\", nonce=\"n\"", -4, 0, 0, nullptr, nullptr, nullptr},
        {"", -4, 0, 0, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        CZrHTTPAuthen a;
        a.SetUser("admin", nullptr);
        EXPECT_EQ(a.ParseResponse(c.challenge), c.result) << c.challenge;
        EXPECT_EQ(a.digest, c.digest) << c.challenge;
        EXPECT_EQ(a.basic, c.basic) << c.challenge;
        EXPECT_STREQ(a.realm, c.realm) << c.challenge;
        EXPECT_STREQ(a.nonce, c.nonce) << c.challenge;
        EXPECT_STREQ(a.opaque, c.opaque) << c.challenge;
        // Drops what came from the challenge, so that another one can be read with the same user.
        a.Reset();
        EXPECT_EQ(a.digest, 0);
        EXPECT_EQ(a.nonce, nullptr);
        EXPECT_STREQ(a.user, "admin");  // Reset keeps the user
        EXPECT_EQ(a.password, nullptr);
    }
    CZrHTTPAuthen a;
    EXPECT_EQ(a.ParseResponse(nullptr), -4);
}

// What a Digest challenge asks beyond realm and nonce: the qop list, a stale nonce, the hash.
TEST(HTTPAuthen, DigestOptions) {
    // "auth" must be a full entry of the qop list: "auth-int" alone contains the letters but does
    // not count, though the challenge is still accepted. For stale the value decides, not its
    // presence, and TRUE matches in any case. A hash that is not supported refuses the whole
    // challenge with -4.
    struct {
        const char* challenge;
        int32_t result;
        bool qopAuth, stale, session;
    } cases[] = {
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", 0, true, false, false},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"", 0, true, false, false},
        {"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", 0, false, false, false},
        {"Digest realm=\"r\", nonce=\"n\", stale=TRUE", 0, false, true, false},
        {"Digest realm=\"r\", nonce=\"n\", stale=false", 0, false, false, false},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=md5-sess, qop=auth", 0, true, false, true},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", 0, false, false, false},
        {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-512-256", -4, false, false, false},
    };
    for (const auto& c : cases) {
        CZrHTTPAuthen a;
        EXPECT_EQ(a.ParseResponse(c.challenge), c.result) << c.challenge;
        EXPECT_EQ(a.OffersQopAuth(), c.qopAuth) << c.challenge;
        EXPECT_EQ(a.stale, c.stale) << c.challenge;
        EXPECT_EQ(a.IsSessionAlgorithm(), c.session) << c.challenge;
    }
}

}  // namespace
