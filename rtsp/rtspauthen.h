// The Authorization value of each request: Basic, or Digest (RFC 2617: with qop=auth when the
// challenge offers it, else the RFC 2069 form; MD5, or SHA-256 as RFC 7616 computes it).
#ifndef RTSP_AUTHEN_H
#define RTSP_AUTHEN_H

#include "support/zrhttpauthen.h"
#include "support/zrstring.h"

class CRTSPAuthen : public CZrHTTPAuthen {
public:
    CRTSPAuthen() = default;
    ~CRTSPAuthen() override;
    CRTSPAuthen(const CRTSPAuthen&) = delete;
    CRTSPAuthen& operator=(const CRTSPAuthen&) = delete;
    // Forgets the challenge and the chosen scheme (active false); keeps the user.
    void Reset();
    // Appends the credential to out: 0, or -4 when none can be made.
    int32_t BuildAuthorization(CZrString& out, const char* method, const char* url);
    int32_t BuildDigest(CZrString& out, const char* method, const char* url);

    // The server asked for credentials and the scheme was chosen; until then no request
    // carries an Authorization line.
    bool active = false;
    // Starts counting requests under the challenge's current nonce with this client nonce (at
    // most 64 characters kept). BuildDigest calls it with a random one when the nonce changes.
    void BeginNonce(const char* clientNonce);

    // qop=auth: the requests counted under the current nonce and the client nonce sent with
    // them, both begun afresh whenever the server's nonce changes.
    uint32_t nonceCount = 0;
    char cnonce[65] = {};

private:
    // The nonce that nonceCount counts under (a copy: a new challenge replaces the base's).
    char* countedNonce = nullptr;
};

#endif
