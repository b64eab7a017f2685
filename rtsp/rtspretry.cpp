// What the session does when a server refuses or moves it: the answer to a 401 for any request,
// the retry delay after a failed attempt, which grows while the credential is refused, and the
// move to a redirect's Location.
//
// Cameras lock an account, or the recorder's address, after a few failed logins in a row; a
// refused credential is therefore tried again after 10, 20, 40 s... (at most 5 minutes), back
// to 10 s once a session has played. Any other failure is tried again after 10 s.
#include <strings.h>

#include <cstring>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "support/zrprintf.h"

bool CRTSPClient::IsChallengeable(uint16_t requestState) {
    return requestState == RTSP_DESCRIBE || requestState == RTSP_SETUP ||
           requestState == RTSP_PLAY || requestState == RTSP_KEEPALIVE ||
           requestState == RTSP_TUNNEL_GET;
}

// 401 to any request: the server chose the scheme (Digest SHA-256 wins over Digest MD5, Digest
// over Basic; no challenge at all means Basic). The request goes out once more with the
// credential, which every later request of the connection carries too. A second 401 to the same
// request refuses the credential, unless its Digest challenge only says that the nonce went
// stale: the new nonce is then taken and the request sent again at once, a few times at most.
// A SHA-256 answer refused where MD5 was offered too gets one MD5 answer first: some firmware
// offers SHA-256 and checks only MD5.
int32_t CRTSPClient::OnUnauthorized() {
    const uint16_t refused = state;
    state = RTSP_IDLE;
    const bool hadDigest = authen.active && authen.digest != 0;
    const bool answeredSha256 = hadDigest && authen.IsSha256();
    int32_t r = -16;
    if (!CZrString::IsEmpty(authen.user)) {
        bool read = true;
        if (command.challenge != nullptr)
            read = authen.ParseResponse(command.challenge) == 0;
        else
            authen.CZrHTTPAuthen::Reset();
        const bool stale = read && hadDigest && authen.digest != 0 && authen.stale;
        const bool toMd5 =
            challengeAnswered && answeredSha256 && !md5Retried && command.md5Challenge != nullptr;
        if (stale && staleRenewals < kMaxStaleRenewals) {
            ++staleRenewals;
            r = 0;
        } else if (toMd5 && authen.ParseResponse(command.md5Challenge) == 0) {
            md5Retried = true;
            r = 0;
        } else if (read && !challengeAnswered) {
            challengeAnswered = true;
            r = 0;
        }
        if (r == 0) {
            authen.active = true;
            r = ResendAfterChallenge(refused);
        }
    }
    if (r != -16) return r;
    // A server that refuses the keep-alive's credential still saw the session: it is kept as for
    // any other status of the keep-alive's reply.
    if (refused == RTSP_KEEPALIVE) {
        keepAliveTimer.Setup(KeepAliveIntervalMs());
        return 0;
    }
    ZrPrintf("RTSP Client(%s): Authentication refused.\n", url.GetRequestUrl());
    refusedThisAttempt = true;
    ++authRefusals;
    return -16;
}

int32_t CRTSPClient::ResendAfterChallenge(uint16_t refused) {
    switch (refused) {
        case RTSP_DESCRIBE:
            return SendDescribe();
        case RTSP_SETUP: {
            // The refused SETUP is the one whose track waits for its reply, video before audio.
            CRTPSocket* track = nullptr;
            if (videoTrack != nullptr && videoTrack->state == TRACK_SETUP_SENT)
                track = videoTrack;
            else if (audioTrack != nullptr && audioTrack->state == TRACK_SETUP_SENT)
                track = audioTrack;
            if (track == nullptr) return -1;
            track->state = TRACK_IDLE;
            return SendSetup(track);
        }
        case RTSP_PLAY:
            return SendPlay();
        case RTSP_KEEPALIVE:
            // The next pass sends it, once nothing else is queued.
            keepAliveTimer.Setup(1);
            return 0;
        case RTSP_TUNNEL_GET:
            return SendTunnelGet();
        default:
            return -1;
    }
}

bool CRTSPClient::RetriesChallengeOnNewConnection() const {
    return IsChallengeable(state) && challengeAnswered && !challengeCarried;
}

uint32_t CRTSPClient::RetryDelayMs() const {
    if (!refusedThisAttempt || authRefusals == 0) return kReconnectDelayMs;
    uint32_t delay = kReconnectDelayMs;
    for (uint32_t i = 1; i < authRefusals && delay < kMaxRetryDelayMs; ++i)
        delay *= 2;
    return delay < kMaxRetryDelayMs ? delay : kMaxRetryDelayMs;
}

bool CRTSPClient::ReconnectsAtOnce() const {
    return RetriesChallengeOnNewConnection() || !redirectTarget.empty() || transportSwitch;
}

// The Location must be an rtsp:// URL with a host (rtsps:// over TLS): a server may not send the
// session elsewhere (http, a file), nor an rtsps session to plain rtsp, where its credential and
// media would cross the network readable; a loop of redirects ends after a few hops.
int32_t CRTSPClient::OnRedirect() {
    const char* location = command.location;
    if (secure && location != nullptr && strncasecmp(location, "rtsp://", 7) == 0) {
        ZrPrintf("RTSP Client(%s): Redirect from rtsps to rtsp refused.\n", url.GetRequestUrl());
        return -1;
    }
    const char* scheme = secure ? "rtsps://" : "rtsp://";
    if (location == nullptr || strncasecmp(location, scheme, strlen(scheme)) != 0) {
        ZrPrintf("RTSP Client(%s): Redirect without an rtsp Location.\n", url.GetRequestUrl());
        return -1;
    }
    if (redirectHops >= kMaxRedirects) {
        ZrPrintf("RTSP Client(%s): More than %u redirects.\n", url.GetRequestUrl(),
                 unsigned(kMaxRedirects));
        return -1;
    }
    CZrUrl target(location);
    if (CZrString::IsEmpty(target.GetConnectHost()) || target.GetPort() == 0) return -1;
    if (redirectHops == 0) attemptUrl = url;
    ++redirectHops;
    redirectTarget = location;
    ZrPrintf("RTSP Client(%s): Redirected to %s.\n", url.GetRequestUrl(), target.GetRequestUrl());
    return -1;  // this connection ends; the next one goes to the Location
}

void CRTSPClient::BeginConnection() {
    refusedThisAttempt = false;
    staleRenewals = 0;
    md5Retried = false;
    udpProbe.duration = 0;
    if (learnedTransport != 0) transportMode = learnedTransport;
    if (transportSwitch) {
        // The same server over another transport: the credential and the Digest nonce go on,
        // so that a server that keeps the nonce asks nothing again. A 401 is a new challenge.
        transportSwitch = false;
        challengeCarried = false;
        challengeAnswered = false;
        carryChallenge = false;
        return;
    }
    challengeCarried = carryChallenge;
    challengeAnswered = carryChallenge;  // the first request is that retry
    carryChallenge = false;
    if (challengeCarried) return;
    authen.Reset();
    if (!redirectTarget.empty()) {
        // The credential goes along only to the same host and port, or when the Location
        // carries its own.
        CZrUrl target(redirectTarget.c_str());
        redirectTarget.clear();
        if (target.GetUser() != nullptr)
            authen.SetUser(target.GetUser(), target.GetPassword());
        else if (strcasecmp(target.GetConnectHost(), url.GetConnectHost()) != 0 ||
                 target.GetPort() != url.GetPort())
            authen.SetUser(nullptr, nullptr);
        url = target;
        return;
    }
    if (redirectHops != 0) {
        url = attemptUrl;
        redirectHops = 0;
    }
    authen.SetUser(url.GetUser(), url.GetPassword());
}

void CRTSPClient::ForgetRetries() {
    carryChallenge = false;
    // Back to the scheme's transport.
    schemeTransport = transportMode;
    learnedTransport = 0;
    refusedTransports = 0;
    transportSwitch = false;
    redirectTarget.clear();
    redirectHops = 0;
}
