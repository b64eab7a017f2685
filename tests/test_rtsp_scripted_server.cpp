// The scripted server itself, driven by a raw loopback client: the other tests rely on how it
// splits messages, routes tunnelled requests and cuts replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/scripted_server.h"

using zrtest::Request;
using zrtest::ScriptedServer;

namespace {

// Returns a connected blocking socket that the caller must close, or -1 when nothing accepts on
// the port.
int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a SIGPIPE
// that would end the test process. The assertion leaves only this helper, so the calling test runs
// on.
void Write(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
}

// Reads until the text holds `want` bytes or the time runs out; also counts the reads.
std::string ReadBytes(int fd, size_t want, int timeoutMs, int* reads = nullptr) {
    std::string out;
    zrtest::WaitUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            // Waiting at most 1 ms here keeps recv from blocking past the timeout. A closed
            // connection reads as 0 bytes, adds nothing and lets the time run out, so callers get
            // a short text. One read may also bring more than `want`.
            if (poll(&p, 1, 1) > 0) {
                char buffer[4096];
                ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    out.append(buffer, n);
                    if (reads) ++*reads;
                }
            }
            return out.size() >= want;
        },
        timeoutMs);
    return out;
}

}  // namespace

TEST(ScriptedServer, SplitsMessagesAndAnswersEach) {
    ScriptedServer server;
    server.OnRequest(
        [](const Request& r) { return zrtest::Reply(r, 200, "X-Method: " + r.method + "\r\n"); });
    ASSERT_EQ(server.Start(), 0);
    int fd = Connect(server.Port());
    ASSERT_GE(fd, 0);
    // Two requests in one write, the second with a body, then one cut in two writes.
    Write(fd,
          "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\nANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\n"
          "content-length: 3\r\n\r\nabc");
    // The cut falls inside the name of the CSeq header. Waiting for two requests before sending
    // the rest makes the server hold this incomplete head across separate reads.
    Write(fd, "PLAY rtsp://h/x RTSP/1.0\r\nCS");
    ASSERT_TRUE(server.WaitForRequests(2, 2000));
    Write(fd, "eq: 3\r\n\r\n");
    ASSERT_TRUE(server.WaitForRequests(3, 2000));
    auto requests = server.Requests();
    EXPECT_EQ(requests[0].method, "OPTIONS");
    EXPECT_EQ(requests[0].url, "*");
    // The body is found although the header is spelled content-length in lower case.
    EXPECT_EQ(requests[1].body, "abc");
    EXPECT_EQ(requests[1].text,
              "ANNOUNCE rtsp://h/x RTSP/1.0\r\nCSeq: 2\r\ncontent-length: 3\r\n\r\nabc");
    EXPECT_EQ(requests[2].cseq, 3);
    EXPECT_EQ(requests[2].version, "RTSP/1.0");
    // X-Method echoes each request's method, so the joined text proves both the pairing and the
    // order of the replies.
    std::string expected = zrtest::ReplyCSeq(1, 200, "X-Method: OPTIONS\r\n") +
                           zrtest::ReplyCSeq(2, 200, "X-Method: ANNOUNCE\r\n") +
                           zrtest::ReplyCSeq(3, 200, "X-Method: PLAY\r\n");
    EXPECT_EQ(ReadBytes(fd, expected.size(), 2000), expected);
    close(fd);
}

TEST(ScriptedServer, CutsRepliesIntoPiecesAndSendsFrames) {
    ScriptedServer server;
    server.SetReplyPieces(5, 20);
    const std::string reply = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    server.QueueReply(reply);
    ASSERT_EQ(server.Start(), 0);
    int fd = Connect(server.Port());
    Write(fd, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    int reads = 0;
    EXPECT_EQ(ReadBytes(fd, reply.size(), 3000, &reads), reply);
    // Only more than one read is required, since TCP may merge neighbouring pieces and the exact
    // number varies.
    EXPECT_GT(reads, 1);
    ASSERT_TRUE(server.SendInterleaved(2, "xyz"));
    // The frame is '$', channel 2, a two-byte big-endian length of 3 and the payload: 4 + 3 = 7
    // bytes. The explicit 7 is needed because the zero byte would otherwise end the literal.
    EXPECT_EQ(ReadBytes(fd, 7, 2000), std::string("$\x02\x00\x03xyz", 7));
    ASSERT_TRUE(server.CloseConnection());
    char b;
    // While the connection is open and idle the non-blocking recv gives -1; only an orderly close
    // gives 0.
    EXPECT_TRUE(zrtest::WaitUntil([&] { return recv(fd, &b, 1, MSG_DONTWAIT) == 0; }, 2000));
    close(fd);
}

TEST(ScriptedServer, RoutesTunnelledRequestsToTheGetConnection) {
    ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp()));
    ASSERT_EQ(server.Start(), 0);
    int get = Connect(server.Port());
    Write(get, "GET /live HTTP/1.1\r\nx-sessioncookie: abc\r\n\r\n");
    std::string ok = ReadBytes(get, 16, 2000);
    EXPECT_EQ(ok.rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    int post = Connect(server.Port());
    std::string describe = "DESCRIBE rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    std::string options = "OPTIONS rtsp://127.0.0.1/live RTSP/1.0\r\nCSeq: 2\r\n\r\n";
    // Far fewer than the announced 32767 bytes follow, so the server must decode the body as it
    // arrives rather than wait for its end.
    Write(post, "POST /live HTTP/1.1\r\nx-sessioncookie: abc\r\nContent-Length: 32767\r\n\r\n" +
                    zrtest::Base64Encode(describe));
    // The GET and the POST count as requests too, so the decoded DESCRIBE is the third, at index
    // 2.
    ASSERT_TRUE(server.WaitForRequests(3, 2000));
    // This text is encoded on its own, so decoding must carry on after the padding that ends the
    // 52-byte DESCRIBE.
    Write(post, zrtest::Base64Encode(options));
    ASSERT_TRUE(server.WaitForRequests(4, 2000));
    auto requests = server.Requests();
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[2].text, describe);
    EXPECT_TRUE(requests[2].tunnelled);
    EXPECT_EQ(requests[3].text, options);
    // Replies are read from the GET connection although the requests went out on the POST one.
    // They may come in several reads, so the text is gathered until the second reply's CSeq shows
    // up.
    std::string replies = ReadBytes(get, 1, 2000);
    EXPECT_TRUE(zrtest::WaitUntil(
        [&] {
            replies += ReadBytes(get, 1, 10);
            return replies.find("CSeq: 2") != std::string::npos;
        },
        2000));
    EXPECT_NE(replies.find("application/sdp"), std::string::npos);
    close(get);
    close(post);
}
