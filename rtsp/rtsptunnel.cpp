// RTSP tunnelled through HTTP: a GET whose reply body carries everything the server sends, and a
// POST on a second connection whose body carries the requests, base64-encoded. The server pairs
// the two by the x-sessioncookie value: random, made anew for each connect, so that it tells nothing
// about the client and cannot be guessed.
#include <cstdio>

#include "rtsp/rtspclient.h"
#include "support/zrrandom.h"

void CRTSPClient::MakeTunnelCookie() {
    char (&cookie)[33] = tunnelCookie;
    uint8_t bytes[16];
    ZrRandomBytes(bytes, sizeof(bytes));
    for (size_t i = 0; i < sizeof(bytes); ++i)
        std::snprintf(cookie + 2 * i, 3, "%02x", unsigned(bytes[i]));
}

int32_t CRTSPClient::SendTunnelGet() {
    sendBuffer.Empty(false);
    state = RTSP_TUNNEL_GET;
    sendBuffer.Append("GET %s HTTP/1.1\r\n", url.GetPath());
    sendBuffer += "CSeq: 1\r\n";
    sendBuffer.Append("Host: %s\r\n", url.GetHostText());
    sendBuffer.Append("x-sessioncookie: %s\r\n", tunnelCookie);
    sendBuffer += "Accept: application/x-rtsp-tunnelled\r\n";
    sendBuffer += "Pragma: no-cache\r\n";
    sendBuffer += "Cache-Control: no-cache\r\n";
    AppendAuthorization(sendBuffer, "GET", url.GetPath());  // once the GET was answered 401
    sendBuffer += "\r\n";
    return 0;
}

int32_t CRTSPClient::SendTunnelPost() {
    if (postConnection == nullptr) return -1;
    CZrString& out = postConnection->GetSendBuf();
    out.Empty(false);
    state = RTSP_TUNNEL_POST;
    out.Append("POST %s HTTP/1.1\r\n", url.GetPath());
    out += "CSeq: 1\r\n";
    out.Append("Host: %s\r\n", url.GetHostText());
    out.Append("x-sessioncookie: %s\r\n", tunnelCookie);
    out += "Content-Type: application/x-rtsp-tunnelled\r\n";
    out += "Pragma: no-cache\r\n";
    out += "Cache-Control: no-cache\r\n";
    // A server that asked the GET for credentials may check the POST too; it never answers it.
    AppendAuthorization(out, "POST", url.GetPath());
    out += "Content-Length: 32767\r\n";
    out += "Expires: Sun, 9 Jan 1972 00:00:00 GMT\r\n\r\n";
    return 0;
}
