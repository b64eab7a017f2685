// The session's state machine: each complete reply on the control connection answers the one
// outstanding request that the session state names, and queues the next request.
//
//   DESCRIBE -> SETUP video -> SETUP audio -> PLAY -> (SET_PARAMETER keep-alives)
//
// A message that begins with a request line is the server's own request, never a reply: it is
// answered and the state stays as it was.
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "rtp/rtpmedia.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "rtsp/sdpparser.h"
#include "support/zrprintf.h"
#include "support/zrtime.h"

namespace {

const uint32_t kDefaultKeepAliveMs = 10000;  // a SETUP reply that names no timeout
const uint32_t kMinKeepAliveMs = 1000;

bool StartsWith(const char* line, const char* prefix) {
    return line != nullptr && std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// "application/sdp", also with parameters after a ";" ("application/sdp; charset=utf-8", as
// some recorders write it) and blanks around the type.
bool IsSdpContentType(const char* value) {
    const char* type = CZrString::TrimL(value);
    const char kSdp[] = "application/sdp";
    const size_t n = sizeof(kSdp) - 1;
    if (strncasecmp(type, kSdp, n) != 0) return false;
    const char* rest = CZrString::TrimL(type + n);
    return *rest == 0 || *rest == ';';
}

void Replace(char*& field, char* value) {
    free(field);
    field = value;
}

}  // namespace

// Servers send OPTIONS or GET_PARAMETER as their own keep-alive, ANNOUNCE or SET_PARAMETER to
// report changes. The first two are answered 200; the rest are refused with 501.
static void AnswerServerRequest(CRTSPClient& c) {
    const char* method = c.command.method != nullptr ? c.command.method : "";
    bool known = std::strcmp(method, "OPTIONS") == 0 || std::strcmp(method, "GET_PARAMETER") == 0;
    CZrString answer(0, 5);
    answer += known ? "RTSP/1.0 200 OK\r\n" : "RTSP/1.0 501 Not Implemented\r\n";
    if (c.command.hasCSeq) answer.Append("CSeq: %u\r\n", unsigned(c.command.cseq));
    if (c.sessionId != nullptr) answer.Append("Session: %s\r\n", c.sessionId);
    answer += "\r\n";
    // Queued behind whatever is still to be written, so that no request is cut.
    if (c.transportMode == TRANSPORT_HTTP && c.postConnection != nullptr)
        CZrString::BASE64Encode(c.postConnection->GetSendBuf(), answer.data, answer.length);
    else
        c.sendBuffer.AppendDAT(answer.data, answer.length);
}

int32_t CRTSPClient::OnRtspData(const char* text, int32_t n) {
    int32_t c = command.ParseResponse(text, n);
    if (c < 0) return c;
    if (!command.IsCompleted()) return c;

    int32_t r = 0;
    if (command.isRequest) {
        AnswerServerRequest(*this);
    } else if (command.status == 401 && IsChallengeable(state)) {
        r = OnUnauthorized();
    } else {
        if (state != RTSP_IDLE) {
            challengeAnswered = false;
            staleRenewals = 0;
        }
        switch (state) {
            case RTSP_IDLE:
                // Nothing is outstanding: a late or unsolicited reply is dropped so that it
                // neither blocks the media behind it nor answers the next request.
                ZrPrintf("RTSP Client(%s): State Error\n", url.GetRequestUrl());
                break;
            case RTSP_DESCRIBE:
                r = OnDescribeReply();
                break;
            case RTSP_SETUP:
                r = OnSetupReply();
                break;
            case RTSP_PLAY:
                state = RTSP_IDLE;
                if (command.status != 200) {
                    r = -1;
                    break;
                }
                {
                    CZrGuard guard(mediaLock);
                    if (videoTrack != nullptr) videoTrack->state = TRACK_PLAYING;
                    if (audioTrack != nullptr) audioTrack->state = TRACK_PLAYING;
                }
                authRefusals = 0;
                dataTimer.Setup(kConnectDataTimeoutMs);
                keepAliveTimer.Setup(KeepAliveIntervalMs());
                Notify(STREAM_EVENT_STATE, 0);
                break;
            case RTSP_KEEPALIVE:
                // Whatever the status: a server that refuses SET_PARAMETER still saw the session.
                // One that says it does not know the method gets the next one from then on.
                state = RTSP_IDLE;
                if ((command.status == 405 || command.status == 501 || command.status == 551) &&
                    keepAliveMethod + 1 < kKeepAliveMethods)
                    ++keepAliveMethod;
                keepAliveTimer.Setup(KeepAliveIntervalMs());
                break;
            case RTSP_TUNNEL_GET:
                // A refusal other than 401 ends the attempt: sent again, it would only be refused
                // again, as fast as the server answers.
                state = RTSP_IDLE;
                if (command.status == 200)
                    r = postConnection != nullptr ? SendTunnelPost() : -1;
                else
                    r = -1;
                break;
            default:  // RTSP_TEARDOWN, RTSP_TUNNEL_POST: nothing to do
                break;
        }
    }
    command.Reset();
    return r != 0 ? r : c;
}

// Half the server's session timeout, however short (RFC 2326 section 12.37), with a floor that
// keeps a server saying "timeout=1" from being asked twice a second.
uint32_t CRTSPClient::KeepAliveIntervalMs() const {
    if (sessionTimeout == 0) return kDefaultKeepAliveMs;
    return sessionTimeout * 500 > kMinKeepAliveMs ? sessionTimeout * 500 : kMinKeepAliveMs;
}

std::string CRTSPClient::JoinUrl(const char* base, const char* value) {
    if (value == nullptr) value = "";
    if (CZrUrl::IsAbsolute(value) || base == nullptr) return value;
    std::string joined = base;
    const size_t query = joined.find('?');
    std::string tail;
    if (query != std::string::npos && joined.back() != '/') {
        // "rtsp://cam/live?channel=1" + "trackID=1": "rtsp://cam/live/trackID=1?channel=1".
        tail = joined.substr(query);
        joined.resize(query);
    }
    if ((joined.empty() || joined.back() != '/') && value[0] != '/') joined += '/';
    return joined + value + tail;
}

std::string CRTSPClient::ResolveControl(const char* value) const {
    if (CZrUrl::IsAbsolute(sessionControl)) return JoinUrl(sessionControl, value);
    return JoinUrl(baseUrl.empty() ? url.GetRequestUrl() : baseUrl.c_str(), value);
}

const char* CRTSPClient::SessionUrl() const {
    return aggregateUrl.empty() ? url.GetRequestUrl() : aggregateUrl.c_str();
}

int32_t CRTSPClient::OnDescribeReply() {
    state = RTSP_IDLE;
    const int32_t status = command.status;
    if (status == 301 || status == 302 || status == 303 || status == 307) return OnRedirect();
    if (status != 200) return -1;

    // The base of the SDP's relative URLs, chosen once for the whole description. A header that
    // is not an absolute URL cannot serve as one.
    baseUrl = url.GetRequestUrl();
    if (CZrUrl::IsAbsolute(command.contentBase))
        baseUrl = command.contentBase;
    else if (CZrUrl::IsAbsolute(command.contentLocation))
        baseUrl = command.contentLocation;
    aggregateUrl.clear();

    CSDPParser parser;
    parser.Reset(true);
    if (command.contentType != nullptr && !IsSdpContentType(command.contentType)) return -15;
    if (command.body.length == 0 || command.body.data == nullptr) return -4;
    parser.Setup(command.body.data, command.body.length);

    // Connection address: the last "c=IN IP4 " line anywhere, without a "/TTL" suffix.
    for (const char* line = parser.ParseNext(); line != nullptr; line = parser.ParseNext()) {
        if (!StartsWith(line, "c=IN IP4 ")) continue;
        const char* address = line + 9;
        size_t length = std::strcspn(address, "/");
        Replace(connectionAddress,
                length != 0 ? CZrString::Clone(address, uint32_t(length)) : CZrString::Clone(""));
    }
    parser.Reset(false);

    // Session level: everything before the first "m=" line.
    const char* line = parser.ParseNext();
    if (line == nullptr) return -15;
    while (line != nullptr && !StartsWith(line, "m=")) {
        if (StartsWith(line, "a=control:")) Replace(sessionControl, CZrString::Clone(line + 10));
        line = parser.ParseNext();
    }
    if (line == nullptr) return -15;
    if (!CZrString::IsEmpty(sessionControl) && std::strcmp(sessionControl, "*") != 0)
        aggregateUrl = JoinUrl(baseUrl.c_str(), sessionControl);

    mediaLock.Enter(-1);
    while (line != nullptr) {
        if (!StartsWith(line, "m=")) {
            line = parser.ParseNext();
            continue;
        }
        // The section's parse stops on the next "m=" line or at the end of the body.
        CRTPSocket* track = new CRTPSocket();
        int32_t r = track->ParseMediaSection(this, &parser);
        CRTPSocket** slot = nullptr;
        if (r == 0 && track->mediaType == MEDIA_VIDEO) slot = &videoTrack;
        if (r == 0 && track->mediaType == MEDIA_AUDIO) slot = &audioTrack;
        if (slot != nullptr && *slot == nullptr)
            *slot = track;
        else
            delete track;
        if (r == -4) break;  // the parse could not start: it did not move on either
        line = parser.GetCurrent();
    }

    if (mediaDesc != nullptr) mediaDesc->Release();
    mediaDesc = CZrMediaDesc::Create(1);
    if (lastKeyFrame != nullptr) lastKeyFrame->Release();
    lastKeyFrame = nullptr;
    if (videoTrack != nullptr) {
        if (mediaDesc != nullptr && videoTrack->media != nullptr)
            videoTrack->media->SetupDesc(mediaDesc);
        ZrPrintf("RTSP Client(%s): Used Time = %.3f s\n", url.GetRequestUrl(),
                 double(CZrTime::GetTimeMS() - connectTime) / 1000.0);
        const CZrVideoHead* head = mediaDesc != nullptr ? mediaDesc->GetVideoHead() : nullptr;
        if (head != nullptr)
            ZrPrintf("RTSP Client(%s): Video: w = %d, h = %d, codec = 0x%02x\n",
                     url.GetRequestUrl(), int(head->GetWidth()), int(head->GetHeight()),
                     unsigned(head->GetCodec()));
    }
    if (audioTrack != nullptr) {
        if (mediaDesc != nullptr && audioTrack->media != nullptr)
            audioTrack->media->SetupDesc(mediaDesc);
        const CZrAudioHead* head = mediaDesc != nullptr ? mediaDesc->GetAudioHead() : nullptr;
        if (head != nullptr)
            ZrPrintf("RTSP Client(%s): Audio: codec = 0x%02x\n", url.GetRequestUrl(),
                     unsigned(head->GetCodec()));
    }
    mediaLock.Leave();

    // No usable section: nothing is outstanding and the data timer ends the attempt.
    if (videoTrack != nullptr)
        SendSetup(videoTrack);
    else if (audioTrack != nullptr)
        SendSetup(audioTrack);
    return 0;
}

int32_t CRTSPClient::OnSetupReply() {
    state = RTSP_IDLE;
    if (command.status != 200) return -1;
    if (sessionId == nullptr && command.sessionId != nullptr) {
        // Echoed in every later request and answer: a server cannot make each of them huge.
        if (std::strlen(command.sessionId) > kMaxSessionId) {
            ZrPrintf("RTSP Client(%s): Session id too long (%u bytes).\n", url.GetRequestUrl(),
                     unsigned(std::strlen(command.sessionId)));
            return -15;
        }
        sessionId = CZrString::Clone(command.sessionId);
        sessionTimeout = command.sessionTimeout;
    }
    CRTPSocket* track = nullptr;
    if (videoTrack != nullptr && videoTrack->state == TRACK_SETUP_SENT)
        track = videoTrack;
    else if (audioTrack != nullptr && audioTrack->state == TRACK_SETUP_SENT)
        track = audioTrack;
    if (track != nullptr && track->ParseTransport(&command) == -15) return -15;
    if (audioTrack != nullptr && audioTrack->state < TRACK_SETUP_SENT) return SendSetup(audioTrack);
    return SendPlay();
}
