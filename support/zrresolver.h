// Name lookups that never make the caller wait.
//
// getaddrinfo cannot be given a time limit or be interrupted, so each lookup by name runs on a
// thread of the resolver (at most kMaxThreads at once, the rest queued) while the caller goes on;
// an eventfd turns readable when the answer is in. Address texts are answered at once, without a
// thread. /etc/hosts and resolv.conf count as they do for getaddrinfo itself. A lookup that takes
// longer than kLimitMs fails; one that is cancelled or abandoned is freed by its thread when
// glibc gives up.
#ifndef ZR_RESOLVER_H
#define ZR_RESOLVER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "support/zraddress.h"

struct addrinfo;

class CZrResolver {
public:
    static const uint32_t kLimitMs = 5000;
    // A lookup that a dead DNS server holds keeps its thread for glibc's own time limit (about
    // 10 s with the defaults), long after its caller gave up: room for that many dead names
    // before a live one has to queue behind them.
    static const int kMaxThreads = 32;
    // Finish's result while the answer is not in.
    static const int32_t kPending = 1;

    CZrResolver() = default;
    ~CZrResolver();
    CZrResolver(const CZrResolver&) = delete;
    CZrResolver& operator=(const CZrResolver&) = delete;

    // Starts looking up host for a TCP connection to port, within limitMs. 0, or -4.
    int32_t Start(const char* host, uint16_t port, uint32_t limitMs = kLimitMs);
    // kPending, or 0 with the addresses in *list (the caller frees them with freeaddrinfo),
    // -1 for a name that does not resolve, -2 when the time limit passed first.
    int32_t Finish(addrinfo** list);
    // Readable once the answer is in; -1 when there is no lookup on a thread.
    int GetHandle() const;
    // Milliseconds left before the time limit (0 when past or idle).
    uint32_t Remaining() const;
    // Drops the lookup in progress, if any.
    void Cancel();
    bool IsBusy() const { return job != nullptr || answer != nullptr; }

    // The addresses of an answer in the order a connect tries them (RFC 8305 section 4): IPv6
    // first, then the two families in turn, each in the resolver's own order (RFC 6724), the
    // same address once.
    static std::vector<CZrSockAddr> ConnectOrder(const std::vector<CZrSockAddr>& addresses);
    static std::vector<CZrSockAddr> ConnectOrder(const addrinfo* list);

    struct Job;

private:
    void Drop();

    std::shared_ptr<Job> job;
    addrinfo* answer = nullptr;  // a numeric address, answered at once
};

#endif
