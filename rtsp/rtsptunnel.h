// CRTSPTunnel: RTSP tunnelled through HTTP (rtsph), as one connection of the session.
//
// A GET whose reply body carries everything the server sends, on the session's own socket, and
// a POST on a second socket whose body carries the requests, base64-encoded. The server pairs the
// two by the x-sessioncookie value. The session moves the steps on: the GET head goes out (and
// again with the credential after a 401), the GET answered, the POST head queued and written,
// then DESCRIBE; the tunnel holds the sockets, the cookie and the heads' bytes, and base64-wraps
// each message the session queues.
#ifndef RTSP_TUNNEL_H
#define RTSP_TUNNEL_H

#include <cstdint>

#include "rtsp/rtspconnection.h"
#include "support/zrsocket.h"
#include "support/zrstring.h"

class CRTSPTunnel : public CRTSPConnection {
public:
    // get: the session's socket, which carries the GET and every reply.
    explicit CRTSPTunnel(CRTSPTcpConnection& get) : get(get) {}

    // Both sockets, and a new cookie for the pair.
    int32_t StartConnect(const char* host, uint16_t port) override;
    int32_t FinishConnect() override;
    bool IsConnecting() const override { return get.IsConnecting() || post.IsConnecting(); }
    bool IsResolving() const override {
        return CRTSPTcpConnection::Resolving(get) || CRTSPTcpConnection::Resolving(post);
    }
    uint32_t ConnectRemaining() const override;

    // Replies and server requests arrive on the GET socket; what the session writes itself (the
    // GET head) goes out on it too.
    int32_t Read(void* buffer, uint32_t room) override { return get.Read(buffer, room); }
    int32_t Write(const void* data, uint32_t n) override { return get.Write(data, n); }
    int ReadyHandle() const override { return get.ReadyHandle(); }
    short Interest(bool sending) const override { return get.Interest(sending); }
    // While connecting, the connect steps alone; then the GET socket as the session's, and the
    // POST socket writable while it holds bytes.
    void Watches(Watch (&out)[kMaxWatches], bool sending) const override;

    // Each message is encoded whole and queued behind what the POST socket has not written yet:
    // the server reads the POST body as a stream of base64 messages, none of them cut.
    void Queue(CZrString& pending, uint32_t from) override;
    uint32_t QueuedBytes() const override { return post.sendBuffer.length; }
    int32_t Flush() override;
    void CloseAfterSend(CZrString& pending, uint32_t limitMs) override;
    void Close() override;

    // The heads. authorization: the "Authorization: ...\r\n" line once the GET was answered
    // 401, else empty. The GET head is appended to out (the session's pending bytes); the POST
    // head replaces whatever the POST socket holds.
    void BuildGetHead(CZrString& out, const char* path, const char* host,
                      const CZrString& authorization) const;
    void QueuePostHead(const char* path, const char* host, const CZrString& authorization);
    // A new random x-sessioncookie: made anew for each connect, so that it tells nothing about
    // the client and cannot be guessed.
    void MakeCookie();
    const char* Cookie() const { return cookie; }

    CRTSPTcpConnection& get;
    CZrSocketTCP post;

private:
    void AppendHead(CZrString& out, const char* method, const char* kind, const char* path,
                    const char* host, const CZrString& authorization) const;
    char cookie[33] = {};
};

#endif
