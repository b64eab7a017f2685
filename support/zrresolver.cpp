/*
 * Resolves host names on detached threads while the caller polls for the outcome. Start answers
 * address texts itself; for a name it queues a Job shared by the caller and a serving thread,
 * whose write to the job's eventfd signals that Finish can collect the list. One lock guards the
 * queue, the thread count and each job's outcome fields. Cancel only lets go of the job, which
 * lives on until its thread is done with it. ConnectOrder stands apart and arranges addresses for
 * connecting.
 */
#include "support/zrresolver.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "ZrRtsp.h"
#include "support/zrthreadpool.h"

const uint32_t CZrResolver::kLimitMs;
const int CZrResolver::kMaxThreads;
const int32_t CZrResolver::kPending;

struct CZrResolver::Job {
    std::string host;
    std::string service;
    std::chrono::steady_clock::time_point deadline;
    int event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Under the resolvers' lock:
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    addrinfo* result = nullptr;

    // Runs when the last holder lets go, which may be the serving thread after a cancel, so a list
    // that Finish did not take is freed here.
    ~Job() {
        if (result != nullptr) freeaddrinfo(result);
        if (event >= 0) close(event);
    }
};

namespace {

// The queue and the threads that serve it. Never destroyed: a thread may still be inside
// getaddrinfo while the process exits.
struct Resolvers {
    std::mutex lock;
    std::deque<std::shared_ptr<CZrResolver::Job>> queue;
    int threads = 0;

    void Serve() {
        std::unique_lock<std::mutex> guard(lock);
        while (!queue.empty()) {
            std::shared_ptr<CZrResolver::Job> job = queue.front();
            queue.pop_front();
            if (job->abandoned) continue;
            // The lookup runs unlocked, or it would stall the other threads and callers; the local
            // shared_ptr keeps the job alive meanwhile.
            guard.unlock();
            addrinfo hints = {};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
            addrinfo* result = nullptr;
            int rc = getaddrinfo(job->host.c_str(), job->service.c_str(), &hints, &result);
            guard.lock();
            job->rc = rc;
            job->result = result;
            job->done = true;
            uint64_t one = 1;
            ssize_t n = write(job->event, &one, sizeof(one));
            (void)n;
        }
        // Still under the lock that saw the queue empty, so Queue cannot count on a thread that is
        // about to end.
        --threads;
    }

    int32_t Queue(const std::shared_ptr<CZrResolver::Job>& job) {
        std::lock_guard<std::mutex> guard(lock);
        queue.push_back(job);
        // At the limit no thread is added: each one loops until the queue is empty, so one of them
        // takes this job.
        if (threads >= CZrResolver::kMaxThreads) return 0;
        try {
            std::thread([this] { Serve(); }).detach();
        } catch (...) {
            // The lock has been held since the push, so the last entry is still this job.
            queue.pop_back();
            return ZR_ERROR;
        }
        ++threads;
        return 0;
    }
};

Resolvers& Shared() {
    static Resolvers* resolvers = new Resolvers();
    return *resolvers;
}

}  // namespace

CZrResolver::~CZrResolver() {
    Cancel();
}

int32_t CZrResolver::Start(const char* host, uint16_t port, uint32_t limitMs) {
    Cancel();
    if (host == nullptr || *host == 0) return ZR_EINVAL;
    char service[8];
    snprintf(service, sizeof(service), "%u", unsigned(port));
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_NUMERICHOST;
    // AI_NUMERICHOST rules out a name lookup, so this call does not wait on DNS; it fails for a
    // name, which then goes to a thread.
    if (getaddrinfo(host, service, &hints, &answer) == 0) return 0;
    answer = nullptr;

    std::shared_ptr<Job> next = std::make_shared<Job>();
    if (next->event < 0) return ZR_ERROR;
    next->host = host;
    next->service = service;
    // Counted from here, so time spent in the queue uses up the limit too.
    next->deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    if (Shared().Queue(next) != 0) return ZR_ERROR;
    job = next;
    return 0;
}

int32_t CZrResolver::Finish(addrinfo** list) {
    if (answer != nullptr) {
        *list = answer;
        answer = nullptr;
        return 0;
    }
    if (job == nullptr) return ZR_ERROR;
    bool done = false;
    int rc = 0;
    {
        std::lock_guard<std::mutex> guard(Shared().lock);
        if (job->done) {
            done = true;
            rc = job->rc;
            *list = job->result;
            // Ownership passes to the caller; left set, the list would be freed again by the job's
            // destructor.
            job->result = nullptr;
        }
    }
    if (done) {
        Drop();
        if (rc == 0 && *list != nullptr) return 0;
        if (*list != nullptr) freeaddrinfo(*list);
        *list = nullptr;
        return ZR_ERROR;
    }
    // Checked only after done, so an answer that is in is delivered even past its deadline.
    if (std::chrono::steady_clock::now() < job->deadline) return kPending;
    Cancel();
    return ZR_ETIMEOUT;
}

int CZrResolver::GetHandle() const {
    return job != nullptr ? job->event : -1;
}

uint32_t CZrResolver::Remaining() const {
    if (job == nullptr) return 0;
    auto left = job->deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    // Rounded up so that a wait of this length does not end early: 0.4 ms left gives 1.
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
}

void CZrResolver::Cancel() {
    if (answer != nullptr) freeaddrinfo(answer);
    answer = nullptr;
    if (job == nullptr) return;
    {
        std::lock_guard<std::mutex> guard(Shared().lock);
        // A job still queued is skipped by Serve; one already in getaddrinfo runs to its end.
        job->abandoned = true;
    }
    Drop();
}

// The event handle closes with the job, and may be watched by the worker's pool.
void CZrResolver::Drop() {
    CZrThreadPool::Unwatch(job->event);
    job.reset();
}

std::vector<CZrSockAddr> CZrResolver::ConnectOrder(const std::vector<CZrSockAddr>& addresses) {
    std::vector<CZrSockAddr> v6, v4, out;
    for (const CZrSockAddr& a : addresses) {
        std::vector<CZrSockAddr>& family = a.IsV6() ? v6 : v4;
        if (a.IsEmpty() || std::find(family.begin(), family.end(), a) != family.end()) continue;
        family.push_back(a);
    }
    // Takes one of each family per turn: v4 A, v6 B, v6 C, v4 A comes out as B, A, C.
    for (size_t i = 0; i < v6.size() || i < v4.size(); ++i) {
        if (i < v6.size()) out.push_back(v6[i]);
        if (i < v4.size()) out.push_back(v4[i]);
    }
    return out;
}

std::vector<CZrSockAddr> CZrResolver::ConnectOrder(const addrinfo* list) {
    std::vector<CZrSockAddr> addresses;
    for (const addrinfo* a = list; a != nullptr; a = a->ai_next) {
        CZrSockAddr address;
        if (address.FromSockaddr(a->ai_addr, a->ai_addrlen)) addresses.push_back(address);
    }
    return ConnectOrder(addresses);
}
