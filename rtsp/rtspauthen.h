// The Authorization value of each request: Basic, or Digest (RFC 2617, without qop).
#ifndef RTSP_AUTHEN_H
#define RTSP_AUTHEN_H

#include "support/zrhttpauthen.h"
#include "support/zrstring.h"

class CRTSPAuthen : public CZrHTTPAuthen {
public:
    ~CRTSPAuthen() override;
    // Forgets the challenge and the chosen scheme (active false); keeps the user.
    void Reset();
    // Appends the credential to out: 0, or -4 when none can be made.
    int32_t BuildAuthorization(CZrString& out, const char* method, const char* url);
    int32_t BuildDigest(CZrString& out, const char* method, const char* url);

    // The server asked for credentials and the scheme was chosen; until then no request
    // carries an Authorization line.
    bool active = false;
};

#endif
