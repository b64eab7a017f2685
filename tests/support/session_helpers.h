// Small helpers shared by the session tests.
#ifndef TESTS_SUPPORT_SESSION_HELPERS_H
#define TESTS_SUPPORT_SESSION_HELPERS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "rtsp/rtspclient.h"

namespace zrtest {

// A loopback port that was bound and closed: connects to it are refused at once.
inline uint16_t RefusedPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// The module-wide worker pool as it is now (null when no stream is started).
inline CZrThreadPool* CurrentPool() {
    CZrGuard guard(CRTSPClient::PoolLock());
    return CRTSPClient::workerPool;
}

}  // namespace zrtest

#endif
