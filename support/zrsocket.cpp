/*
 * Runs TCP connections without blocking the thread, apart from Open, which waits. StartConnect
 * begins a lookup or takes an address text, and repeated FinishConnect calls collect the addresses
 * and step Race, which staggers connects to them until one wins and becomes handle. OnSend and
 * OnRecv then move bytes between the socket and the buffers, reporting 0 for "nothing now" and a
 * negative value for a lost connection. CloseAfterSend can hand an unfinished connection to a
 * process-wide list, guarded by its own lock, which ServeClosing must be called on repeatedly
 * until it is empty.
 */
#include "support/zrsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "support/zrprintf.h"
#include "support/zrthreadpool.h"

const int32_t CZrSocketTCP::kConnectTimeoutMs;
const int32_t CZrSocketTCP::kAttemptDelayMs;

int32_t CZrSocket::EnableBlock(int handle, bool block) {
    if (handle < 0) return -1;
    // The current flags are read first so that only O_NONBLOCK changes.
    int flags = fcntl(handle, F_GETFL, 0);
    if (flags < 0) return -1;
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(handle, F_SETFL, flags) == 0 ? 0 : -1;
}

void CZrSocket::CloseHandle(int& handle) {
    // Before the close, because the kernel may give the same number to a new descriptor at once,
    // and a leftover watch would then apply to that one.
    CZrThreadPool::Unwatch(handle);
    if (handle >= 0) close(handle);
    handle = -1;
}

namespace {

using Clock = std::chrono::steady_clock;

// Connections that CloseAfterSend left with bytes to write. Never destroyed: a pool thread may
// serve it while the process exits.
struct Closing {
    struct Entry {
        int handle;
        std::string rest;
        Clock::time_point deadline;
    };
    std::mutex lock;
    std::vector<Entry> entries;
    // Mirrors entries.size(), updated under the lock, so that HasClosing and an idle ServeClosing
    // need not take it.
    std::atomic<size_t> count{0};
    // Signalled on each addition, so that the object serving them is called at once. Made by
    // the first ServeClosing and kept; an addition before that is found by that first call.
    std::atomic<int> added{-1};

    int AddedEvent() {
        int event = added.load();
        if (event >= 0) return event;
        const int made = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (made < 0) return -1;
        // Two threads may both get here. The loser's exchange fails and loads the winner's handle
        // into event, so it closes its own and both return the same one.
        if (added.compare_exchange_strong(event, made)) return made;
        close(made);
        return event;
    }
};

Closing& ClosingList() {
    static Closing* closing = new Closing();
    return *closing;
}

}  // namespace

const int32_t CZrSocketTCP::kPending;

CZrSocketTCP::CZrSocketTCP() {}

CZrSocketTCP::~CZrSocketTCP() {
    Close();
}

int32_t CZrSocketTCP::StartConnect(const char* host, uint16_t port) {
    Close();
    if (host == nullptr || *host == 0 || port == 0) return ZR_EINVAL;
    // Measured on the steady clock itself: the test clock may be moved meanwhile.
    connectDeadline = Clock::now() + std::chrono::milliseconds(kConnectTimeoutMs);
    connecting = true;
    // An address text needs no lookup; this form also takes a URL's brackets and a zone
    // ("fe80::1%eth0", "fe80::1%25eth0"), which getaddrinfo does not.
    CZrSockAddr literal;
    // No socket is opened yet even for an address text; the first FinishConnect starts the
    // attempt.
    if (literal.Parse(host, port)) {
        candidates.push_back(literal);
        resolved = true;
        return 0;
    }
    if (resolver.Start(host, port, uint32_t(kConnectTimeoutMs)) != 0) {
        ZrPrintf("CZrSocketTCP::StartConnect: cannot resolve %s.\n", host);
        connecting = false;
        return ZR_ERROR;
    }
    return 0;
}

int32_t CZrSocketTCP::FinishConnect() {
    // Once the connect is over this reports its outcome again, so a repeated call does no harm to
    // an open connection.
    if (!connecting) return handle >= 0 ? ZR_OK : ZR_ERROR;
    if (!resolved) {
        addrinfo* list = nullptr;
        int32_t r = resolver.Finish(&list);
        if (r == CZrResolver::kPending) {
            // The lookup and the attempts share one deadline: a lookup that takes 4 s leaves about
            // 1 s for connecting.
            if (Clock::now() < connectDeadline) return kPending;
            r = ZR_ETIMEOUT;
        }
        if (r != 0) {
            ZrPrintf("CZrSocketTCP::FinishConnect: cannot resolve the host (%s).\n",
                     r == ZR_ETIMEOUT ? "time limit" : "no address");
            EndConnect();
            return r == ZR_ETIMEOUT ? ZR_ETIMEOUT : ZR_ERROR;
        }
        // The order is copied out of the list, which can then be freed. If no usable address
        // remains, Race finds nothing to start and returns ZR_ERROR.
        candidates = CZrResolver::ConnectOrder(list);
        freeaddrinfo(list);
        resolver.Cancel();
        resolved = true;
    }
    return Race();
}

// One step of the race: the attempts that finished are looked at (the first connected one
// wins; a failed one makes room for the next address at once), then the next attempt starts
// when its time has come or none is under way.
int32_t CZrSocketTCP::Race() {
    const Clock::time_point now = Clock::now();
    for (size_t i = 0; i < attempts.size();) {
        pollfd p = {attempts[i], POLLOUT, 0};
        // A zero timeout only asks. A socket is reported once its connect has ended, well or
        // badly, and SO_ERROR below tells which.
        if (poll(&p, 1, 0) <= 0) {
            ++i;
            continue;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(attempts[i], SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            Win(attempts[i]);
            return ZR_OK;
        }
        // The next attempt moves into index i, so i is not advanced. Setting nextAttemptAt to now
        // lets the loop below start another address in this same step.
        DropAttempt(i);
        nextAttemptAt = now;
    }
    // Tested after the attempts, so a connection that completed just before the limit still wins.
    if (now >= connectDeadline) {
        Close();
        return ZR_ETIMEOUT;
    }
    // With three silent addresses the attempts start at about 0, 250 and 500 ms. If the first
    // fails at 40 ms, the second starts at the step that sees it. The index only grows, so each
    // address is tried once.
    while (nextCandidate < candidates.size() && (attempts.empty() || now >= nextAttemptAt)) {
        const int32_t r = StartAttempt(candidates[nextCandidate++]);
        if (r > 0) return ZR_OK;
        // An address that fails at once (no route to its family) hands on to the next one.
        nextAttemptAt = r == 0 ? now + std::chrono::milliseconds(kAttemptDelayMs) : now;
    }
    if (attempts.empty()) {
        Close();
        return ZR_ERROR;
    }
    return kPending;
}

int32_t CZrSocketTCP::StartAttempt(const CZrSockAddr& address) {
    sockaddr_storage target = {};
    const size_t length = address.ToSockaddr(&target, sizeof(target));
    if (length == 0) return -1;
    int h = socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (h < 0) return -1;
    int one = 1;
    setsockopt(h, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(h, reinterpret_cast<const sockaddr*>(&target), socklen_t(length)) == 0) {
        Win(h);
        return 1;
    }
    // On a non-blocking socket EINPROGRESS is the normal start of a connect. One that cannot be
    // put in the set is given up as well, as nothing would wake the caller for it.
    if (errno != EINPROGRESS || !attemptSet.Add(h, POLLOUT)) {
        close(h);
        return -1;
    }
    attempts.push_back(h);
    return 0;
}

// fd has connected: it becomes the connection, and every other attempt is closed.
void CZrSocketTCP::Win(int fd) {
    // Taken out of attempts first, because EndConnect closes whatever is still listed there. fd is
    // passed by value, since erasing would change an element referred to.
    attempts.erase(std::remove(attempts.begin(), attempts.end(), fd), attempts.end());
    attemptSet.Remove(fd);
    handle = fd;
    EndConnect();
}

void CZrSocketTCP::DropAttempt(size_t i) {
    attemptSet.Remove(attempts[i]);
    close(attempts[i]);
    attempts.erase(attempts.begin() + std::ptrdiff_t(i));
}

// The connect is over, connected or not: its addresses and the attempts that lost go.
void CZrSocketTCP::EndConnect() {
    connecting = false;
    resolved = false;
    resolver.Cancel();
    while (!attempts.empty())
        DropAttempt(attempts.size() - 1);
    // The set's own handle may be watched by the pool, so the watch goes before the handle closes.
    // The connection in handle is left alone, which lets Win use this too.
    int set = attemptSet.GetHandle();
    if (set >= 0) CZrThreadPool::Unwatch(set);
    attemptSet.Close();
    candidates.clear();
    nextCandidate = 0;
}

int CZrSocketTCP::GetConnectHandle(bool& writable) const {
    writable = false;
    if (!connecting) return -1;
    return resolved ? attemptSet.GetHandle() : resolver.GetHandle();
}

uint32_t CZrSocketTCP::ConnectRemaining() const {
    if (!connecting) return 0;
    Clock::time_point until = connectDeadline;
    // The stagger matters only while an attempt is under way and another address is left;
    // otherwise the overall limit is the next event.
    if (resolved && !attempts.empty() && nextCandidate < candidates.size())
        until = std::min(until, nextAttemptAt);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The cast cuts fractions off and the 1 makes up for it: 249.3 ms gives 250. Less than a whole
    // millisecond left gives 0.
    return left.count() > 0 ? uint32_t(left.count()) + 1 : 0;
}

int32_t CZrSocketTCP::Open(const char* host, uint16_t port) {
    int32_t r = StartConnect(host, port);
    while (r == 0 || r == kPending) {
        bool writable = false;
        const int h = GetConnectHandle(writable);
        // FinishConnect's success is also 0, so the loop comes round once more after connecting
        // and ends here with r still 0.
        if (!connecting) break;
        if (h >= 0) {
            pollfd p = {h, short(writable ? POLLOUT : POLLIN), 0};
            // At least 1 ms, so that the last fraction before a deadline does not turn into a busy
            // loop.
            poll(&p, 1, int(std::max<uint32_t>(ConnectRemaining(), 1)));
        }
        r = FinishConnect();
    }
    return r == kPending ? ZR_ETIMEOUT : r;
}

void CZrSocketTCP::Close() {
    EndConnect();
    CloseHandle(handle);
}

void CZrSocketTCP::CloseAfterSend(uint32_t limitMs) {
    // One try without waiting; a short reply usually leaves here and the list is not needed.
    if (handle >= 0 && IsSending()) OnSend(nullptr);
    if (handle >= 0 && IsSending() && limitMs != 0) {
        CZrThreadPool::Unwatch(handle);  // it is no longer the session's
        Closing& closing = ClosingList();
        std::lock_guard<std::mutex> guard(closing.lock);
        closing.entries.push_back(
            Closing::Entry{handle, std::string(sendBuffer.data, sendBuffer.length),
                           Clock::now() + std::chrono::milliseconds(limitMs)});
        closing.count = closing.entries.size();
        // The list now owns the descriptor; with handle at -1 the Close below cannot close it.
        // With limitMs 0 the handle stays here and the unsent bytes are dropped.
        handle = -1;
        const uint64_t one = 1;
        // Read after count is set. ServeClosing makes the event before it reads count, so either
        // the event is seen here and signalled, or that call sees the new count.
        const int added = closing.added.load();
        ssize_t n = added >= 0 ? write(added, &one, sizeof(one)) : 0;
        (void)n;  // a full counter is already a signal
    }
    sendBuffer.Empty(false);
    Close();
}

bool CZrSocketTCP::ServeClosing(uint32_t* dueMs) {
    Closing& closing = ClosingList();
    if (dueMs != nullptr) *dueMs = 0;
    // Taken before the entries are looked at: an addition after this signals again.
    const int added = closing.AddedEvent();
    uint64_t signals;
    ssize_t r = read(added, &signals, sizeof(signals));
    (void)r;
    CZrThreadPool::WakeOnReadable(added);
    if (closing.count == 0) return false;
    std::lock_guard<std::mutex> guard(closing.lock);
    const Clock::time_point now = Clock::now();
    Clock::duration due = Clock::duration::max();
    size_t kept = 0;
    for (size_t i = 0; i < closing.entries.size(); ++i) {
        Closing::Entry& e = closing.entries[i];
        ssize_t n = 0;
        // Sends until the socket is full, the bytes run out or an error comes. If 100 bytes wait
        // and 60 are taken, the remaining 40 stay at the front for the next try.
        while (!e.rest.empty() &&
               (n = send(e.handle, e.rest.data(), e.rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT)) > 0)
            e.rest.erase(0, size_t(n));
        // errno means something only after a negative result. A full socket or an interrupted call
        // is no failure, and the entry is kept.
        const bool failed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        if (e.rest.empty() || failed || now >= e.deadline) {
            CloseHandle(e.handle);
            continue;
        }
        CZrThreadPool::Watch(e.handle, POLLOUT);
        due = std::min(due, e.deadline - now);
        // Kept entries slide down over closed ones: if the first of three is closed, the others
        // move to 0 and 1 and resize cuts the last. The test avoids moving an entry onto itself.
        if (kept != i) closing.entries[kept] = std::move(e);
        ++kept;
    }
    closing.entries.resize(kept);
    closing.count = kept;
    // due holds a real time only when an entry was kept; otherwise it is still the maximum, and
    // dueMs stays 0. The 1 rounds up, so the caller does not wake before the limit.
    if (kept != 0 && dueMs != nullptr)
        *dueMs = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(due).count()) + 1;
    return kept != 0;
}

bool CZrSocketTCP::HasClosing() {
    return ClosingList().count != 0;
}

void CZrSocketTCP::DropClosing() {
    Closing& closing = ClosingList();
    // Keeps ServeClosing from working on an entry while its handle is closed here. The event stays
    // open for later additions.
    std::lock_guard<std::mutex> guard(closing.lock);
    for (const Closing::Entry& e : closing.entries)
        close(e.handle);
    closing.entries.clear();
    closing.count = 0;
}

int32_t CZrSocketTCP::OnSend(const ZrPollSet* set) {
    if (!IsSending()) return 0;
    int32_t n = OnSend(set, sendBuffer.data, sendBuffer.length);
    // Only what was written is dropped, so a partial send goes on from the right byte; after an
    // error the buffer is left as it was.
    if (n > 0) sendBuffer.Flush(uint32_t(n));
    return n;
}

int32_t CZrSocketTCP::OnSend(const ZrPollSet* set, const void* data, uint32_t n) {
    if (handle < 0) return ZR_ERROR;
    if (set != nullptr && !set->Has(handle)) return 0;
    if (data == nullptr || n == 0) return 0;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a broken connection into an error return instead of a
        // SIGPIPE, which by default ends the process.
        ssize_t w = send(handle, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w >= 0) return int32_t(w);
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : ZR_ERROR;
    }
}

int32_t CZrSocketTCP::OnRecv(const ZrPollSet* set, void* buffer, uint32_t room) {
    if (handle < 0) return ZR_ERROR;
    if (set != nullptr && !set->Has(handle)) return 0;
    // recv with no room could return 0, which below would be taken for the peer closing.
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
    // Appends after the unread data. When GetSpace is 0 nothing is read and the result is 0, so
    // the caller has to consume data before more can arrive.
    int32_t n = OnRecv(set, recvBuffer.data + recvBuffer.length, recvBuffer.GetSpace());
    if (n > 0) recvBuffer.Add(uint32_t(n));
    return n;
}

int32_t CZrSocketTCP::SetReceiveBuffer(uint32_t bytes) {
    if (handle < 0) return -1;
    // The option takes an int, and a larger value would turn negative in the conversion.
    const int size = int(std::min<uint32_t>(bytes, uint32_t(INT32_MAX)));
    return setsockopt(handle, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) == 0 ? 0 : -1;
}

CZrSockAddr CZrSocketTCP::GetPeerAddress() const {
    CZrSockAddr address;
    if (handle < 0) return address;
    sockaddr_storage peer = {};
    socklen_t length = sizeof(peer);
    if (getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return address;
    if (peer.ss_family == AF_INET6) {
        // An IPv4 peer reached through an IPv6 socket is an IPv4 peer.
        const sockaddr_in6& v6 = *reinterpret_cast<const sockaddr_in6*>(&peer);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            sockaddr_in v4 = {};
            v4.sin_family = AF_INET;
            v4.sin_port = v6.sin6_port;
            // A mapped address keeps the IPv4 address in bytes 12 to 15 of its 16, already in
            // network order like the port, so both are copied unchanged.
            memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
            address.FromSockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
            return address;
        }
    }
    address.FromSockaddr(reinterpret_cast<const sockaddr*>(&peer), length);
    return address;
}

uint32_t CZrSocketTCP::GetPeerAddrV4() const {
    // A mapped peer counts as IPv4 here too, since GetPeerAddress has already converted it.
    return GetPeerAddress().GetV4();
}
