// The transport a session falls back to when the scheme's one does not get through: a UDP SETUP
// refused (461, or a refusal that names TCP) is sent again as TCP interleaved on the same
// connection; UDP that brings nothing within kUdpProbeMs of the PLAY reply ends the session,
// which reconnects at once over TCP interleaved; an interleaved SETUP refused with 461 is sent
// again over UDP. Recorders behind NAT or in containers often never receive UDP, and some
// encoders speak only one of the two.
//
// What played is tried first at the stream's later reconnects; a transport that failed is not
// tried again, unless the one fallen back to is refused too: the next attempt then starts from
// the scheme's transport again. Start forgets all of it. rtspm, rtsph and rtsps never switch,
// nor does a URL with the option transport=fixed.
#include <cstring>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtsptransport.h"
#include "support/zrprintf.h"

namespace {

uint8_t TransportBit(int32_t mode) {
    return uint8_t(1u << (mode & 7));
}

}  // namespace

bool CRTSPClient::CanSwitchTransport() const {
    // Under TLS the media stays on the connection: UDP would leave it in the clear.
    if (options.fixedTransport || secure) return false;
    const bool fromScheme = schemeTransport == TRANSPORT_UDP || schemeTransport == TRANSPORT_TCP;
    const bool now = transportMode == TRANSPORT_UDP || transportMode == TRANSPORT_TCP;
    return fromScheme && now;
}

int32_t CRTSPClient::OnSetupRefused() {
    if (!CanSwitchTransport()) return -1;
    const int32_t other = transportMode == TRANSPORT_UDP ? TRANSPORT_TCP : TRANSPORT_UDP;
    const char* text = command.transport != nullptr ? CZrString::TrimL(command.transport) : "";
    const CRTPTransportValue named = ParseTransportValue(text, std::strlen(text));
    // A refusal that names TCP where UDP was asked: some servers say so with 400 or 406.
    const bool namesOther = other == TRANSPORT_TCP && named.profile == TRANSPORT_TCP;
    CRTPSocket* track = nullptr;
    if (videoTrack != nullptr && videoTrack->state == TRACK_SETUP_SENT)
        track = videoTrack;
    else if (audioTrack != nullptr && audioTrack->state == TRACK_SETUP_SENT)
        track = audioTrack;
    if ((command.status != 461 && !namesOther) || (refusedTransports & TransportBit(other)) != 0 ||
        track == nullptr) {
        // Refused over the transport the stream fell back to: the next attempt starts again
        // from the scheme's, so that a server whose media only came late is not lost for good.
        if (transportMode != schemeTransport) {
            transportMode = schemeTransport;
            learnedTransport = 0;
            refusedTransports = 0;
        }
        return -1;
    }
    ZrPrintf("RTSP Client(%s): SETUP over %s refused (%d); again over %s.\n", url.GetRequestUrl(),
             transportMode == TRANSPORT_UDP ? "UDP" : "TCP", int(command.status),
             other == TRANSPORT_UDP ? "UDP" : "TCP");
    refusedTransports |= TransportBit(transportMode);
    transportMode = other;
    // Interleaved media arrives on this connection from now on: room for it between passes.
    if (other == TRANSPORT_TCP) control.SetReceiveBuffer(kRecvBufferSize);
    track->state = TRACK_IDLE;
    return SendSetup(track);
}

void CRTSPClient::OnTransportPlaying() {
    if (!CanSwitchTransport()) return;
    learnedTransport = transportMode;
    if (transportMode == TRANSPORT_UDP) udpProbe.Setup(kUdpProbeMs);
}

bool CRTSPClient::UdpBlackholed() {
    if (udpProbe.duration == 0 || !udpProbe.Check(0, false)) return false;
    udpProbe.duration = 0;
    uint32_t received = 0;
    for (const CRTPSocket* track : {videoTrack, audioTrack})
        if (track != nullptr) received += track->datagramsReceived;
    if (received != 0 || transportMode != TRANSPORT_UDP || !CanSwitchTransport() ||
        (refusedTransports & TransportBit(TRANSPORT_TCP)) != 0)
        return false;
    ZrPrintf(
        "RTSP Client(%s): No RTP or RTCP over UDP within %u s of PLAY; reconnecting over "
        "TCP interleaved.\n",
        url.GetRequestUrl(), unsigned(kUdpProbeMs / 1000));
    refusedTransports |= TransportBit(TRANSPORT_UDP);
    transportMode = TRANSPORT_TCP;
    learnedTransport = TRANSPORT_TCP;
    transportSwitch = true;
    return true;
}

uint64_t CRTSPClient::DataDeadlineMs() const {
    uint64_t due = dataTimer.duration != 0 ? dataTimer.deadline : 0;
    if (udpProbe.duration != 0 && (due == 0 || udpProbe.deadline < due)) due = udpProbe.deadline;
    return due;
}
