// CRTPTrackContext: what a track needs to know of its session, as values. A track keeps no
// pointer to the session: the session fills this in when it makes the track from its SDP
// section, and takes the finished frames back with CRTPSocket::TakeFrame.
#ifndef RTP_CONTEXT_H
#define RTP_CONTEXT_H

#include <cstdint>

#include "support/zraddress.h"

class CRTPSync;

struct CRTPTrackContext {
    // The server: UDP and multicast datagrams from any other host are dropped, and the unicast
    // sockets connect to it. Empty when the session has no address for it (a host name and no
    // control connection yet): then no datagram is taken and nothing is connected.
    CZrSockAddr server;
    // The session's request URL, without user name or password: the track's control URL when
    // its section names none, and the text a playback range is read from when the rtpmap line
    // that chose the depacketizer came before the section's a=control line.
    const char* requestUrl = nullptr;
    // RTCP: the session's timeline of sender reports (null: frames keep their local times), and
    // the SSRC and CNAME the session's receiver reports carry.
    CRTPSync* sync = nullptr;
    uint32_t reportSsrc = 0;
    const char* cname = nullptr;
};

#endif
