// CZrUrl: the pieces of a stream URL.
#include <gtest/gtest.h>

#include <string>

#include "ZrRtsp.h"

namespace {

const char* Str(const char* s) {
    return s ? s : "(null)";
}

TEST(ZrUrl, Pieces) {
    struct {
        const char* url;
        const char* scheme;
        const char* user;
        const char* password;
        const char* hostText;
        const char* connectHost;
        uint16_t port;
        const char* path;
        const char* request;
    } cases[] = {
        {"rtsp://admin:p%40ss%3Aw@10.0.0.5:8554/live?ch=1", "rtsp", "admin", "p@ss:w", "10.0.0.5",
         "10.0.0.5", 8554, "/live?ch=1", "rtsp://10.0.0.5:8554/live?ch=1"},
        {"rtsp://u:a@b@cam.local/x", "rtsp", "u", "a@b", "cam.local", "cam.local", 554, "/x",
         "rtsp://cam.local/x"},
        {"rtsp://admin@10.0.0.5/s", "rtsp", "admin", nullptr, "10.0.0.5", "10.0.0.5", 554, "/s",
         "rtsp://10.0.0.5/s"},
        {"rtspu://10.0.0.5/live", "rtspu", nullptr, nullptr, "10.0.0.5", "10.0.0.5", 554, "/live",
         "rtspu://10.0.0.5/live"},
        {"rtspm://239.1.1.1/m", "rtspm", nullptr, nullptr, "239.1.1.1", "239.1.1.1", 554, "/m",
         "rtspm://239.1.1.1/m"},
        {"RTSPH://cam/t", "RTSPH", nullptr, nullptr, "cam", "cam", 554, "/t", "RTSPH://cam/t"},
        {"http://cam/t", "http", nullptr, nullptr, "cam", "cam", 80, "/t", "http://cam/t"},
        {"foo://cam/t", "foo", nullptr, nullptr, "cam", "cam", 0, "/t", "foo://cam/t"},
        {"rtsp://[::1]:8554/s", "rtsp", nullptr, nullptr, "[::1]", "::1", 8554, "/s",
         "rtsp://[::1]:8554/s"},
        {"rtsp://u:p@[fe80::1]/s", "rtsp", "u", "p", "[fe80::1]", "fe80::1", 554, "/s",
         "rtsp://[fe80::1]/s"},
        {"rtsp://cam", "rtsp", nullptr, nullptr, "cam", "cam", 554, "/", "rtsp://cam"},
        {"rtsp://cam:554?x=1", "rtsp", nullptr, nullptr, "cam", "cam", 554, "/?x=1",
         "rtsp://cam:554?x=1"},
        {"rtsp://cam:99999/s", "rtsp", nullptr, nullptr, "cam", "cam", 0, "/s",
         "rtsp://cam:99999/s"},
        {"rtsp://u:p@cam:8554/live?ch=1#time=camera&x", "rtsp", "u", "p", "cam", "cam", 8554,
         "/live?ch=1", "rtsp://cam:8554/live?ch=1"},
        {"rtsp://cam#transport=fixed", "rtsp", nullptr, nullptr, "cam", "cam", 554, "/",
         "rtsp://cam"},
        {"10.0.0.5/live", nullptr, nullptr, nullptr, "10.0.0.5", "10.0.0.5", 554, "/live",
         "10.0.0.5/live"},
    };
    for (const auto& c : cases) {
        CZrUrl u(c.url);
        EXPECT_STREQ(Str(u.GetScheme()), Str(c.scheme)) << c.url;
        EXPECT_STREQ(Str(u.GetUser()), Str(c.user)) << c.url;
        EXPECT_STREQ(Str(u.GetPassword()), Str(c.password)) << c.url;
        EXPECT_STREQ(u.GetHostText(), c.hostText) << c.url;
        EXPECT_STREQ(u.GetConnectHost(), c.connectHost) << c.url;
        EXPECT_EQ(u.GetPort(), c.port) << c.url;
        EXPECT_STREQ(u.GetPath(), c.path) << c.url;
        EXPECT_STREQ(u.GetRequestUrl(), c.request) << c.url;
        EXPECT_STREQ(u.GetText(), c.url) << c.url;
        // The request URL never carries the credentials.
        EXPECT_EQ(std::string(u.GetRequestUrl()).find('@'), std::string::npos) << c.url;
    }
}

// IPv6 literals in every place a URL may put them: with and without port and userinfo, a zone
// (RFC 6874 "%25", and the bare "%" some tools write) kept for the socket and out of everything a
// request names, an embedded IPv4 address.
TEST(ZrUrl, IPv6Literals) {
    struct {
        const char* url;
        const char* hostText;
        const char* connectHost;
        uint16_t port;
        const char* request;
    } cases[] = {
        {"rtsp://user:pass@[::1]:8554/path", "[::1]", "::1", 8554, "rtsp://[::1]:8554/path"},
        {"rtsp://user:pass@[::1]/path", "[::1]", "::1", 554, "rtsp://[::1]/path"},
        {"rtspu://[2001:db8::1]:9000", "[2001:db8::1]", "2001:db8::1", 9000,
         "rtspu://[2001:db8::1]:9000"},
        {"rtsph://[2001:DB8::A]?x=1", "[2001:DB8::A]", "2001:DB8::A", 554,
         "rtsph://[2001:DB8::A]?x=1"},
        {"rtsp://[fe80::1%25eth0]:8554/s", "[fe80::1]", "fe80::1%eth0", 8554,
         "rtsp://[fe80::1]:8554/s"},
        {"rtsp://u:p@[fe80::1%25eth0]/s#time=camera", "[fe80::1]", "fe80::1%eth0", 554,
         "rtsp://[fe80::1]/s"},
        {"rtsp://[fe80::1%eth0]:1/s", "[fe80::1]", "fe80::1%eth0", 1, "rtsp://[fe80::1]:1/s"},
        {"rtsp://[fe80::1%252]/s", "[fe80::1]", "fe80::1%2", 554, "rtsp://[fe80::1]/s"},
        {"rtsp://[::ffff:192.0.2.1]:554/s", "[::ffff:192.0.2.1]", "::ffff:192.0.2.1", 554,
         "rtsp://[::ffff:192.0.2.1]:554/s"},
        {"rtsp://[::1]:/s", "[::1]", "::1", 554, "rtsp://[::1]:/s"},
    };
    for (const auto& c : cases) {
        CZrUrl u(c.url);
        EXPECT_STREQ(u.GetHostText(), c.hostText) << c.url;
        EXPECT_STREQ(u.GetConnectHost(), c.connectHost) << c.url;
        EXPECT_EQ(u.GetPort(), c.port) << c.url;
        EXPECT_STREQ(u.GetRequestUrl(), c.request) << c.url;
    }
}

// Brackets that do not hold an IPv6 address alone leave no host and no port, which Start
// refuses (-4); nothing of the credentials leaks into the request URL.
TEST(ZrUrl, BadBracketsLeaveNoHost) {
    const char* cases[] = {
        "rtsp://[::1",
        "rtsp://[::1/live",
        "rtsp://[[::1]]/live",
        "rtsp://[::1]x/live",
        "rtsp://[::1]]:554/x",
        "rtsp://[]/live",
        "rtsp://[cam]/live",
        "rtsp://u:p@[::1/live",
        "rtsp://[fe80::1%25]/s",
        "rtsp://[fe80::1%]/s",
        "rtsp://[fe80::1%25a b]/s",
        "rtsp://[:::1]x:554/s",
        "rtsp://[",
        "[",
    };
    for (const char* text : cases) {
        CZrUrl u(text);
        EXPECT_STREQ(u.GetConnectHost(), "") << text;
        EXPECT_STREQ(u.GetHostText(), "") << text;
        EXPECT_EQ(u.GetPort(), 0) << text;
        EXPECT_EQ(std::string(u.GetRequestUrl()).find('@'), std::string::npos) << text;
    }
}

// The fragment holds the module's options: kept for them, never part of what a request names.
TEST(ZrUrl, FragmentStaysOutOfTheRequest) {
    const struct {
        const char* url;
        const char* fragment;
    } cases[] = {{"rtsp://cam/live", ""},
                 {"rtsp://cam/live#", ""},
                 {"rtsp://cam/live?a=1#time=camera", "time=camera"},
                 {"rtsp://cam:1#a=1&b=2", "a=1&b=2"},
                 {"rtsp://cam/#x#y", "x#y"}};
    for (const auto& c : cases) {
        CZrUrl u(c.url);
        EXPECT_STREQ(u.GetFragment(), c.fragment) << c.url;
        EXPECT_EQ(std::string(u.GetRequestUrl()).find('#'), std::string::npos) << c.url;
        EXPECT_EQ(std::string(u.GetPath()).find('#'), std::string::npos) << c.url;
    }
}

TEST(ZrUrl, AssignmentAndAbsolute) {
    CZrUrl u;
    EXPECT_TRUE(u.IsEmptyUrl());
    u = "rtsp://a:b@cam/x";
    CZrUrl copy;
    copy = u;
    u = "rtsp://other/y";  // reassignment forgets the old credentials
    EXPECT_EQ(u.GetUser(), nullptr);
    EXPECT_EQ(u.GetPassword(), nullptr);
    EXPECT_STREQ(copy.GetUser(), "a");
    EXPECT_STREQ(copy.GetConnectHost(), "cam");
    u = static_cast<const char*>(nullptr);
    EXPECT_TRUE(u.IsEmptyUrl());
    EXPECT_EQ(u.GetPort(), 0);

    struct {
        const char* text;
        bool absolute;
    } cases[] = {{"rtsp://cam/x", true}, {"rtsp:cam", false},  {"/live", false},
                 {"trackID=1", false},   {"1rtsp://x", false}, {nullptr, false}};
    for (const auto& c : cases)
        EXPECT_EQ(CZrUrl::IsAbsolute(c.text), c.absolute) << Str(c.text);
}

}  // namespace
