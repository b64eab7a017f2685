// The session's requests: DESCRIBE, SETUP, PLAY, SET_PARAMETER (keep-alive) and TEARDOWN.
//
// Each request is written whole into the control connection's send buffer, behind anything still
// queued there (an answer to a request of the server), and the session state names it so that the
// next complete reply is taken as its answer. In the HTTP tunnel the request then moves,
// base64-encoded, to the POST connection. TEARDOWN alone is written at once, as far as the
// connection takes it.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtsptransport.h"
#include "support/zraddress.h"

namespace {

// A dotted-decimal IPv4 address in 224.0.0.0/4, or an IPv6 address in ff00::/8.
bool IsMulticastAddress(const char* text) {
    in_addr address;
    if (text != nullptr && inet_pton(AF_INET, text, &address) == 1)
        return (ntohl(address.s_addr) >> 28) == 0xE;
    CZrSockAddr v6;
    return text != nullptr && v6.Parse(text) && v6.IsV6() && v6.IsMulticast();
}

}  // namespace

// Every request's lines, in order: request line, CSeq, Session when an identifier is known, the
// request's own lines (DESCRIBE's Accept, SETUP's Transport), Authorization when the credential is
// known, User-Agent and the blank line.
void CRTSPClient::BuildRequest(const char* method, const char* requestUrl, CRTPSocket* track) {
    control.sendBuffer.Append("%s %s RTSP/1.0\r\n", method, requestUrl);
    control.sendBuffer.Append("CSeq: %u\r\n", unsigned(cseq));
    cseq = uint16_t(cseq + 1);
    if (sessionId != nullptr) control.sendBuffer.Append("Session: %s\r\n", sessionId);
    if (std::strcmp(method, "DESCRIBE") == 0) control.sendBuffer += "Accept: application/sdp\r\n";
    if (track != nullptr) {
        // An SDP that names a multicast group asks for multicast. The tunnel keeps its mode: it
        // exists because UDP does not pass, and the media comes through it; TLS too: its media
        // stays inside the connection.
        if (transportMode != TRANSPORT_HTTP && !secure && IsMulticastAddress(connectionAddress))
            transportMode = TRANSPORT_MULTICAST;
        AskTrackTransport(*track, transportMode, &control.sendBuffer);
    }
    AppendAuthorization(control.sendBuffer, method, requestUrl);
    control.sendBuffer.Append("User-Agent: %s\r\n\r\n", kUserAgent);
}

void CRTSPClient::AppendAuthorization(CZrString& out, const char* method, const char* target) {
    CZrString credential(0, 5);
    authen.BuildAuthorization(credential, method, target);
    if (credential.length != 0) out.Append("Authorization: %s\r\n", credential.c_str());
}

// The one way a request that awaits its reply goes out: the state names it, and a 401 to it is
// answered by sending it again through here (ResendAfterChallenge).
int32_t CRTSPClient::SendRequest(uint16_t requestState, const char* method, const char* requestUrl,
                                 CRTPSocket* track) {
    state = requestState;
    BuildRequest(method, requestUrl, track);
    connection().Queue(control.sendBuffer, 0);
    return 0;
}

int32_t CRTSPClient::SendDescribe() {
    return SendRequest(RTSP_DESCRIBE, "DESCRIBE", url.GetRequestUrl(), nullptr);
}

int32_t CRTSPClient::SendSetup(CRTPSocket* track) {
    if (track == nullptr) return -4;
    if (track->state == TRACK_SETUP_SENT || CZrString::IsEmpty(track->controlUrl)) return -7;
    return SendRequest(RTSP_SETUP, "SETUP", track->controlUrl, track);
}

int32_t CRTSPClient::SendPlay() {
    const char* requestUrl = SessionUrl();
    if (CZrString::IsEmpty(requestUrl)) return -7;
    // Some cameras answer SETUP without a Session header: PLAY then goes out without one.
    return SendRequest(RTSP_PLAY, "PLAY", requestUrl, nullptr);
}

int32_t CRTSPClient::SendKeepAlive() {
    if (sessionId == nullptr) return 0;
    // Never queued behind another request: the timer stays run out and the next pass tries again.
    if (IsSending() || connection().QueuedBytes() != 0) return 0;
    const char* requestUrl = SessionUrl();
    if (CZrString::IsEmpty(requestUrl)) {
        keepAliveTimer.duration = 0;
        return -7;
    }
    // Its answer is awaited half an interval: a camera that ignores the method gets the next
    // one while the session still lives.
    keepAliveTimer.Setup(std::max<uint32_t>(KeepAliveIntervalMs() / 2, 1));
    static const char* const kMethods[kKeepAliveMethods] = {"SET_PARAMETER", "GET_PARAMETER",
                                                            "OPTIONS"};
    return SendRequest(RTSP_KEEPALIVE, kMethods[keepAliveMethod], requestUrl, nullptr);
}

// Written without waiting, behind a request that was only partly written; what the connection
// cannot take now is finished by the worker once the session closes it (OnStop). In the tunnel
// the TEARDOWN goes only through the POST connection, as every request does.
int32_t CRTSPClient::SendTeardown() {
    if (sessionId == nullptr) return 0;
    const char* requestUrl = SessionUrl();
    state = RTSP_TEARDOWN;
    BuildRequest("TEARDOWN", requestUrl, nullptr);
    connection().Queue(control.sendBuffer, 0);
    if (control.handle != -1 && !IsConnecting()) {
        OnSend(nullptr);
        connection().Flush();
    }
    return 0;
}
