// Transport header codec, and the two steps of a track's SETUP that use it.
#include "rtsp/rtsptransport.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rtp/rtpsocket.h"
#include "support/zrprintf.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// An address value of Transport: the text as written, an IPv6 address without its brackets.
void CopyAddress(char (&out)[64], const char* text) {
    size_t n = std::strlen(text);
    if (n >= 2 && text[0] == '[' && text[n - 1] == ']') {
        ++text;
        n -= 2;
    }
    std::memcpy(out, text, n);
    out[n] = 0;
}

}  // namespace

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
            CopyAddress(value.destination, text63);
        } else if (std::sscanf(t, "source=%63s", text63) == 1) {
            CopyAddress(value.source, text63);
        } else {
            std::sscanf(t, "ssrc=%x", &value.ssrc);
        }
    }
    return value;
}

void AppendTransportLine(CZrString& out, const CRTPTransportValue& value) {
    switch (value.profile) {
        case TRANSPORT_UDP:
            out.Append("Transport: RTP/AVP;unicast;client_port=%u-%u\r\n", value.first,
                       value.second);
            break;
        case TRANSPORT_TCP:
            out.Append("Transport: RTP/AVP/TCP;unicast;interleaved=%u-%u\r\n", value.first,
                       value.second);
            break;
        case TRANSPORT_MULTICAST:
            out += "Transport: RTP/AVP;multicast\r\n";
            break;
        default:
            break;
    }
}

int32_t AskTrackTransport(CRTPSocket& track, int32_t mode, CZrString* request) {
    CRTPTransportValue asked;
    int32_t r = track.BuildTransport(mode, asked);
    if (r == 0 && request != nullptr) AppendTransportLine(*request, asked);
    return r;
}

int32_t ApplyTrackTransport(CRTPSocket& track, const char* text) {
    if (text != nullptr) text = CZrString::TrimL(text);
    CRTPTransportValue value = ParseTransportValue(text, text != nullptr ? std::strlen(text) : 0);
    int32_t r = track.ParseTransport(value);
    if (r == 0 && !track.CanReceive())
        ZrPrintf("CRTPSocket::ParseTransport(%s): no data can arrive over Transport \"%s\".\n",
                 track.controlUrl != nullptr ? track.controlUrl : "", text != nullptr ? text : "");
    return r;
}
