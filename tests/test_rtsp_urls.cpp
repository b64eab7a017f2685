// The URLs a session's requests name (RFC 2326 appendix C.1.1): a relative a=control joins
// Content-Base, else Content-Location, else the request URL; PLAY, the keep-alive and TEARDOWN go
// to the session-level a=control when it names a URL other than "*", else to the request URL.
// Rows hold the bytes servers send.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "rtsp/rtspclient.h"
#include "rtsp/rtspoptions.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"

using zrtest::PairedClient;
using zrtest::ReplyCSeq;

namespace {

// The request line's URL of a request the client wrote.
std::string RequestUrl(const std::string& request) {
    const size_t space = request.find(' ');
    const size_t end = request.find(" RTSP/1.0\r\n");
    if (space == std::string::npos || end == std::string::npos) return "";
    return request.substr(space + 1, end - space - 1);
}

}  // namespace

// Each row walks one client through DESCRIBE, SETUP, PLAY, keep-alive and TEARDOWN, feeding it the
// replies by hand and comparing the URL of each request it writes.
TEST(RtspUrls, BasesOfTheSessionsRequests) {
    struct Case {
        const char* name;
        const char* url;             // the request URL
        // Pasted straight after the Content-Type line, so each header here must bring its own
        // CRLF.
        std::string headers;         // of the DESCRIBE reply, besides Content-Type
        // Null leaves the line out of the SDP altogether, while "*" sends it; both must lead to
        // the request URL.
        const char* sessionControl;  // the session-level a=control value, or null
        const char* control;         // the video section's
        // A missing slash is added and an existing one is not doubled. Where the query sits
        // depends on the base: the request URL "realmonitor?channel=1&subtype=0" takes
        // "/trackID=0" before its "?", but the Content-Base "realmonitor?channel=1/" is simply
        // extended at its end. An absolute control is used as it stands.
        const char* setup;           // SETUP's URL
        const char* session;         // PLAY's, the keep-alive's and TEARDOWN's
    } cases[] = {
        {"no base header: the request URL", "rtsp://127.0.0.1:8554/live", "", "*", "trackID=0",
         "rtsp://127.0.0.1:8554/live/trackID=0", "rtsp://127.0.0.1:8554/live"},
        {"Content-Base with its slash", "rtsp://127.0.0.1:8554/live",
         "Content-Base: rtsp://127.0.0.1:8554/live/\r\n", "*", "stream=0",
         "rtsp://127.0.0.1:8554/live/stream=0", "rtsp://127.0.0.1:8554/live"},
        {"Content-Base elsewhere", "rtsp://127.0.0.1:8554/live",
         "Content-Base: rtsp://127.0.0.1:8554/media/cam1\r\n", nullptr, "track1",
         "rtsp://127.0.0.1:8554/media/cam1/track1", "rtsp://127.0.0.1:8554/live"},
        {"Content-Location when there is no Content-Base", "rtsp://127.0.0.1:8554/live",
         "Content-Location: rtsp://127.0.0.1:8554/loc/\r\n", nullptr, "track1",
         "rtsp://127.0.0.1:8554/loc/track1", "rtsp://127.0.0.1:8554/live"},
        {"Content-Base wins over Content-Location", "rtsp://127.0.0.1:8554/live",
         "Content-Location: rtsp://127.0.0.1:8554/loc/\r\nContent-Base: "
         "rtsp://127.0.0.1:8554/base/\r\n",
         nullptr, "track1", "rtsp://127.0.0.1:8554/base/track1", "rtsp://127.0.0.1:8554/live"},
        {"a base that is not a URL is not used", "rtsp://127.0.0.1:8554/live",
         "Content-Base: /live/\r\n", nullptr, "track1", "rtsp://127.0.0.1:8554/live/track1",
         "rtsp://127.0.0.1:8554/live"},
        {"query in the request URL", "rtsp://127.0.0.1:8554/cam/realmonitor?channel=1&subtype=0",
         "", nullptr, "trackID=0",
         "rtsp://127.0.0.1:8554/cam/realmonitor/trackID=0?channel=1&subtype=0",
         "rtsp://127.0.0.1:8554/cam/realmonitor?channel=1&subtype=0"},
        {"query and slash in Content-Base", "rtsp://127.0.0.1:8554/cam/realmonitor?channel=1",
         "Content-Base: rtsp://127.0.0.1:8554/cam/realmonitor?channel=1/\r\n", nullptr, "trackID=0",
         "rtsp://127.0.0.1:8554/cam/realmonitor?channel=1/trackID=0",
         "rtsp://127.0.0.1:8554/cam/realmonitor?channel=1"},
        {"session-level absolute control", "rtsp://127.0.0.1:8554/Streaming/Channels/101",
         "Content-Base: rtsp://127.0.0.1:8554/Streaming/Channels/101/\r\n",
         "rtsp://127.0.0.1:8554/Streaming/Channels/101/?transportmode=unicast",
         "rtsp://127.0.0.1:8554/Streaming/Channels/101/trackID=1?transportmode=unicast",
         "rtsp://127.0.0.1:8554/Streaming/Channels/101/trackID=1?transportmode=unicast",
         "rtsp://127.0.0.1:8554/Streaming/Channels/101/?transportmode=unicast"},
        {"session-level relative control", "rtsp://127.0.0.1:8554/live",
         "Content-Base: rtsp://127.0.0.1:8554/app/\r\n", "agg", "track1",
         "rtsp://127.0.0.1:8554/app/track1", "rtsp://127.0.0.1:8554/app/agg"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new client for each row restarts CSeq at 1, which the fixed reply numbers 1, 2 and 3
        // below rely on.
        PairedClient c(k.url);
        std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
        // This line has to precede "m=": in SDP an attribute after a media line belongs to that
        // media section, not to the session.
        if (k.sessionControl != nullptr)
            sdp += std::string("a=control:") + k.sessionControl + "\r\n";
        // With a single media section one SETUP is enough, so the reply to it brings PLAY next.
        sdp += "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        sdp += std::string("a=control:") + k.control + "\r\n";
        c.client->SendDescribe();
        EXPECT_EQ(RequestUrl(c.TakeSent()), k.url);
        // Taking in a reply makes the client write its next request, so the reply must be
        // delivered before TakeSent is called. A failed ASSERT leaves the whole test, and later
        // rows then do not run.
        ASSERT_EQ(
            c.Receive(ReplyCSeq(1, 200, "Content-Type: application/sdp\r\n" + k.headers, sdp)), 0);
        EXPECT_EQ(RequestUrl(c.TakeSent()), k.setup);
        ASSERT_EQ(c.Receive(ReplyCSeq(2, 200,
                                      "Session: S1\r\nTransport: "
                                      "RTP/AVP/TCP;unicast;interleaved=0-1\r\n")),
                  0);
        EXPECT_EQ(RequestUrl(c.TakeSent()), k.session) << "PLAY";
        ASSERT_EQ(c.Receive(ReplyCSeq(3, 200, "Session: S1\r\n")), 0);
        ASSERT_EQ(c.client->SendKeepAlive(), 0);
        EXPECT_EQ(RequestUrl(c.TakeSent()), k.session) << "keep-alive";
        ASSERT_EQ(c.client->SendTeardown(), 0);
        EXPECT_EQ(RequestUrl(c.ReadPeer()), k.session) << "TEARDOWN";
    }
}

// One reader takes every option from the fragment; what it cannot use is named and ignored.
TEST(RtspUrls, OptionsInTheFragment) {
    // 64 hex digits, the 32 bytes of a SHA-256 digest.
    const std::string pin = "ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01cd23ef45ab01";
    std::string colons;
    // Puts a colon between byte pairs, as in "ab:01:cd", with none in front of the first.
    for (size_t i = 0; i < pin.size(); i += 2) colons += (i ? ":" : "") + pin.substr(i, 2);
    std::string upper = colons;
    // The cast keeps toupper's argument in its defined range; digits and colons come through
    // unchanged.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        std::string fragment;
        // Verification is on unless "tls-verify=none" turns it off. "time=local" is accepted
        // without a fault and leaves cameraTime false.
        bool cameraTime, fixedTransport, verifyTls;
        // The expected form is bare lower-case hex, so the colon-separated upper-case spelling
        // must yield the same string; a value of the wrong length leaves it empty.
        std::string pin;
        // One for each option that cannot be used. "time=gps&&colour=red&transport=fixed" gives 2,
        // for the time value and the unknown key: the empty piece between the ampersands is not
        // counted, and the transport option after them still takes effect.
        size_t faults;
    } cases[] = {
        {"", false, false, true, "", 0},
        {"time=camera", true, false, true, "", 0},
        {"time=local&transport=fixed", false, true, true, "", 0},
        {"tls-verify=none", false, false, false, "", 0},
        {"sha256=" + pin, false, false, true, pin, 0},
        {"sha256=" + upper + "&time=camera", true, false, true, pin, 0},
        {"sha256=abc", false, false, true, "", 1},
        {"time=gps&&colour=red&transport=fixed", false, true, true, "", 2},
        {"time", false, false, true, "", 1},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.fragment);
        // Fresh options for each row, so that a value set by one fragment cannot show up in the
        // next.
        CRTSPUrlOptions o;
        const std::vector<std::string> faults = ReadUrlOptions(k.fragment.c_str(), o);
        EXPECT_EQ(o.cameraTime, k.cameraTime);
        EXPECT_EQ(o.fixedTransport, k.fixedTransport);
        EXPECT_EQ(o.verifyTls, k.verifyTls);
        EXPECT_EQ(o.pinSha256, k.pin);
        EXPECT_EQ(faults.size(), k.faults);
    }
    CRTSPUrlOptions o;
    const std::vector<std::string> faults = ReadUrlOptions("colour=red", o);
    // Must stop the test here on a mismatch, since faults[0] is read next and indexing an empty
    // vector is undefined.
    ASSERT_EQ(faults.size(), 1u);
    // The message has to quote the offending key, not merely report that something was ignored.
    EXPECT_NE(faults[0].find("\"colour\""), std::string::npos) << faults[0];
}
