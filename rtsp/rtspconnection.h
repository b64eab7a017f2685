// CRTSPConnection: the byte stream a session speaks RTSP over, as the session sees it: connect,
// read, write, the handles and readiness it waits for, what it holds queued itself, close. The
// session owns one (CRTSPClient::connection()) and does its framing (replies, requests, '$'
// frames) above it; which one is chosen by the URL's scheme when a connection starts.
//
// Implementations, each a layer over the session's one TCP socket (CRTSPClient::control):
// - CRTSPTcpConnection (here): the connection is the socket.
// - CRTSPTunnel (rtsptunnel.h): RTSP in HTTP; the socket carries the GET and every reply, a
//   second socket of its own the POST whose body carries the requests, base64-encoded.
// - CRTSPTlsConnection (rtsptls.h): RTSP over TLS (rtsps) on the socket, with a handshake
//   step (PHASE_TLS_HANDSHAKE) after FinishConnect, before the first request. Its Watches ask
//   for what the handshake wants, and QueuedBytes counts the records held for the socket, so
//   that the send cap and the closing drain need nothing more of the session.
#ifndef RTSP_CONNECTION_H
#define RTSP_CONNECTION_H

#include <poll.h>

#include <cstdint>

#include "support/zrsocket.h"

class CRTSPConnection {
public:
    // One handle the connection waits on and the poll(2) events it waits for; fd -1: none.
    struct Watch {
        int fd = -1;
        short events = 0;
    };
    // The most handles a connection waits on at once (the tunnel's two sockets).
    static const int kMaxWatches = 2;

    virtual ~CRTSPConnection() = default;

    // Starts connecting to host and port without waiting (every socket of the connection):
    // 0, or negative. FinishConnect moves it on: 0 once all are connected, CZrSocketTCP::kPending
    // while any goes on, negative when one failed.
    virtual int32_t StartConnect(const char* host, uint16_t port) = 0;
    virtual int32_t FinishConnect() = 0;
    virtual bool IsConnecting() const = 0;
    // While connecting: some socket still waits for its addresses (the resolver's answer).
    virtual bool IsResolving() const = 0;
    // Milliseconds before the connect in progress reaches its limit (0 when none).
    virtual uint32_t ConnectRemaining() const = 0;
    // Once connected, the steps of the connection's own before the first request (TLS): 0 when
    // done or none, CZrSocketTCP::kPending while they go on, negative when they failed.
    virtual int32_t Handshake() { return 0; }

    // Bytes read into buffer (at most room); 0 when nothing is waiting; negative on an error or
    // when the peer closed.
    virtual int32_t Read(void* buffer, uint32_t room) = 0;
    // Bytes of data the connection took now; 0 when it takes none; negative on an error.
    virtual int32_t Write(const void* data, uint32_t n) = 0;
    // The handle whose readiness moves Read and Write on, and the poll(2) events it waits for:
    // readable, and writable while the session has bytes for it.
    virtual int ReadyHandle() const = 0;
    virtual short Interest(bool sending) const = 0;
    // Every handle the connection waits on now: while it connects, each socket's connect step
    // (readable for the resolver's answer, writable for the connect); once connected, the
    // ReadyHandle with its Interest, and any handle that writes what the connection holds.
    virtual void Watches(Watch (&out)[kMaxWatches], bool sending) const = 0;

    // A message the session has just queued, the end of pending from `from` on: a connection
    // that carries messages in a framing of its own (the tunnel: base64 in the POST body) takes
    // it over whole; plain TCP leaves it where it is, for Write.
    virtual void Queue(CZrString& pending, uint32_t from) {
        (void)pending;
        (void)from;
    }
    // Bytes the connection holds itself, waiting to be written (the session's pending bytes
    // apart): they count against the session's send cap.
    virtual uint32_t QueuedBytes() const { return 0; }
    // Writes what the connection holds itself, as far as it takes it now: 0, or negative when
    // that failed.
    virtual int32_t Flush() { return 0; }
    // Read has bytes for the session that no readiness of a handle will tell of (TLS: records
    // already taken from the socket when the last Read's room was full): read again now.
    virtual bool HasBuffered() const { return false; }

    // The closing drain: pending (the session's bytes, written through Write) and what the
    // connection holds are written as far as the sockets take them now, the rest by the worker
    // within limitMs (CZrSocketTCP::CloseAfterSend); the connection is closed.
    virtual void CloseAfterSend(CZrString& pending, uint32_t limitMs) = 0;
    virtual void Close() = 0;
};

// Plain TCP: the connection is the socket. The session's pending bytes are the socket's own
// send buffer (CRTSPClient::sendBuffer), so that the closing drain takes them as they are.
class CRTSPTcpConnection : public CZrSocketTCP, public CRTSPConnection {
public:
    int32_t StartConnect(const char* host, uint16_t port) override {
        return CZrSocketTCP::StartConnect(host, port);
    }
    int32_t FinishConnect() override { return CZrSocketTCP::FinishConnect(); }
    bool IsConnecting() const override { return CZrSocketTCP::IsConnecting(); }
    bool IsResolving() const override { return Resolving(*this); }
    uint32_t ConnectRemaining() const override { return CZrSocketTCP::ConnectRemaining(); }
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
    void Watches(Watch (&out)[kMaxWatches], bool sending) const override {
        out[0] = WatchOf(*this, Interest(sending));
    }
    void CloseAfterSend(CZrString& pending, uint32_t limitMs) override;
    void Close() override { CZrSocketTCP::Close(); }
    using CZrSocketTCP::OnRecv;
    using CZrSocketTCP::OnSend;

    // What one socket of a connection waits on: its connect step while it connects, else
    // events once connected (none: not watched); nothing when it is closed.
    static Watch WatchOf(const CZrSocketTCP& socket, short events);
    // The socket is connecting and still waits for its addresses.
    static bool Resolving(const CZrSocketTCP& socket) { return socket.IsResolving(); }
};

#endif
