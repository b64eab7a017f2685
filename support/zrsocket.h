// TCP connection with a send buffer and a receive buffer.
//
// Readiness comes from poll(2), not select(2), so that a worker serving a thousand streams is not
// bounded by FD_SETSIZE. A ZrPollSet says whether one handle was reported ready by the last wait;
// the I/O operations act only on a handle that is in their set, and a null set means "try now".
#ifndef ZR_SOCKET_H
#define ZR_SOCKET_H

#include <cstdint>

#include "ZrRtsp.h"
#include "zrstring.h"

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
    // Limit on resolving and connecting in Open: one dead host must not hold the worker long.
    static const int32_t kConnectTimeoutMs = 5000;

    CZrSocketTCP();
    ~CZrSocketTCP() override;

    // Resolves host (name, IPv4 or IPv6 text), connects within kConnectTimeoutMs and leaves the
    // connection non-blocking. 0 when connected, -1 (refused, unreachable), -2 (time limit), -4.
    int32_t Open(const char* host, uint16_t port);
    void Close();
    // Blocking write of n bytes within limitMs. Returns the bytes written or a negative code.
    int32_t Send(const void* data, uint32_t n, int32_t limitMs);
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
    CZrString& GetSendBuf() { return sendBuffer; }
    CZrString& GetRecvBuf() { return recvBuffer; }
    int GetHandle() const { return handle; }
    // IPv4 address of the connected peer in network byte order, 0 when not IPv4 or closed.
    uint32_t GetPeerAddrV4() const;

    int handle = -1;
    CZrString sendBuffer;
    CZrString recvBuffer;
};

#endif
