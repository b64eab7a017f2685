// TCP connection with a send buffer and a receive buffer.
//
// Readiness comes from poll(2), not select(2), so that a worker serving a thousand streams is not
// bounded by FD_SETSIZE. A ZrPollSet says whether one handle was reported ready by the last wait;
// the I/O operations act only on a handle that is in their set, and a null set means "try now".
#ifndef ZR_SOCKET_H
#define ZR_SOCKET_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "ZrRtsp.h"
#include "zraddress.h"
#include "zrreactor.h"
#include "zrresolver.h"
#include "zrstring.h"

struct addrinfo;

struct ZrPollSet {
    int handle = -1;
    bool ready = false;
    bool Has(int h) const { return h >= 0 && h == handle && ready; }
};

class CZrSocket : public CZrObject {
public:
    // Makes a handle blocking (true) or non-blocking (false). 0 or -1.
    static int32_t EnableBlock(int handle, bool block);
    static void CloseHandle(int& handle);  // closes and sets -1
};

class CZrSocketTCP : public CZrSocket {
public:
    // Limit on resolving and connecting: one dead host must not hold its session long.
    static const int32_t kConnectTimeoutMs = 5000;
    // Result of FinishConnect while the connect goes on.
    static const int32_t kPending = 1;

    CZrSocketTCP();
    ~CZrSocketTCP() override;

    // A connect attempt that has not connected after this long is joined by one to the next
    // address (RFC 8305 section 5).
    static const int32_t kAttemptDelayMs = 250;

    // Starts resolving host (name, IPv4 or IPv6 text, brackets and a zone allowed) and
    // connecting to port without waiting; FinishConnect moves it on. The whole connect has
    // kConnectTimeoutMs. 0, or -4.
    int32_t StartConnect(const char* host, uint16_t port);
    // Moves the connect on without waiting: 0 once connected (the handle stays non-blocking),
    // kPending while it goes on, -1 (no such name, refused, unreachable), -2 (time limit).
    // The addresses are raced (RFC 8305): IPv6 first, the families in turn, a new attempt
    // every kAttemptDelayMs while none has connected and at once when one fails; the first
    // to connect wins and the others are closed.
    int32_t FinishConnect();
    bool IsConnecting() const { return connecting; }
    // Connecting, and the resolver's answer is not in yet.
    bool IsResolving() const { return connecting && !resolved; }
    // While connecting: the handle whose readiness moves the connect on (the resolver's event,
    // then the set of the attempts under way, both readable: writable stays false), or -1.
    int GetConnectHandle(bool& writable) const;
    // Milliseconds before the connect in progress has something to do: its limit, or the
    // start of the next attempt (0 when none).
    uint32_t ConnectRemaining() const;
    // Connects within kConnectTimeoutMs, waiting for it: for callers that may wait, never the
    // worker. 0 when connected, -1 (refused, unreachable), -2 (time limit), -4.
    int32_t Open(const char* host, uint16_t port);
    void Close();
    bool IsSending() const { return sendBuffer.length != 0 && sendBuffer.data != nullptr; }
    // Writes pending send-buffer bytes without waiting and drops what was written.
    virtual int32_t OnSend(const ZrPollSet* set);
    // Writes up to n bytes now: bytes written, 0 when none or the handle is not in the set,
    // negative on error.
    int32_t OnSend(const ZrPollSet* set, const void* data, uint32_t n);
    // Reads up to room bytes now: bytes read, 0 when nothing is waiting or the handle is not in
    // the set, negative on error or when the peer closed.
    int32_t OnRecv(const ZrPollSet* set, void* buffer, uint32_t room);
    // Reads into the room after the receive buffer's data (64 KiB reserved on first use when the
    // caller reserved nothing): bytes read, 0 when none, negative on error or peer close.
    virtual int32_t OnRecv(const ZrPollSet* set);
    // Writes what the connection takes of the send buffer now, then closes it; what it could not
    // take is written by later ServeClosing calls within limitMs, then the handle is closed.
    void CloseAfterSend(uint32_t limitMs);
    // Moves the connections that CloseAfterSend left on: true while some are still writing, with
    // dueMs (when given) the time before the first of them reaches its limit. Any thread; cheap
    // when there are none. Inside a pool callback it watches what wakes it: an addition, and
    // each connection turning writable.
    static bool ServeClosing(uint32_t* dueMs = nullptr);
    // Some connection that CloseAfterSend left is still writing. Any thread.
    static bool HasClosing();
    // Closes every connection that is still writing, dropping its bytes.
    static void DropClosing();
    // Asks the kernel for bytes of receive buffer on the connected handle (room for what
    // arrives between two reads). 0, or -1.
    int32_t SetReceiveBuffer(uint32_t bytes);
    CZrString& GetSendBuf() { return sendBuffer; }
    CZrString& GetRecvBuf() { return recvBuffer; }
    int GetHandle() const { return handle; }
    // Address and port of the connected peer, either family (an IPv4-mapped IPv6 peer reads as
    // IPv4); empty when closed or not connected.
    CZrSockAddr GetPeerAddress() const;
    // IPv4 address of the connected peer in network byte order, 0 when not IPv4 or closed.
    uint32_t GetPeerAddrV4() const;

    int handle = -1;
    CZrString sendBuffer;
    CZrString recvBuffer;

private:
    int32_t Race();
    // 1 connected at once, 0 under way, -1 failed at once.
    int32_t StartAttempt(const CZrSockAddr& address);
    void Win(int fd);
    void DropAttempt(size_t i);
    void EndConnect();

    bool connecting = false;
    bool resolved = false;
    CZrResolver resolver;
    // The race: every address in the order tried, the next one's index, the sockets still
    // connecting (watched together through attemptSet) and when the next attempt is due.
    std::vector<CZrSockAddr> candidates;
    size_t nextCandidate = 0;
    std::vector<int> attempts;
    CZrWaitSet attemptSet;
    std::chrono::steady_clock::time_point nextAttemptAt;
    std::chrono::steady_clock::time_point connectDeadline;
};

#endif
