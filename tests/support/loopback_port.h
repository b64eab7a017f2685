// A loopback TCP port owned by a test for its whole life: listening (connects succeed and stay
// unanswered) or refused. A refused port stays bound without listening, so connects to it get a
// reset at once and no other test running in parallel can be handed the same port meanwhile.
#ifndef TESTS_SUPPORT_LOOPBACK_PORT_H
#define TESTS_SUPPORT_LOOPBACK_PORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zrtest {

class LoopbackPort {
public:
    explicit LoopbackPort(bool listening, int backlog = 16) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        if (listening) listen(fd, backlog);
    }
    ~LoopbackPort() {
        for (int f : fillers)
            close(f);
        if (fd >= 0) close(fd);
    }
    // Fills the accept queue of a port listening with backlog 0: further SYNs go unanswered, so
    // a connect there hangs until its own limit.
    void FillBacklog() {
        for (int i = 0; i < 3; ++i) {
            int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            connect(f, reinterpret_cast<sockaddr*>(&a), sizeof(a));
            fillers.push_back(f);
        }
        usleep(50000);
    }
    LoopbackPort(const LoopbackPort&) = delete;
    LoopbackPort& operator=(const LoopbackPort&) = delete;

    // A new connection to a listening port (the caller closes it); -1 on failure.
    int Connect() const {
        int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0)
            return client;
        if (client >= 0) close(client);
        return -1;
    }

    std::string Url(const char* scheme, const char* path = "/live",
                    const char* userInfo = "") const {
        return std::string(scheme) + "://" + userInfo + "127.0.0.1:" + std::to_string(port) + path;
    }

    int fd = -1;
    uint16_t port = 0;
    std::vector<int> fillers;  // connections that fill the accept queue
};

}  // namespace zrtest

#endif
