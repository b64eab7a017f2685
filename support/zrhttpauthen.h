// Authentication state: the user's credentials and the server's challenge.
#ifndef ZR_HTTPAUTHEN_H
#define ZR_HTTPAUTHEN_H

#include <cstdint>

#include "ZrRtsp.h"

class CZrHTTPAuthen : public CZrObject {
public:
    CZrHTTPAuthen();
    ~CZrHTTPAuthen() override;
    void SetUser(const char* user, const char* password);  // either may be null
    void Reset();  // forgets the challenge (digest 0, realm, nonce); keeps the user
    // Reads a WWW-Authenticate value: "Digest realm=..., nonce=..." sets digest 1, realm and
    // nonce (opaque, algorithm, qop and stale too); "Basic realm=..." sets digest 0 and basic 1.
    // 0 when read, -4 otherwise (also for a Digest algorithm other than MD5, MD5-sess and
    // SHA-256).
    int32_t ParseResponse(const char* challenge);
    // The challenge offers qop "auth" (alone or among others).
    bool OffersQopAuth() const;
    // The challenge names the algorithm MD5-sess.
    bool IsSessionAlgorithm() const;
    // The challenge names the algorithm SHA-256 (RFC 7616).
    bool IsSha256() const;
    // A random client nonce: 16 lower-case hexadecimal digits and a NUL.
    static void MakeClientNonce(char out[17]);

    int32_t digest = 0;      // 0 = Basic
    int32_t basic = 0;       // a Basic challenge was read
    char* user = nullptr;
    char* password = nullptr;
    char* realm = nullptr;
    char* nonce = nullptr;
    char* opaque = nullptr;
    char* algorithm = nullptr;
    char* qop = nullptr;  // the challenge's qop list, as sent ("auth", "auth,auth-int")
    bool stale = false;   // stale=true: the nonce expired, the credentials were right
};

#endif
