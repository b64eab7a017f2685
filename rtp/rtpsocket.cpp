// Track setup and transport: the track made from its SDP section, the sockets a SETUP asks for
// and its reply names, the UDP unicast and multicast sockets that carry RTP and RTCP, and the
// queue of finished frames, and the RTCP the track reads and sends.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtp/rtpfactory.h"
#include "rtp/rtpsocket.h"
#include "rtp/rtpsync.h"
#include "rtp/rtpvideo.h"
#include "support/zrprintf.h"
#include "support/zrreactor.h"
#include "support/zrsocket.h"
#include "support/zrtime.h"

namespace {

void CopyCut(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

}  // namespace

const uint32_t CRTPSocket::kRecvStorage;
const size_t CRTPSocket::kFrameQueueReserve;

CRTPSocket::CRTPSocket() {
    frames.reserve(kFrameQueueReserve);
}

CRTPSocket::~CRTPSocket() {
    state = TRACK_IDLE;
    delete media;
    media = nullptr;
    free(controlUrl);
    controlUrl = nullptr;
    CloseSockets();
    while (CPacket* packet = TakeFrame())
        packet->Release();
}

void CRTPSocket::QueueFrame(CPacket* packet) {
    if (packet != nullptr) frames.push_back(packet);
}

CPacket* CRTPSocket::TakeFrame() {
    if (framesTaken == frames.size()) return nullptr;
    CPacket* packet = frames[framesTaken++];
    if (framesTaken == frames.size()) {
        frames.clear();  // keeps its storage
        framesTaken = 0;
    }
    return packet;
}

int32_t CRTPSocket::ParseMediaSection(const CSdpMedia& section, const char* control,
                                      const CRTPTrackContext& context) {
    free(controlUrl);
    // Without an "a=control:" line the section is set up on the session URL, which carries no
    // user name or password.
    controlUrl = CZrString::Clone(control != nullptr ? control : context.requestUrl);
    server = context.server;
    if (section.kind == 0) return -10;
    serverRtpPort = section.port;
    payloadType = section.payloadType;
    mediaType = section.kind;
    hasFrameHints = section.hasFrameHints;
    frameHintVI = section.frameHintVI;
    frameHintPB = section.frameHintPB;
    frameHintCodec = section.frameHintCodec;

    delete media;
    media = MakeDepacketizer(section, context, controlUrl, this);
    if (media == nullptr) {
        // A medium the session will lack: say so, or the stream just plays without it.
        ZrPrintf("CRTPSocket::ParseMediaSection: \"%.63s\": no known encoding; section left out.\n",
                 section.line.c_str());
        return -10;
    }
    // The first frames of a stream with B-frames show only a step of several intervals.
    sync = context.sync;
    syncSlot = mediaType == MEDIA_VIDEO ? 0 : 1;
    reportSsrc = context.reportSsrc;
    CopyCut(cname, sizeof(cname), context.cname);
    rtcp.Setup(media->clockRate, sync, syncSlot);
    CRTPMediaVideo* video = dynamic_cast<CRTPMediaVideo*>(media);
    if (video != nullptr && section.frameRate > 0.0 && section.frameRate <= 1000.0)
        video->frameRate.Seed(section.frameRate);
    return 0;
}

// Leaves the multicast group on each open socket, then closes it.
void CRTPSocket::CloseSockets() {
    int* handles[2] = {&rtpSocket, &rtcpSocket};
    for (int* handle : handles) {
        if (*handle < 0) continue;
        if (transport == TRANSPORT_MULTICAST) MulticastLeave(*handle, destination);
        if (handle == &rtcpSocket && rtcpSocket == rtpSocket) {
            rtcpSocket = -1;  // already closed as the RTP socket
            continue;
        }
        CZrSocket::CloseHandle(*handle);
    }
}

int32_t CRTPSocket::BuildTransport(int32_t mode, CRTPTransportValue& asked) {
    asked = CRTPTransportValue();
    if (media == nullptr) return -7;
    askedChannel = -1;
    switch (mode) {
        case TRANSPORT_UDP: {
            // RTP on an even port and RTCP on the next one, of the server's family; the ports
            // asked for stay those of the last pair opened when no pair is found.
            CloseSockets();
            uint16_t rtpPort = 0, rtcpPort = 0;
            const CZrSockAddr::Family family = server.IsV6() ? CZrSockAddr::kV6 : CZrSockAddr::kV4;
            if (OpenUdpPair(rtpSocket, rtcpSocket, rtpPort, rtcpPort, family)) {
                clientRtpPort = rtpPort;
                clientRtcpPort = rtcpPort;
            }
            asked.profile = TRANSPORT_UDP;
            asked.first = clientRtpPort;
            asked.second = clientRtcpPort;
            break;
        }
        case TRANSPORT_TCP:
        case TRANSPORT_HTTP:
            // A UDP pair opened for a SETUP asked again interleaved is not needed.
            CloseSockets();
            // Video on channels 0-1, audio on 2-3.
            askedChannel = mediaType == MEDIA_VIDEO ? 0 : 2;
            asked.profile = TRANSPORT_TCP;
            asked.hasInterleaved = true;
            asked.first = unsigned(askedChannel);
            asked.second = unsigned(askedChannel) + 1;
            break;
        case TRANSPORT_MULTICAST:
            asked.profile = TRANSPORT_MULTICAST;
            break;
        default:
            break;
    }
    state = TRACK_SETUP_SENT;
    return 0;
}

int32_t CRTPSocket::ParseTransport(const CRTPTransportValue& reply) {
    if (media == nullptr) return -7;
    CRTPTransportValue value = reply;
    // Some cameras answer an interleaved SETUP without interleaved=: the data then comes on the
    // channels asked for, not on channel 0.
    if (!value.hasInterleaved && askedChannel >= 0 &&
        (value.profile == TRANSPORT_TCP || value.profile == 0)) {
        value.first = unsigned(askedChannel);
        value.second = unsigned(askedChannel) + 1;
    }

    media->ssrc = value.ssrc;
    if (value.profile == TRANSPORT_MULTICAST) CloseSockets();  // only the joined pair may stay
    transport = value.profile;
    serverRtpPort = static_cast<uint16_t>(value.first);
    serverRtcpPort = static_cast<uint16_t>(value.second);
    state = TRACK_CONFIGURED;

    if (transport == TRANSPORT_UDP) {
        server.FormatHost(destination, sizeof(destination));
        ConnectUdpSocket(rtpSocket, server, serverRtpPort);
        ConnectUdpSocket(rtcpSocket, server, serverRtcpPort);
    } else if (transport == TRANSPORT_MULTICAST) {
        // A group is joined by its address: a name would need a lookup on the worker.
        CZrSockAddr group;
        if (value.destination[0] != 0 && !group.Parse(value.destination)) {
            ZrPrintf("CRTPSocket::ParseTransport: multicast destination %s is not an address.\n",
                     value.destination);
            return -15;
        }
        CopyCut(destination, sizeof(destination), value.destination);
        rtpSocket = MulticastOpen(serverRtpPort, destination, serverRtpPort);
        rtcpSocket = MulticastOpen(serverRtcpPort, destination, serverRtcpPort);
    }
    if (transport == TRANSPORT_UDP || transport == TRANSPORT_MULTICAST)
        rtpBuffer.Init(kRecvStorage);
    return 0;
}

// Interleaved data reaches the track on its channel whatever the reply said; datagrams need a
// transport this track reads and a socket to read them from.
bool CRTPSocket::CanReceive() const {
    bool interleaved = transport == TRANSPORT_TCP || (askedChannel >= 0 && transport == 0);
    return interleaved ||
           ((transport == TRANSPORT_UDP || transport == TRANSPORT_MULTICAST) && rtpSocket >= 0);
}

// Only a playing UDP or multicast track with both sockets open reads datagrams.
bool CRTPSocket::IsReading() const {
    if (transport != TRANSPORT_UDP && transport != TRANSPORT_MULTICAST) return false;
    return state == TRACK_PLAYING && rtpSocket >= 0 && rtcpSocket >= 0;
}

int CRTPSocket::Handles(int* out, int max) const {
    if (!IsReading()) return 0;
    const int count = rtcpSocket == rtpSocket ? 1 : 2;
    if (max < count) return 0;
    out[0] = rtpSocket;
    if (count == 2) out[1] = rtcpSocket;
    return count;
}

void CRTPSocket::ReleaseDue() {
    reorder.Poll();
    DeliverInOrder();
}

// Nothing a packet does reaches the session (frames are only queued), so the track stays as it
// was for the whole read: its state is looked at once, by the caller.
void CRTPSocket::DeliverInOrder() {
    uint32_t length = 0;
    while (const uint8_t* packet = reorder.Next(length))
        Depacketize(packet, length);
}

uint64_t CRTPSocket::NextDueMs() const {
    return IsReading() ? reorder.DueMs() : 0;
}

int32_t CRTPSocket::OnDue() {
    if (IsReading()) ReleaseDue();
    return 0;
}

int32_t CRTPSocket::OnReadable(int fd) {
    if (!IsReading() || fd < 0 || (fd != rtpSocket && fd != rtcpSocket)) return 0;
    // Packets held for reordering whose wait is over go on first.
    ReleaseDue();
    if (fd == rtpSocket) {
        const int32_t n = rtpBatch.Receive(rtpSocket, reinterpret_cast<uint8_t*>(rtpBuffer.data));
        const uint64_t now = n > 0 ? CZrReactor::ArrivalUs() : 0;
        for (int32_t i = 0; i < n; ++i) {
            if (rtpBatch.Length(i) == 0 || !rtpBatch.IsFrom(uint32_t(i), server)) continue;
            ++datagramsReceived;
            rtcp.OnRtp(rtpBatch.Data(i), rtpBatch.Length(i), now);
            reorder.Push(rtpBatch.Data(i), rtpBatch.Length(i), media != nullptr ? media->ssrc : 0);
            DeliverInOrder();
        }
    }
    if (fd == rtcpSocket && rtcpSocket != rtpSocket) ReadRtcp();
    return 1;
}

// RTCP datagrams of the server (any other sender's are dropped), a bounded number per read.
void CRTPSocket::ReadRtcp() {
    uint8_t datagram[2048];
    for (int i = 0; i < kRtcpBatch; ++i) {
        CZrSockAddr from;
        const int32_t n = ReceiveDatagram(rtcpSocket, datagram, sizeof(datagram), &from);
        if (n <= 0) return;
        if (!server.SameHost(from)) continue;
        ++datagramsReceived;
        if (uint32_t(n) > sizeof(datagram)) {
            rtcp.OnCutDatagram();
            continue;
        }
        OnRtcpPacket(datagram, uint32_t(n));
    }
}

void CRTPSocket::OnRtcpPacket(const uint8_t* packet, uint32_t length) {
    rtcp.OnRtcp(packet, length, CZrReactor::ArrivalUs(), CZrTime::WallUs(), reportSsrc);
}

uint32_t CRTPSocket::BuildReport(uint8_t* out, uint64_t nowUs) {
    const size_t n = std::strlen(cname);
    return rtcp.BuildReport(out, nowUs, reportSsrc, cname, uint8_t(n > 64 ? 64 : n));
}

bool CRTPSocket::SendReport(uint64_t nowUs) {
    if (!IsReading()) return false;
    CZrSockAddr to;
    if (transport == TRANSPORT_UDP) {
        // The socket is connected to the server's RTCP port; without one there is no report.
        if (serverRtpPort == 0 || serverRtcpPort == 0) return false;
    } else {
        if (!to.Parse(destination, serverRtcpPort)) return false;
    }
    uint8_t report[CRTCPTrack::kMaxReport];
    const uint32_t n = BuildReport(report, nowUs);
    const CZrSockAddr* group = transport == TRANSPORT_UDP ? nullptr : &to;
    return n != 0 && SendDatagram(rtcpSocket, report, n, group);
}

bool CRTPSocket::SendOpening() {
    if (!IsReading() || transport != TRANSPORT_UDP || serverRtpPort == 0) return false;
    // Version 2, no marker, the track's payload type, sequence and timestamp 0, our SSRC.
    uint8_t header[12] = {0x80, uint8_t(payloadType & 0x7F), 0, 0, 0, 0, 0, 0,
                          uint8_t(reportSsrc >> 24), uint8_t(reportSsrc >> 16),
                          uint8_t(reportSsrc >> 8), uint8_t(reportSsrc)};
    return SendDatagram(rtpSocket, header, sizeof(header), nullptr);
}

int CRTPSocket::ReportChannel() const {
    const bool interleaved = transport == TRANSPORT_TCP || (askedChannel >= 0 && transport == 0);
    if (!interleaved || state != TRACK_PLAYING) return -1;
    // "interleaved=4" names no RTCP channel: it is the next one, as a range would have it.
    const unsigned channel = serverRtcpPort > serverRtpPort ? serverRtcpPort : serverRtpPort + 1u;
    return channel > 255 ? -1 : int(channel);
}

bool CRTPSocket::SyncedTime(uint32_t ssrc, uint32_t rtpTimestamp, CZrTime& out) const {
    if (sync == nullptr) return false;
    uint64_t ntp = 0;
    int64_t wallUs = 0;
    if (!rtcp.NtpOf(ssrc, rtpTimestamp, ntp) || !sync->WallUsOf(syncSlot, ntp, wallUs))
        return false;
    out.SetUnixMs(wallUs / 1000);
    return true;
}
