// Transport kinds of a track and the Transport value of SETUP (RFC 2326 section 12.39) as a
// value. The header's text is read and written by the session (rtsp/rtsptransport.h); the
// track only opens, connects and joins the sockets a value asks for.
#ifndef RTP_TRANSPORT_H
#define RTP_TRANSPORT_H

#include <cstdint>

// Transport modes, chosen by the URL scheme.
enum : int32_t {
    TRANSPORT_UDP = 1,        // rtspu
    TRANSPORT_TCP = 2,        // rtsp
    TRANSPORT_HTTP = 3,       // rtsph
    TRANSPORT_MULTICAST = 4,  // rtspm, or an SDP that names a multicast address
};

// A Transport value: as a SETUP asks for it, or as its reply gives it.
struct CRTPTransportValue {
    int32_t profile = 0;          // TRANSPORT_UDP, TRANSPORT_TCP, TRANSPORT_MULTICAST, or 0
    unsigned first = 0;           // interleaved channel, client or server port, multicast port
    unsigned second = 1;          // the RTCP one
    bool hasInterleaved = false;  // an interleaved= parameter was present
    unsigned ssrc = 0;
    // Addresses as written, either family, without the brackets some servers put around IPv6.
    char destination[64] = {};
    char source[64] = {};  // read, not acted on: datagrams are taken from the server alone
};

#endif
