// The session's requests: DESCRIBE, SETUP, PLAY, SET_PARAMETER (keep-alive) and TEARDOWN.
//
// Each request is written whole into the control connection's send buffer, behind anything still
// queued there (an answer to a request of the server), and the session state names it so that the
// next complete reply is taken as its answer. In the HTTP tunnel the request then moves,
// base64-encoded, to the POST connection. TEARDOWN alone is written at once.
#include <arpa/inet.h>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"

namespace {

// Request line, CSeq and, when withSession is set and an identifier is known, Session.
void BeginRequest(CRTSPClient& c, const char* method, const char* requestUrl, bool withSession) {
    CZrString& out = c.sendBuffer;
    out.Append("%s %s RTSP/1.0\r\n", method, requestUrl);
    out.Append("CSeq: %u\r\n", unsigned(c.cseq));
    c.cseq = uint16_t(c.cseq + 1);
    if (withSession && c.sessionId != nullptr) out.Append("Session: %s\r\n", c.sessionId);
}

// Authorization when the credential is known, then User-Agent and the blank line.
void EndRequest(CRTSPClient& c, const char* method, const char* requestUrl) {
    CZrString credential(0, 5);
    c.authen.BuildAuthorization(credential, method, requestUrl);
    if (credential.length != 0) c.sendBuffer.Append("Authorization: %s\r\n", credential.c_str());
    c.sendBuffer.Append("User-Agent: %s\r\n\r\n", CRTSPClient::kUserAgent);
}

// A dotted-decimal IPv4 address in 224.0.0.0/4.
bool IsMulticastAddress(const char* text) {
    in_addr address;
    if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return false;
    return (ntohl(address.s_addr) >> 28) == 0xE;
}

}  // namespace

int32_t CRTSPClient::SendDescribe() {
    const char* requestUrl = url.GetRequestUrl();
    state = RTSP_DESCRIBE;
    BeginRequest(*this, "DESCRIBE", requestUrl, true);
    sendBuffer += "Accept: application/sdp\r\n";
    EndRequest(*this, "DESCRIBE", requestUrl);
    WrapForTunnel();
    return 0;
}

int32_t CRTSPClient::SendSetup(CRTPSocket* track) {
    if (track == nullptr) return -4;
    if (track->state == TRACK_SETUP_SENT || CZrString::IsEmpty(track->controlUrl)) return -7;
    const char* requestUrl = track->controlUrl;
    state = RTSP_SETUP;
    BeginRequest(*this, "SETUP", requestUrl, true);
    // An SDP that names a multicast group asks for multicast. The tunnel keeps its mode: it
    // exists because UDP does not pass, and the media comes through it.
    if (transportMode != TRANSPORT_HTTP && IsMulticastAddress(connectionAddress))
        transportMode = TRANSPORT_MULTICAST;
    track->BuildTransport(&sendBuffer, transportMode);
    EndRequest(*this, "SETUP", requestUrl);
    WrapForTunnel();
    return 0;
}

int32_t CRTSPClient::SendPlay() {
    const char* requestUrl = url.GetRequestUrl();
    if (CZrString::IsEmpty(requestUrl)) return -7;
    if (sessionId == nullptr) return 0;
    state = RTSP_PLAY;
    BeginRequest(*this, "PLAY", requestUrl, true);
    EndRequest(*this, "PLAY", requestUrl);
    WrapForTunnel();
    return 0;
}

int32_t CRTSPClient::SendKeepAlive() {
    if (sessionId == nullptr) return 0;
    // Never queued behind another request: the timer stays run out and the next pass tries again.
    if (IsSending()) return 0;
    if (transportMode == TRANSPORT_HTTP && postConnection != nullptr && postConnection->IsSending())
        return 0;
    keepAliveTimer.duration = 0;
    const char* requestUrl = url.GetRequestUrl();
    if (CZrString::IsEmpty(requestUrl)) return -7;
    state = RTSP_KEEPALIVE;
    BeginRequest(*this, "SET_PARAMETER", requestUrl, true);
    EndRequest(*this, "SET_PARAMETER", requestUrl);
    WrapForTunnel();
    return 0;
}

int32_t CRTSPClient::SendTeardown() {
    if (sessionId == nullptr) return 0;
    const char* requestUrl = url.GetRequestUrl();
    state = RTSP_TEARDOWN;
    BeginRequest(*this, "TEARDOWN", requestUrl, true);
    EndRequest(*this, "TEARDOWN", requestUrl);
    // A request that was only partly written goes out whole ahead of the TEARDOWN.
    if (handle != -1) Send(sendBuffer.data, sendBuffer.length, int32_t(kTeardownLimitMs));
    if (transportMode == TRANSPORT_HTTP && postConnection != nullptr &&
        postConnection->GetHandle() != -1) {
        CZrString& post = postConnection->GetSendBuf();
        CZrString::BASE64Encode(post, sendBuffer.data, sendBuffer.length);
        postConnection->Send(post.data, post.length, int32_t(kTeardownLimitMs));
        post.Empty(false);
    }
    sendBuffer.Empty(false);
    return 0;
}

// The tunnel's server reads the POST body as one base64 stream; each request is encoded whole
// and queued behind what the POST connection has not written yet, so that no request is cut.
void CRTSPClient::WrapForTunnel() {
    if (transportMode != TRANSPORT_HTTP || postConnection == nullptr) return;
    CZrString::BASE64Encode(postConnection->GetSendBuf(), sendBuffer.data, sendBuffer.length);
    sendBuffer.Empty(false);
}
