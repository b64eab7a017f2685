// CZrSocketTCP against loopback listeners.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "support/loopback_port.h"
#include "support/zrsocket.h"

namespace {

// A listening socket on a free loopback port (IPv4 or IPv6).
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    explicit Listener(bool v6 = false) {
        fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        sockaddr_storage ss = {};
        socklen_t len;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            len = sizeof(*a);
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&ss);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof(*a);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) {
            close(fd);
            fd = -1;
            return;
        }
        getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int Accept() {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) return -1;
        return accept(fd, nullptr, nullptr);
    }
};

// Reads from the client until `want` bytes arrived or 5 s passed.
std::string RecvAll(CZrSocketTCP& s, size_t want) {
    std::string got;
    char buf[4096];
    for (int i = 0; i < 500 && got.size() < want; ++i) {
        int32_t n = s.OnRecv(nullptr, buf, sizeof(buf));
        if (n < 0) break;
        if (n == 0) {
            pollfd p = {s.GetHandle(), POLLIN, 0};
            poll(&p, 1, 10);
            continue;
        }
        got.append(buf, size_t(n));
    }
    return got;
}

TEST(SocketTCP, ConnectSendReceiveAndPeerClose) {
    Listener l;
    ASSERT_GE(l.fd, 0);
    CZrSocketTCP s;
    ASSERT_EQ(s.Open("127.0.0.1", l.port), 0);
    EXPECT_GE(s.GetHandle(), 0);
    EXPECT_EQ(s.GetPeerAddrV4(), htonl(INADDR_LOOPBACK));
    int peer = l.Accept();
    ASSERT_GE(peer, 0);
    // Room asked for interleaved media: the kernel keeps at least what it was asked for, up to
    // its own cap (it reports twice the size it grants).
    int before = 0, after = 0;
    socklen_t length = sizeof(int);
    ASSERT_EQ(getsockopt(s.GetHandle(), SOL_SOCKET, SO_RCVBUF, &before, &length), 0);
    ASSERT_EQ(s.SetReceiveBuffer(uint32_t(before) * 2), 0);
    ASSERT_EQ(getsockopt(s.GetHandle(), SOL_SOCKET, SO_RCVBUF, &after, &length), 0);
    EXPECT_GT(after, before);

    char buf[64];
    EXPECT_EQ(s.OnRecv(nullptr, buf, sizeof(buf)), 0);  // nothing waiting: no block, no error
    ZrPollSet other;
    other.handle = s.GetHandle() + 100;
    other.ready = true;
    ASSERT_EQ(write(peer, "RTSP/1.0 200 OK\r\n", 17), 17);
    EXPECT_EQ(s.OnRecv(&other, buf, sizeof(buf)), 0);  // the handle is not in the set
    EXPECT_EQ(RecvAll(s, 17), "RTSP/1.0 200 OK\r\n");

    // Queued bytes leave through OnSend(set) and are dropped from the send buffer.
    s.GetSendBuf().AppendDAT("OPTIONS * RTSP/1.0\r\n\r\n", 22);
    EXPECT_TRUE(s.IsSending());
    EXPECT_EQ(s.OnSend(nullptr), 22);
    EXPECT_FALSE(s.IsSending());
    s.GetSendBuf().AppendDAT("TEARDOWN", 8);
    EXPECT_EQ(s.OnSend(nullptr), 8);
    std::string got;
    for (int i = 0; i < 100 && got.size() < 30; ++i) {
        pollfd p = {peer, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            ssize_t n = read(peer, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
    }
    EXPECT_EQ(got, "OPTIONS * RTSP/1.0\r\n\r\nTEARDOWN");

    // The receive buffer path: bytes land after its data.
    s.GetRecvBuf().Init(1024);
    ASSERT_EQ(write(peer, "abc", 3), 3);
    int32_t r = 0;
    for (int i = 0; i < 100 && r == 0; ++i) {
        r = s.OnRecv(nullptr);
        if (r == 0) usleep(10000);
    }
    EXPECT_EQ(r, 3);
    EXPECT_STREQ(s.GetRecvBuf().c_str(), "abc");

    close(peer);
    int32_t closed = 0;
    for (int i = 0; i < 100 && closed == 0; ++i) {
        closed = s.OnRecv(nullptr, buf, sizeof(buf));
        if (closed == 0) usleep(10000);
    }
    EXPECT_LT(closed, 0);  // the peer closed

    s.Close();
    EXPECT_EQ(s.GetHandle(), -1);
    EXPECT_LT(s.OnRecv(nullptr, buf, sizeof(buf)), 0);
    EXPECT_LT(s.OnSend(nullptr, "x", 1), 0);
    EXPECT_EQ(s.GetPeerAddrV4(), 0u);
    EXPECT_LT(s.SetReceiveBuffer(65536), 0);
}

TEST(SocketTCP, OpensIPv6AndNames) {
    struct {
        const char* host;
        bool v6;
    } cases[] = {{"::1", true}, {"localhost", false}};
    for (const auto& c : cases) {
        Listener l(c.v6);
        if (l.fd < 0) {
            ADD_FAILURE() << "no loopback listener for " << c.host;
            continue;
        }
        CZrSocketTCP s;
        EXPECT_EQ(s.Open(c.host, l.port), 0) << c.host;
        if (c.v6) {
            EXPECT_EQ(s.GetPeerAddrV4(), 0u);
        }
        int peer = l.Accept();
        EXPECT_GE(peer, 0) << c.host;
        if (peer >= 0) close(peer);
    }
}

// The peer's address comes back in its own family with the listener's port, an IPv4 peer
// reached through an IPv6 socket as IPv4, and nothing once the socket is closed.
TEST(SocketTCP, PeerAddressInBothFamilies) {
    struct {
        const char* host;
        bool v6Listener;
        CZrSockAddr::Family family;
        const char* text;
    } cases[] = {
        {"127.0.0.1", false, CZrSockAddr::kV4, "127.0.0.1"},
        {"::1", true, CZrSockAddr::kV6, "::1"},
        {"::ffff:127.0.0.1", false, CZrSockAddr::kV4, "127.0.0.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        Listener l(c.v6Listener);
        ASSERT_GE(l.fd, 0);
        CZrSocketTCP s;
        ASSERT_EQ(s.Open(c.host, l.port), 0);
        const CZrSockAddr peer = s.GetPeerAddress();
        EXPECT_EQ(peer.GetFamily(), c.family);
        EXPECT_EQ(peer.GetPort(), l.port);
        char text[CZrSockAddr::kTextSize];
        peer.FormatHost(text, sizeof(text));
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(s.GetPeerAddrV4(), c.family == CZrSockAddr::kV4 ? htonl(INADDR_LOOPBACK) : 0u);
        int accepted = l.Accept();
        if (accepted >= 0) close(accepted);
        s.Close();
        EXPECT_TRUE(s.GetPeerAddress().IsEmpty());
    }
}

TEST(SocketTCP, RefusedAndBadArguments) {
    uint16_t port;
    {
        Listener l;  // a port that was free a moment ago and has no listener now
        port = l.port;
    }
    CZrSocketTCP s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(s.Open("127.0.0.1", port), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));  // not the limit
    EXPECT_EQ(s.GetHandle(), -1);
    EXPECT_EQ(s.Open(nullptr, 554), -4);
    EXPECT_EQ(s.Open("", 554), -4);
    EXPECT_EQ(s.Open("127.0.0.1", 0), -4);
    EXPECT_LT(s.Open("name.invalid", 554), 0);
}

// A listener whose accept queue is full drops further SYNs, so a connect there hangs: Open must
// give up at its own limit instead of the system's minutes.
TEST(SocketTCP, ConnectIsBoundedInTime) {
    Listener l;
    ASSERT_GE(l.fd, 0);
    ASSERT_EQ(listen(l.fd, 0), 0);
    // Non-blocking connects that fill the queue without waiting.
    int fill[3];
    for (int& f : fill) {
        f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(l.port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    usleep(100000);
    CZrSocketTCP s;
    auto start = std::chrono::steady_clock::now();
    int32_t r = s.Open("127.0.0.1", l.port);
    auto took = std::chrono::steady_clock::now() - start;
    for (int f : fill)
        close(f);
    if (r == 0) GTEST_SKIP() << "this kernel accepted past the backlog";
    EXPECT_EQ(r, -2);
    EXPECT_LT(took, std::chrono::seconds(CZrSocketTCP::kConnectTimeoutMs / 1000 + 3));
    EXPECT_EQ(s.GetHandle(), -1);
}

TEST(SocketTCP, BlockingMode) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    EXPECT_EQ(CZrSocket::EnableBlock(fds[0], false), 0);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), -1);  // would block: returns at once
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(CZrSocket::EnableBlock(fds[0], true), 0);
    EXPECT_EQ(CZrSocket::EnableBlock(-1, true), -1);
    CZrSocket::CloseHandle(fds[0]);
    EXPECT_EQ(fds[0], -1);
    close(fds[1]);
}

}  // namespace

namespace {

// Calls FinishConnect until it settles, each call timed: none may wait.
int32_t FinishWithoutWaiting(CZrSocketTCP& s, std::chrono::steady_clock::duration& longestCall,
                             int limitMs = 8000) {
    using Clock = std::chrono::steady_clock;
    longestCall = Clock::duration::zero();
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(limitMs);
    int32_t r = CZrSocketTCP::kPending;
    while (r == CZrSocketTCP::kPending && Clock::now() < end) {
        const Clock::time_point before = Clock::now();
        r = s.FinishConnect();
        longestCall = std::max(longestCall, Clock::now() - before);
        if (r == CZrSocketTCP::kPending) usleep(2000);
    }
    return r;
}

}  // namespace

// The connect a worker runs: started, moved on by calls that return at once, ending connected,
// refused or at the 5 s limit (a listener whose queue is full never answers the SYN).
TEST(SocketTCP, StartAndFinishConnectNeverWait) {
    using std::chrono::milliseconds;
    Listener open;
    zrtest::LoopbackPort full(true, 0);
    ASSERT_GE(open.fd, 0);
    full.FillBacklog();
    uint16_t refused;
    {
        Listener gone;
        refused = gone.port;
    }
    struct Case {
        const char* name;
        const char* host;
        uint16_t port;
        int32_t expected;
        int minMs, maxMs;  // how long the whole connect takes
    } cases[] = {
        {"listening, by address", "127.0.0.1", open.port, 0, 0, 2000},
        {"listening, by name", "localhost", open.port, 0, 0, 2000},
        {"refused", "127.0.0.1", refused, -1, 0, 2000},
        {"unanswered SYN", "127.0.0.1", full.port, -2, 4900, 6500},
        {"no such name", "name.invalid", 554, -1, 0, 6000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CZrSocketTCP s;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(s.StartConnect(c.host, c.port), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(50));
        std::chrono::steady_clock::duration longest;
        int32_t r = FinishWithoutWaiting(s, longest);
        const auto took = std::chrono::steady_clock::now() - start;
        if (c.expected == -2 && r == 0) continue;  // this kernel accepted past the backlog
        EXPECT_EQ(r, c.expected);
        EXPECT_LT(longest, milliseconds(50));
        EXPECT_GE(took, milliseconds(c.minMs));
        EXPECT_LE(took, milliseconds(c.maxMs));
        EXPECT_FALSE(s.IsConnecting());
        EXPECT_EQ(s.GetHandle() >= 0, r == 0);
        if (r == 0) {
            int peer = open.Accept();
            EXPECT_GE(peer, 0);
            if (peer >= 0) close(peer);
        }
    }
}

// Bytes a connection could not take when it was closed are written by later ServeClosing calls;
// a peer that never reads has its connection closed at the limit all the same.
TEST(SocketTCP, CloseAfterSendFinishesOrGivesUpAtItsLimit) {
    for (bool reads : {true, false}) {
        SCOPED_TRACE(reads ? "peer reads" : "peer never reads");
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        int small = 4096;
        setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        CZrSocketTCP s;
        s.handle = pair[0];
        CZrSocket::EnableBlock(pair[0], false);
        const std::string bytes(256 * 1024, 't');
        s.GetSendBuf().AppendDAT(bytes.data(), uint32_t(bytes.size()));
        const auto start = std::chrono::steady_clock::now();
        s.CloseAfterSend(300);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
        EXPECT_EQ(s.GetHandle(), -1);
        std::string got;
        bool closing = true;
        for (int i = 0; i < 2000 && closing; ++i) {
            closing = CZrSocketTCP::ServeClosing();
            char buffer[65536];
            ssize_t n;
            while (reads && (n = recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
                got.append(buffer, size_t(n));
            usleep(1000);
        }
        EXPECT_FALSE(closing);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        if (reads) {
            char buffer[65536];
            ssize_t n;
            while ((n = recv(pair[1], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
                got.append(buffer, size_t(n));
            EXPECT_EQ(got.size(), bytes.size());
        }
        // The peer sees the close once everything was written or the limit passed.
        char byte;
        for (int i = 0; i < 100 && recv(pair[1], &byte, 1, MSG_DONTWAIT) > 0; ++i) {
        }
        pollfd p = {pair[1], POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 1000), 1);
        close(pair[1]);
    }
}
