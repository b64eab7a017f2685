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

#include "rtp/rtpcontext.h"
#include "rtp/rtpmedia.h"
#include "rtp/rtpsdp.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtsptracks.h"
#include "rtsp/rtsptransport.h"
#include "support/zrprintf.h"
#include "support/zrtime.h"

namespace {

const uint32_t kDefaultKeepAliveMs = 10000;  // a SETUP reply that names no timeout
const uint32_t kMinKeepAliveMs = 1000;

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
    const uint32_t from = c.control.sendBuffer.length;
    c.control.sendBuffer.AppendDAT(answer.data, answer.length);
    c.connection().Queue(c.control.sendBuffer, from);
}

int32_t CRTSPClient::OnRtspData(const char* text, int32_t n) {
    int32_t c = command.ParseResponse(text, n);
    if (c < 0) return c;
    if (!command.IsCompleted()) return c;

    int32_t r = 0;
    if (!command.isRequest) facts.OnReply(command);  // every reply, refusals too
    if (command.isRequest) {
        AnswerServerRequest(*this);
    } else if (command.status == 401 && IsChallengeable(state)) {
        r = OnUnauthorized();
    } else {
        if (state != RTSP_IDLE) {
            challengeAnswered = false;
            staleRenewals = 0;
            md5Retried = false;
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
                OnTransportPlaying();
                StartReports();
                Notify(STREAM_EVENT_STATE, 0);
                break;
            case RTSP_KEEPALIVE:
                // Whatever its CSeq: some cameras answer with the previous request's. A refusal
                // (4xx, 5xx) ends nothing, but it renews nothing either: the next method goes
                // out at once.
                state = RTSP_IDLE;
                if (command.status >= 400)
                    OnKeepAliveRefused(command.status);
                else
                    keepAliveTimer.Setup(KeepAliveIntervalMs());
                break;
            case RTSP_TUNNEL_GET:
                // A refusal other than 401 ends the attempt: sent again, it would only be refused
                // again, as fast as the server answers.
                state = RTSP_IDLE;
                if (command.status == 200)
                    r = SendTunnelPost();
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

// The keep-alive was refused (status), or not answered in time (0): the next method, at once;
// the last one stays and waits for its interval. Cameras differ in the one they count: some
// refuse SET_PARAMETER (400, 451, 454, 501), some answer only GET_PARAMETER or OPTIONS.
void CRTSPClient::OnKeepAliveRefused(int32_t status) {
    static const char* const kMethods[kKeepAliveMethods] = {"SET_PARAMETER", "GET_PARAMETER",
                                                            "OPTIONS"};
    if (keepAliveMethod + 1 >= kKeepAliveMethods) {
        keepAliveTimer.Setup(KeepAliveIntervalMs());
        return;
    }
    ++keepAliveMethod;
    if (status != 0)
        ZrPrintf("RTSP Client(%s): Keep-alive refused (%d); %s from now on.\n", url.GetRequestUrl(),
                 int(status), kMethods[keepAliveMethod]);
    else
        ZrPrintf("RTSP Client(%s): Keep-alive not answered; %s from now on.\n", url.GetRequestUrl(),
                 kMethods[keepAliveMethod]);
    keepAliveTimer.Setup(1);
}

// Half the server's session timeout, however short (RFC 2326 section 12.37), with a floor that
// keeps a server saying "timeout=1" from being asked twice a second.
uint32_t CRTSPClient::KeepAliveIntervalMs() const {
    if (sessionTimeout == 0) return kDefaultKeepAliveMs;
    return sessionTimeout * 500 > kMinKeepAliveMs ? sessionTimeout * 500 : kMinKeepAliveMs;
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

    if (command.contentType != nullptr && !IsSdpContentType(command.contentType)) return -15;
    if (command.body.length == 0 || command.body.data == nullptr) return -4;
    facts.OnDescription(command.body.data, command.body.length);
    CSdpDescription sdp;
    const int32_t parsed = ParseSdp(command.body.data, command.body.length, sdp);
    if (sdp.hasConnection) {
        const std::string& address = sdp.connectionAddress;
        Replace(connectionAddress, !address.empty()
                                       ? CZrString::Clone(address.c_str(), uint32_t(address.size()))
                                       : CZrString::Clone(""));
    }
    if (sdp.hasSessionControl)
        Replace(sessionControl, CZrString::Clone(sdp.sessionControl.c_str()));
    if (parsed != 0) return parsed;
    if (!CZrString::IsEmpty(sessionControl) && std::strcmp(sessionControl, "*") != 0)
        aggregateUrl = JoinUrl(baseUrl.c_str(), sessionControl);

    const CRTPTrackContext context = TrackContextOf(*this);
    mediaLock.Enter(-1);
    for (const CSdpMedia& section : sdp.media) {
        int32_t r = 0;
        CRTPSocket* track = MakeTrack(*this, section, context, r);
        CZrVideoHead* head = r == 0 ? track->media->GetVideoHead() : nullptr;
        if (head != nullptr) OnVideoHead(head);
        CRTPSocket** slot = nullptr;
        if (r == 0 && track->mediaType == MEDIA_VIDEO) slot = &videoTrack;
        if (r == 0 && track->mediaType == MEDIA_AUDIO) slot = &audioTrack;
        if (slot != nullptr && *slot == nullptr)
            *slot = track;
        else
            delete track;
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

// Over TLS the media is interleaved on the connection: UDP would need SRTP, which is not built.
// A server that will only send UDP is told apart from other failures, so that a user sees why.
static int32_t RefuseUdpUnderTls(const CRTSPClient& c) {
    ZrPrintf("RTSP Client(%s): The server sends media only over UDP; rtsps takes interleaved "
             "media alone (UDP would need SRTP, not supported).\n",
             c.GetUrl().GetRequestUrl());
    return ZR_ENOTSUP;
}

int32_t CRTSPClient::OnSetupReply() {
    state = RTSP_IDLE;
    if (secure && command.status == 461) return RefuseUdpUnderTls(*this);
    if (command.status != 200) return OnSetupRefused();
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
    if (track != nullptr && ApplyTrackTransport(*track, command.transport) == -15) return -15;
    if (secure && track != nullptr &&
        (track->transport == TRANSPORT_UDP || track->transport == TRANSPORT_MULTICAST))
        return RefuseUdpUnderTls(*this);
    if (audioTrack != nullptr && audioTrack->state < TRACK_SETUP_SENT) return SendSetup(audioTrack);
    return SendPlay();
}
