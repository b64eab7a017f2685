// CRTSPConnection: the byte stream a session speaks RTSP over, as the session sees it: read,
// write, the readiness it waits for, close. The session owns one (CRTSPClient::control) and
// does its framing (replies, requests, '$' frames) above it. Plain TCP implements it here; the
// HTTP tunnel (today still two CZrSocketTCP, rtsptunnel.cpp) and TLS are to implement it too,
// a TLS handshake as a phase of its own before the first request.
#ifndef RTSP_CONNECTION_H
#define RTSP_CONNECTION_H

#include <poll.h>

#include <cstdint>

#include "support/zrsocket.h"

class CRTSPConnection {
public:
    virtual ~CRTSPConnection() = default;
    // Bytes read into buffer (at most room); 0 when nothing is waiting; negative on an error or
    // when the peer closed.
    virtual int32_t Read(void* buffer, uint32_t room) = 0;
    // Bytes of data the connection took now; 0 when it takes none; negative on an error.
    virtual int32_t Write(const void* data, uint32_t n) = 0;
    // The handle whose readiness moves the connection on, and the poll(2) events it waits for:
    // readable, and writable while the session has bytes for it.
    virtual int ReadyHandle() const = 0;
    virtual short Interest(bool sending) const = 0;
    virtual void Close() = 0;
};

// Plain TCP: the connection is the socket.
class CRTSPTcpConnection : public CZrSocketTCP, public CRTSPConnection {
public:
    int32_t Read(void* buffer, uint32_t room) override {
        return CZrSocketTCP::OnRecv(nullptr, buffer, room);
    }
    int32_t Write(const void* data, uint32_t n) override {
        return CZrSocketTCP::OnSend(nullptr, data, n);
    }
    int ReadyHandle() const override { return handle; }
    short Interest(bool sending) const override {
        return short(POLLIN | (sending ? POLLOUT : 0));
    }
    void Close() override { CZrSocketTCP::Close(); }
    using CZrSocketTCP::OnRecv;
    using CZrSocketTCP::OnSend;
};

#endif
