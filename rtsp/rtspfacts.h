// What a session keeps of its server for the host (ZrStreamFacts, the `extra` of its state and
// broken events), and the names it gives its transport and its credential. The names live in
// the two tables of rtspfacts.cpp: a new transport or a new Digest algorithm is one more row.
#ifndef RTSP_FACTS_H
#define RTSP_FACTS_H

#include <cstdint>
#include <string>

#include "ZrRtsp.h"

class CRTSPClient;
class CRTSPCommand;

struct CRTSPFacts {
    // The longest SDP kept for the host: a description is a few hundred bytes, and what a
    // server may send beyond this is of no use to a person reading it.
    static const uint32_t kMaxSdpText = 65536;

    int32_t status = 0;
    std::string server, publicMethods, sdp;

    // Every reply: its status, and its Server and Public headers when it has them.
    void OnReply(const CRTSPCommand& reply);
    // The DESCRIBE reply's body as received (cut at kMaxSdpText).
    void OnDescription(const char* body, uint32_t n);
    // Start: nothing of an earlier run is kept.
    void Forget() { *this = CRTSPFacts(); }
};

// "tcp", "udp", "multicast", "http": what carries the session's media now.
const char* TransportName(const CRTSPClient& client);
// "none" until a server asked for a credential, then "basic" or "digest-md5".
const char* AuthName(const CRTSPClient& client);
// The facts as the host sees them; the texts point into the client and live as long as it
// does not change them (the observer's call).
ZrStreamFacts BuildStreamFacts(const CRTSPClient& client);

#endif
