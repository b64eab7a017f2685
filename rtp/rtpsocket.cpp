// Track transport: the Transport line of SETUP, the Transport value of its reply, and the UDP
// unicast and multicast sockets that carry RTP and RTCP. Nothing is ever sent on these sockets;
// RTCP datagrams are read and dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtp/rtpmedia.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "support/zrprintf.h"
#include "support/zrsocket.h"
#include "support/zrthreadpool.h"

namespace {

const int kPortAttempts = 5;

void CopyCut(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text != nullptr ? text : "");
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

}  // namespace

const uint32_t CRTPSocket::kRecvStorage;

CRTPSocket::CRTPSocket() {}

CRTPSocket::~CRTPSocket() {
    state = TRACK_IDLE;
    delete media;
    media = nullptr;
    free(controlUrl);
    controlUrl = nullptr;
    CloseSockets();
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

// The server's address for the unicast sockets: the URL's host when it is dotted IPv4, otherwise
// the address the control connection reached (a host name has been resolved there already).
void CRTPSocket::ServerHostText(char* out, size_t size) const {
    const char* host = client != nullptr ? client->GetUrl().GetHostText() : "";
    in_addr address;
    uint32_t peer = client != nullptr ? client->GetPeerAddrV4() : 0;
    if (inet_pton(AF_INET, host, &address) == 1 || peer == 0) {
        CopyCut(out, size, host);
        return;
    }
    address.s_addr = peer;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof(text));
    CopyCut(out, size, text);
}

int32_t CRTPSocket::BuildTransport(CZrString* request, int32_t mode) {
    if (media == nullptr) return -7;
    askedChannel = -1;
    switch (mode) {
        case TRANSPORT_UDP: {
            // RTP on an even port and RTCP on the next one (RFC 3550 section 11).
            CloseSockets();
            uint16_t candidate = 0;
            for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
                sockaddr_in address;
                std::memset(&address, 0, sizeof(address));
                address.sin_family = AF_INET;
                address.sin_addr.s_addr = htonl(INADDR_ANY);
                address.sin_port = htons(candidate);
                rtpSocket = OpenUdpSocket(&address);
                if (rtpSocket < 0) {
                    // A port someone else holds stays held: move on to the next even port rather
                    // than asking for it again until the attempts run out.
                    if (candidate != 0) candidate = static_cast<uint16_t>(candidate + 2);
                    continue;
                }
                uint16_t port = ntohs(address.sin_port);
                if (port % 2 != 0) {
                    CZrSocket::CloseHandle(rtpSocket);
                    candidate = static_cast<uint16_t>(port + 1);
                    continue;
                }
                address.sin_port = htons(static_cast<uint16_t>(port + 1));
                rtcpSocket = OpenUdpSocket(&address);
                if (rtcpSocket >= 0) {
                    clientRtpPort = port;
                    clientRtcpPort = ntohs(address.sin_port);
                    break;
                }
                CZrSocket::CloseHandle(rtpSocket);
                candidate = static_cast<uint16_t>(port + 2);
            }
            if (request != nullptr)
                request->Append("Transport: RTP/AVP;unicast;client_port=%d-%d\r\n", clientRtpPort,
                                clientRtcpPort);
            break;
        }
        case TRANSPORT_TCP:
        case TRANSPORT_HTTP:
            askedChannel = mediaType == MEDIA_VIDEO ? 0 : 2;
            if (request != nullptr)
                *request += mediaType == MEDIA_VIDEO
                                ? "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
                                : "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n";
            break;
        case TRANSPORT_MULTICAST:
            if (request != nullptr) *request += "Transport: RTP/AVP;multicast\r\n";
            break;
        default:
            break;
    }
    state = TRACK_SETUP_SENT;
    return 0;
}

CRTPTransportValue ParseTransportValue(const char* text, size_t size) {
    CRTPTransportValue value;
    // Tokens are separated by ";". Some servers put blanks around them, which the RTSP grammar
    // allows, so each token is trimmed before it is read.
    size_t i = 0;
    while (text != nullptr && i < size) {
        const char* start = text + i;
        const char* end = static_cast<const char*>(std::memchr(start, ';', size - i));
        size_t length = end != nullptr ? size_t(end - start) : size - i;
        i += length + 1;
        while (length > 0 && IsBlank(*start)) {
            ++start;
            --length;
        }
        while (length > 0 && IsBlank(start[length - 1]))
            --length;
        std::string token(start, length);
        const char* t = token.c_str();

        // A number read before a later part of its pattern fails is kept, as scanf leaves it:
        // "interleaved=5" sets first and leaves second alone.
        char text63[sizeof(value.destination)] = {};
        if (strcasecmp(t, "RTP/AVP") == 0 || strcasecmp(t, "RTP/AVP/UDP") == 0) {
            // VLC names the lower transport: RTP/AVP/UDP is RTP/AVP (RFC 2326 section 12.39).
            value.profile = TRANSPORT_UDP;
        } else if (strcasecmp(t, "RTP/AVP/TCP") == 0) {
            value.profile = TRANSPORT_TCP;
        } else if (strcasecmp(t, "multicast") == 0) {
            value.profile = TRANSPORT_MULTICAST;
        } else if (std::strncmp(t, "interleaved=", 12) == 0) {
            value.hasInterleaved = true;
            std::sscanf(t, "interleaved=%u-%u", &value.first, &value.second);
        } else if (std::sscanf(t, "server_port=%u-%u", &value.first, &value.second) == 2) {
        } else if (std::sscanf(t, "server_port=%u", &value.first) == 1) {
            value.second = value.first + 1;
        } else if (std::sscanf(t, "port=%u-%u", &value.first, &value.second) == 2) {
        } else if (std::sscanf(t, "destination=%63s", text63) == 1) {
            std::memcpy(value.destination, text63, sizeof(value.destination));
        } else {
            std::sscanf(t, "ssrc=%x", &value.ssrc);
        }
    }
    return value;
}

int32_t CRTPSocket::ParseTransport(CRTSPCommand* reply) {
    if (media == nullptr) return -7;
    const char* text = reply != nullptr ? reply->transport : nullptr;
    if (text != nullptr) text = CZrString::TrimL(text);
    CRTPTransportValue value = ParseTransportValue(text, text != nullptr ? std::strlen(text) : 0);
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
        ServerHostText(destination, sizeof(destination));
        ConnectUdpSocket(rtpSocket, destination, serverRtpPort);
        ConnectUdpSocket(rtcpSocket, destination, serverRtcpPort);
    } else if (transport == TRANSPORT_MULTICAST) {
        // A group is joined by its address: a name would need a lookup on the worker.
        in_addr numeric;
        if (value.destination[0] != 0 && inet_pton(AF_INET, value.destination, &numeric) != 1) {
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
    // Interleaved data reaches the track on its channel whatever the reply said; datagrams
    // need a transport this track reads and a socket to read them from.
    bool interleaved = transport == TRANSPORT_TCP || (askedChannel >= 0 && transport == 0);
    bool readable =
        interleaved ||
        ((transport == TRANSPORT_UDP || transport == TRANSPORT_MULTICAST) && rtpSocket >= 0);
    if (!readable)
        ZrPrintf("CRTPSocket::ParseTransport(%s): no data can arrive over Transport \"%s\".\n",
                 controlUrl != nullptr ? controlUrl : "", text != nullptr ? text : "");
    return 0;
}

bool CRTPSocket::ReadsAgainAtOnce() const {
    return moreQueued && IsReading();
}

// Only a playing UDP or multicast track with both sockets open reads datagrams.
bool CRTPSocket::IsReading() const {
    if (transport != TRANSPORT_UDP && transport != TRANSPORT_MULTICAST) return false;
    return state == TRACK_PLAYING && rtpSocket >= 0 && rtcpSocket >= 0;
}

int32_t CRTPSocket::AddPollFds(pollfd* fds, int32_t max) const {
    if (!IsReading() || max < 1) return 0;
    fds[0] = {rtpSocket, POLLIN, 0};
    if (rtcpSocket == rtpSocket) return 1;
    if (max < 2) return 0;
    fds[1] = {rtcpSocket, POLLIN, 0};
    return 2;
}

int32_t CRTPSocket::OnPollReady(const pollfd* fds, int32_t count) {
    if (!IsReading()) return 0;
    // Packets held for reordering whose wait is over go on first.
    uint32_t length = 0;
    const uint8_t* packet = nullptr;
    reorder.Poll();
    while (IsReading() && (packet = reorder.Next(length)) != nullptr)
        OnRecvPacket(packet, length);
    // An error or hang-up is read too, so that the pending error is cleared.
    const short ready = POLLIN | POLLERR | POLLHUP;
    bool reported = false, rtpReady = false, rtcpReady = false;
    for (int32_t i = 0; i < count; ++i) {
        if (fds[i].revents == 0) continue;
        reported = true;
        if ((fds[i].revents & ready) == 0) continue;
        if (fds[i].fd == rtpSocket) rtpReady = true;
        if (fds[i].fd == rtcpSocket) rtcpReady = true;
    }
    // A full batch asked for a round at once; the wait before it found the socket empty when
    // the socket is not reported now.
    if (!rtpReady) moreQueued = false;
    if (!reported) return 0;
    if (rtpReady) {
        int32_t n = rtpBatch.Receive(rtpSocket, reinterpret_cast<uint8_t*>(rtpBuffer.data));
        moreQueued = n == int32_t(CZrUdpBatch::kMaxBatch);
        for (int32_t i = 0; i < n; ++i) {
            // The track may stop while a datagram is handled (a frame's observer may stop the
            // stream); the rest of the batch is then dropped.
            if (!IsReading()) break;
            if (rtpBatch.Length(i) == 0 || rtpBatch.Source(i) != serverAddr) continue;
            reorder.Push(rtpBatch.Data(i), rtpBatch.Length(i), media != nullptr ? media->ssrc : 0);
            while (IsReading() && (packet = reorder.Next(length)) != nullptr)
                OnRecvPacket(packet, length);
        }
    }
    // RTCP is read and dropped.
    if (rtcpReady && rtcpSocket != rtpSocket && IsReading())
        rtcpBatch.Receive(rtcpSocket, nullptr);
    return 1;
}

int32_t CRTPSocket::PollRecv() {
    pollfd entries[kMaxPollFds];
    int32_t count = AddPollFds(entries, kMaxPollFds);
    if (count == 0) return 0;
    // As the session's pass does: with nothing ready, OnPollReady still settles the track.
    if (CZrThreadPool::PollReady(entries, count) <= 0)
        for (int32_t i = 0; i < count; ++i)
            entries[i].revents = 0;
    return OnPollReady(entries, count);
}
