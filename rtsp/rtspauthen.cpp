// CRTSPAuthen: the Authorization value of a request, once the server has asked for one.
#include "rtsp/rtspauthen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/zrbase64.h"
#include "support/zrmd5.h"
#include "support/zrsha256.h"

namespace {

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// The challenge's hash of the joined text in lower-case hexadecimal digits: 32 for MD5, 64 for
// SHA-256.
void Digest(bool sha256, const CZrString& text, char out[72]) {
    if (sha256)
        ZrSHA256Data(text.c_str(), text.length, out);
    else
        ZrMD5Data(text.c_str(), text.length, out);
}

}  // namespace

CRTSPAuthen::~CRTSPAuthen() {
    free(countedNonce);
}

void CRTSPAuthen::Reset() {
    active = false;
    CZrHTTPAuthen::Reset();
    free(countedNonce);
    countedNonce = nullptr;
    nonceCount = 0;
}

int32_t CRTSPAuthen::BuildAuthorization(CZrString& out, const char* method, const char* url) {
    // Nothing goes out before the server's 401 chose the scheme: a password is never sent in
    // the clear to a server that would have asked for Digest.
    if (!active) return -4;
    if (digest != 0) return BuildDigest(out, method, url);
    if (CZrString::IsEmpty(user)) return -4;
    CZrString joined(0, 5);
    joined.Append("%s:%s", user, OrEmpty(password));
    char* encoded = nullptr;
    uint32_t encodedLength = 0;
    ZRBASE64Encode(&encoded, &encodedLength, joined.data, joined.length);
    out.Append("Basic %s", OrEmpty(encoded));
    free(encoded);
    return 0;
}

void CRTSPAuthen::BeginNonce(const char* clientNonce) {
    free(countedNonce);
    countedNonce = CZrString::Clone(OrEmpty(nonce));
    nonceCount = 0;
    std::snprintf(cnonce, sizeof(cnonce), "%s", OrEmpty(clientNonce));
}

// RFC 2617 section 3.2.2:
//   HA1      = MD5(user ":" realm ":" password)
//              MD5-sess: MD5(MD5(user ":" realm ":" password) ":" nonce ":" cnonce)
//   HA2      = MD5(method ":" uri)
//   response = MD5(HA1 ":" nonce ":" HA2)                                    without qop
//              MD5(HA1 ":" nonce ":" nc ":" cnonce ":" "auth" ":" HA2)       qop=auth
// Without qop, opaque or algorithm in the challenge the value is the RFC 2069 form. RFC 7616
// computes SHA-256 the same way with SHA-256 for MD5, and names it: algorithm=SHA-256.
int32_t CRTSPAuthen::BuildDigest(CZrString& out, const char* method, const char* url) {
    if (CZrString::IsEmpty(user) || CZrString::IsEmpty(method) || CZrString::IsEmpty(url))
        return -4;
    const bool withQop = OffersQopAuth();
    const bool session = IsSessionAlgorithm();
    const bool sha256 = IsSha256();
    if (withQop || session) {
        // nc counts the requests sent under one nonce; a new nonce starts it and the client
        // nonce afresh.
        if (countedNonce == nullptr || std::strcmp(countedNonce, OrEmpty(nonce)) != 0) {
            char fresh[17];
            MakeClientNonce(fresh);
            BeginNonce(fresh);
        }
        ++nonceCount;
    }
    char ha1[72], ha2[72], response[72], nc[12];
    std::snprintf(nc, sizeof(nc), "%08x", unsigned(nonceCount));
    CZrString text(0, 5);
    text.Append("%s:%s:%s", user, OrEmpty(realm), OrEmpty(password));
    Digest(sha256, text, ha1);
    if (session) {
        text.Empty(false);
        text.Append("%s:%s:%s", ha1, OrEmpty(nonce), cnonce);
        Digest(sha256, text, ha1);
    }
    text.Empty(false);
    text.Append("%s:%s", method, url);
    Digest(sha256, text, ha2);
    text.Empty(false);
    if (withQop)
        text.Append("%s:%s:%s:%s:auth:%s", ha1, OrEmpty(nonce), nc, cnonce, ha2);
    else
        text.Append("%s:%s:%s", ha1, OrEmpty(nonce), ha2);
    Digest(sha256, text, response);
    out.Append("Digest username=\"%s\", ", user);
    out.Append("realm=\"%s\", ", OrEmpty(realm));
    out.Append("nonce=\"%s\", ", OrEmpty(nonce));
    out.Append("uri=\"%s\", ", url);
    out.Append("response=\"%s\"", response);
    if (algorithm != nullptr)
        out.Append(", algorithm=%s", sha256 ? "SHA-256" : session ? "MD5-sess" : "MD5");
    if (withQop)
        out.Append(", qop=auth, nc=%s, cnonce=\"%s\"", nc, cnonce);
    else if (session)
        out.Append(", cnonce=\"%s\"", cnonce);  // the server needs it to check the MD5-sess HA1
    if (opaque != nullptr) out.Append(", opaque=\"%s\"", opaque);
    return 0;
}
