// The HTTP tunnel's connection: both sockets' connect, the heads, the base64 POST body, and the
// closing drain of both sockets. The session's side of it (the GET's state, the POST head queued
// after the GET's 200) is at the end.
#include "rtsp/rtsptunnel.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "rtsp/rtspclient.h"
#include "support/zrrandom.h"

int32_t CRTSPTunnel::StartConnect(const char* host, uint16_t port) {
    int32_t r = get.StartConnect(host, port);
    if (r != 0) return r;
    MakeCookie();
    post.sendBuffer.Empty(false);
    return post.StartConnect(host, port);
}

int32_t CRTSPTunnel::FinishConnect() {
    int32_t r = get.FinishConnect();
    if (r < 0) return r;
    int32_t p = post.FinishConnect();
    if (p < 0) return p;
    return p == CZrSocketTCP::kPending ? p : r;
}

// The sooner of the two sockets still connecting: each races its addresses on its own clock.
uint32_t CRTSPTunnel::ConnectRemaining() const {
    if (!get.IsConnecting()) return post.ConnectRemaining();
    if (!post.IsConnecting()) return get.ConnectRemaining();
    return std::min(get.ConnectRemaining(), post.ConnectRemaining());
}

void CRTSPTunnel::Watches(Watch (&out)[kMaxWatches], bool sending) const {
    const bool connecting = IsConnecting();
    out[0] = CRTSPTcpConnection::WatchOf(get, connecting ? 0 : get.Interest(sending));
    out[1] = CRTSPTcpConnection::WatchOf(post, !connecting && post.IsSending() ? POLLOUT : 0);
}

void CRTSPTunnel::Queue(CZrString& pending, uint32_t from) {
    if (from >= pending.length) return;
    CZrString::BASE64Encode(post.sendBuffer, pending.data + from, pending.length - from);
    pending.length = from;
    pending.data[from] = 0;
}

int32_t CRTSPTunnel::Flush() {
    if (!post.IsSending()) return 0;
    const int32_t r = post.OnSend(nullptr);
    return r < 0 ? r : 0;
}

// The TEARDOWN went, base64-encoded, to the POST socket: both drain.
void CRTSPTunnel::CloseAfterSend(CZrString& pending, uint32_t limitMs) {
    get.CloseAfterSend(pending, limitMs);
    post.CloseAfterSend(limitMs);
}

void CRTSPTunnel::Close() {
    get.Close();
    post.Close();
}

void CRTSPTunnel::MakeCookie() {
    uint8_t bytes[16];
    ZrRandomBytes(bytes, sizeof(bytes));
    for (size_t i = 0; i < sizeof(bytes); ++i)
        std::snprintf(cookie + 2 * i, 3, "%02x", unsigned(bytes[i]));
}

// The lines both heads share, in their order; kind is the line that tells GET from POST
// ("Accept" or "Content-Type"), and the Authorization follows the cache lines.
void CRTSPTunnel::AppendHead(CZrString& out, const char* method, const char* kind,
                             const char* path, const char* host,
                             const CZrString& authorization) const {
    out.Append("%s %s HTTP/1.1\r\n", method, path);
    out += "CSeq: 1\r\n";
    out.Append("Host: %s\r\n", host);
    out.Append("x-sessioncookie: %s\r\n", cookie);
    out.Append("%s: application/x-rtsp-tunnelled\r\n", kind);
    out += "Pragma: no-cache\r\n";
    out += "Cache-Control: no-cache\r\n";
    out += authorization.c_str();
}

void CRTSPTunnel::BuildGetHead(CZrString& out, const char* path, const char* host,
                               const CZrString& authorization) const {
    AppendHead(out, "GET", "Accept", path, host, authorization);
    out += "\r\n";
}

void CRTSPTunnel::QueuePostHead(const char* path, const char* host,
                                const CZrString& authorization) {
    CZrString& out = post.sendBuffer;
    out.Empty(false);
    // A server that asked the GET for credentials may check the POST too; it never answers it.
    AppendHead(out, "POST", "Content-Type", path, host, authorization);
    out += "Content-Length: 32767\r\n";
    out += "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
}

// ---------------------------------------------------------------------------------------------
// The session's steps of the tunnel.

namespace {

// The heads' Host: the URL's host as written, and for an IPv6 literal "[addr]:port" (the zone,
// which means nothing to the server, left out).
std::string TunnelHost(const CZrUrl& url) {
    std::string host = url.GetHostText();
    if (!host.empty() && host[0] == '[') host += ":" + std::to_string(url.GetPort());
    return host;
}

}  // namespace

int32_t CRTSPClient::SendTunnelGet() {
    control.sendBuffer.Empty(false);
    state = RTSP_TUNNEL_GET;
    CZrString authorization(0, 5);
    AppendAuthorization(authorization, "GET", url.GetPath());  // once the GET was answered 401
    tunnel.BuildGetHead(control.sendBuffer, url.GetPath(), TunnelHost(url).c_str(), authorization);
    return 0;
}

// The GET was answered 200: the POST head goes out, and DESCRIBE once it is written whole
// (PollConnection). Only a session whose connection is the tunnel has a POST socket.
int32_t CRTSPClient::SendTunnelPost() {
    if (&connection() != &tunnel) return -1;
    state = RTSP_TUNNEL_POST;
    CZrString authorization(0, 5);
    AppendAuthorization(authorization, "POST", url.GetPath());
    tunnel.QueuePostHead(url.GetPath(), TunnelHost(url).c_str(), authorization);
    return 0;
}
