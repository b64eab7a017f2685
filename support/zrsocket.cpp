#include "support/zrsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "support/zrprintf.h"
#include "support/zrthreadpool.h"

const int32_t CZrSocketTCP::kConnectTimeoutMs;

int32_t CZrSocket::EnableBlock(int handle, bool block) {
    if (handle < 0) return -1;
    int flags = fcntl(handle, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(handle, F_SETFL, flags) == 0 ? 0 : -1;
}

void CZrSocket::CloseHandle(int& handle) {
    CZrThreadPool::Unwatch(handle);
    if (handle >= 0) close(handle);
    handle = -1;
}

namespace {

// getaddrinfo cannot be given a time limit, so a name is resolved on a helper thread that the
// caller waits for until its deadline; a late answer is freed by the helper itself.
struct Resolution {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* result = nullptr;
};

int Resolve(const char* host, uint16_t port, std::chrono::steady_clock::time_point deadline,
            addrinfo** out) {
    char service[8];
    snprintf(service, sizeof(service), "%u", unsigned(port));
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    // Address texts resolve at once, without the helper thread.
    if (getaddrinfo(host, service, &hints, out) == 0) return 0;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;

    auto job = std::make_shared<Resolution>();
    std::string name = host;
    try {
        std::thread([job, name, service = std::string(service), hints] {
            addrinfo* result = nullptr;
            int rc = getaddrinfo(name.c_str(), service.c_str(), &hints, &result);
            std::lock_guard<std::mutex> guard(job->lock);
            if (job->abandoned) {
                if (result != nullptr) freeaddrinfo(result);
                return;
            }
            job->rc = rc;
            job->result = result;
            job->finished = true;
            job->done.notify_all();
        }).detach();
    } catch (...) {
        return -1;
    }
    std::unique_lock<std::mutex> guard(job->lock);
    if (!job->done.wait_until(guard, deadline, [&] { return job->finished; })) {
        job->abandoned = true;
        return -2;
    }
    if (job->rc != 0 || job->result == nullptr) return -1;
    *out = job->result;
    return 0;
}

}  // namespace

CZrSocketTCP::CZrSocketTCP() {}

CZrSocketTCP::~CZrSocketTCP() {
    Close();
}

int32_t CZrSocketTCP::Open(const char* host, uint16_t port) {
    Close();
    if (host == nullptr || *host == 0 || port == 0) return ZR_EINVAL;
    // Measured on the steady clock itself: the test clock may be moved meanwhile.
    auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] {
        return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count());
    };
    addrinfo* list = nullptr;
    int r = Resolve(host, port, start + std::chrono::milliseconds(kConnectTimeoutMs), &list);
    if (r != 0) {
        ZrPrintf("CZrSocketTCP::Open: cannot resolve %s.\n", host);
        return r == -2 ? ZR_ETIMEOUT : ZR_ERROR;
    }
    int32_t result = ZR_ERROR;
    for (addrinfo* a = list; a != nullptr && handle < 0; a = a->ai_next) {
        int h = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (h < 0) continue;
        EnableBlock(h, false);
        int rc = connect(h, a->ai_addr, a->ai_addrlen);
        if (rc != 0 && errno == EINPROGRESS) {
            rc = -1;
            for (;;) {
                uint64_t used = elapsed();
                if (used >= uint64_t(kConnectTimeoutMs)) {
                    result = ZR_ETIMEOUT;
                    break;
                }
                pollfd p = {h, POLLOUT, 0};
                int n = poll(&p, 1, int(kConnectTimeoutMs - used));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    result = n == 0 ? ZR_ETIMEOUT : ZR_ERROR;
                    break;
                }
                int error = 0;
                socklen_t length = sizeof(error);
                if (getsockopt(h, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                    rc = 0;
                else
                    result = ZR_ERROR;
                break;
            }
        }
        if (rc == 0) {
            int one = 1;
            setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            handle = h;
            result = ZR_OK;
        } else {
            close(h);
            if (result == ZR_ETIMEOUT) break;
        }
    }
    freeaddrinfo(list);
    return result;
}

void CZrSocketTCP::Close() {
    CloseHandle(handle);
}

int32_t CZrSocketTCP::Send(const void* data, uint32_t n, int32_t limitMs) {
    if (handle < 0) return ZR_ERROR;
    if (data == nullptr || n == 0) return 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    auto start = std::chrono::steady_clock::now();
    uint32_t written = 0;
    while (written < n) {
        ssize_t w = send(handle, p + written, n - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            written += uint32_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return written ? int32_t(written) : -1;
        int64_t used = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        if (used >= limitMs) break;
        pollfd pf = {handle, POLLOUT, 0};
        if (poll(&pf, 1, int(limitMs - used)) < 0 && errno != EINTR) break;
    }
    return written ? int32_t(written) : ZR_ETIMEOUT;
}

int32_t CZrSocketTCP::OnSend(const ZrPollSet* set) {
    if (!IsSending()) return 0;
    int32_t n = OnSend(set, sendBuffer.data, sendBuffer.length);
    if (n > 0) sendBuffer.Flush(uint32_t(n));
    return n;
}

int32_t CZrSocketTCP::OnSend(const ZrPollSet* set, const void* data, uint32_t n) {
    if (handle < 0) return ZR_ERROR;
    if (set != nullptr && !set->Has(handle)) return 0;
    if (data == nullptr || n == 0) return 0;
    for (;;) {
        ssize_t w = send(handle, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return int32_t(w);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : ZR_ERROR;
    }
}

int32_t CZrSocketTCP::OnRecv(const ZrPollSet* set, void* buffer, uint32_t room) {
    if (handle < 0) return ZR_ERROR;
    if (set != nullptr && !set->Has(handle)) return 0;
    if (buffer == nullptr || room == 0) return 0;
    for (;;) {
        ssize_t r = recv(handle, buffer, room, MSG_DONTWAIT);
        if (r > 0) return int32_t(r);
        if (r == 0) return ZR_ERROR;  // the peer closed the connection
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : ZR_ERROR;
    }
}

int32_t CZrSocketTCP::OnRecv(const ZrPollSet* set) {
    if (recvBuffer.capacity == 0 && recvBuffer.Init(65536) != 0) return ZR_ERROR;
    int32_t n = OnRecv(set, recvBuffer.data + recvBuffer.length, recvBuffer.GetSpace());
    if (n > 0) recvBuffer.Add(uint32_t(n));
    return n;
}

uint32_t CZrSocketTCP::GetPeerAddrV4() const {
    if (handle < 0) return 0;
    sockaddr_storage peer = {};
    socklen_t length = sizeof(peer);
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
    if (peer.ss_family == AF_INET) return reinterpret_cast<sockaddr_in*>(&peer)->sin_addr.s_addr;
    if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            uint32_t v;
            memcpy(&v, a.s6_addr + 12, 4);
            return v;
        }
    }
    return 0;
}
