/*
 * Copies what replies reveal about the server into strings the client owns, then lends them to the
 * host as plain pointers. The transport and credential names are worked out from the client's
 * current state at each call, not stored.
 */
#include "rtsp/rtspfacts.h"

#include <strings.h>

#include "rtsp/rtspclient.h"
#include "rtsp/rtspcommand.h"

void CRTSPFacts::OnReply(const CRTSPCommand& reply) {
    // The status follows the latest reply, but the texts outlast replies without them: a 401 with
    // Server, then a 200 without, leaves 200 beside the 401's server text.
    status = reply.status;
    if (reply.server != nullptr) server = reply.server;
    if (reply.publicMethods != nullptr) publicMethods = reply.publicMethods;
}

void CRTSPFacts::OnDescription(const char* body, uint32_t n) {
    // With a null body, assign would read n bytes from the empty literal, so n drops to 0 and sdp
    // ends up empty.
    if (body == nullptr) n = 0;
    sdp.assign(body != nullptr ? body : "", n < kMaxSdpText ? n : kMaxSdpText);
}

const char* TransportName(const CRTSPClient& client) {
    static const struct {
        int32_t mode;
        const char* name;
    } kTransports[] = {
        {TRANSPORT_TCP, "tcp"},
        {TRANSPORT_UDP, "udp"},
        {TRANSPORT_MULTICAST, "multicast"},
        {TRANSPORT_HTTP, "http"},
    };
    if (client.secure) return "tls";  // interleaved on the TLS connection
    for (const auto& t : kTransports)
        if (t.mode == client.transportMode) return t.name;
    return "";
}

const char* AuthName(const CRTSPClient& client) {
    const CRTSPAuthen& a = client.authen;
    if (!a.active) return "none";
    if (a.digest == 0) return "basic";
    // Digest by the challenge's algorithm; MD5-sess is MD5 too. Absent means MD5.
    static const struct {
        const char* algorithm;
        const char* name;
    } kDigests[] = {
        {"MD5", "digest-md5"},
        {"MD5-sess", "digest-md5"},
        {"SHA-256", "digest-sha256"},
    };
    if (a.algorithm == nullptr || *a.algorithm == 0) return "digest-md5";
    for (const auto& d : kDigests)
        if (strcasecmp(a.algorithm, d.algorithm) == 0) return d.name;
    // An algorithm outside the table, such as SHA-512-256, still shows as Digest.
    return "digest";
}

ZrStreamFacts BuildStreamFacts(const CRTSPClient& client) {
    ZrStreamFacts f{};
    f.size = sizeof f;
    f.status = client.facts.status;
    f.transport = TransportName(client);
    f.auth = AuthName(client);
    // c_str() is never null, so a header not yet seen arrives as empty text.
    f.server = client.facts.server.c_str();
    f.publicMethods = client.facts.publicMethods.c_str();
    f.sdp = client.facts.sdp.c_str();
    return f;
}
