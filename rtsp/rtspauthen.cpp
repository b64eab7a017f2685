// CRTSPAuthen: the Authorization value of a request, once the server has asked for one.
#include "rtsp/rtspauthen.h"

#include <cstdlib>

#include "support/zrbase64.h"
#include "support/zrmd5.h"

namespace {

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

// MD5 of the joined text as 32 lower-case hexadecimal digits.
void Digest(const CZrString& text, char out[40]) {
    ZrMD5Data(text.c_str(), text.length, out);
}

}  // namespace

CRTSPAuthen::~CRTSPAuthen() {}

void CRTSPAuthen::Reset() {
    active = false;
    CZrHTTPAuthen::Reset();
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

// RFC 2617 section 3.2.2.1 without qop:
//   response = MD5(MD5(user ":" realm ":" password) ":" nonce ":" MD5(method ":" uri))
int32_t CRTSPAuthen::BuildDigest(CZrString& out, const char* method, const char* url) {
    if (CZrString::IsEmpty(user) || CZrString::IsEmpty(method) || CZrString::IsEmpty(url))
        return -4;
    char ha1[40], ha2[40], response[40];
    CZrString text(0, 5);
    text.Append("%s:%s:%s", user, OrEmpty(realm), OrEmpty(password));
    Digest(text, ha1);
    text.Empty(false);
    text.Append("%s:%s", method, url);
    Digest(text, ha2);
    text.Empty(false);
    text.Append("%s:%s:%s", ha1, OrEmpty(nonce), ha2);
    Digest(text, response);
    out.Append("Digest username=\"%s\", ", user);
    out.Append("realm=\"%s\", ", OrEmpty(realm));
    out.Append("nonce=\"%s\", ", OrEmpty(nonce));
    out.Append("uri=\"%s\", ", url);
    out.Append("response=\"%s\"", response);
    return 0;
}
