#include "support/zrhttpauthen.h"

#include <strings.h>
#include <sys/random.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/zrstring.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

void Store(char*& field, const char* value, size_t n) {
    free(field);
    field = static_cast<char*>(malloc(n + 1));
    if (field == nullptr) return;
    memcpy(field, value, n);
    field[n] = 0;
}

// Scheme token at p ("Digest", "Basic"), case-insensitive, followed by a blank or the end.
bool IsScheme(const char* p, const char* scheme) {
    size_t n = strlen(scheme);
    return strncasecmp(p, scheme, n) == 0 && (p[n] == 0 || IsBlank(p[n]));
}

}  // namespace

CZrHTTPAuthen::CZrHTTPAuthen() {}

CZrHTTPAuthen::~CZrHTTPAuthen() {
    Reset();
    free(user);
    free(password);
}

void CZrHTTPAuthen::SetUser(const char* u, const char* p) {
    free(user);
    free(password);
    user = CZrString::Clone(u);
    password = CZrString::Clone(p);
}

void CZrHTTPAuthen::Reset() {
    digest = 0;
    basic = 0;
    free(realm);
    free(nonce);
    free(opaque);
    free(algorithm);
    free(qop);
    realm = nonce = opaque = algorithm = qop = nullptr;
    stale = false;
}

// RFC 2617 section 1.2: challenge = scheme 1*SP auth-param *("," auth-param), an auth-param
// being token "=" (token | quoted-string). Cameras put blanks around '=' and ',' and write the
// scheme and parameter names in any case.
int32_t CZrHTTPAuthen::ParseResponse(const char* challenge) {
    Reset();
    if (challenge == nullptr) return -4;
    const char* p = challenge;
    while (IsBlank(*p))
        ++p;
    bool isDigest = IsScheme(p, "Digest");
    if (!isDigest && !IsScheme(p, "Basic")) return -4;
    p += isDigest ? 6 : 5;
    for (;;) {
        while (IsBlank(*p) || *p == ',')
            ++p;
        if (*p == 0) break;
        const char* name = p;
        while (*p && *p != '=' && *p != ',' && !IsBlank(*p))
            ++p;
        size_t nameLength = size_t(p - name);
        while (IsBlank(*p))
            ++p;
        if (*p != '=') continue;  // a parameter without a value
        ++p;
        while (IsBlank(*p))
            ++p;
        // The value is written into a scratch copy so that quoted-pair escapes can be undone.
        std::string value;
        if (*p == '"') {
            ++p;
            while (*p && *p != '"') {
                if (*p == '\\' && p[1]) ++p;
                value += *p++;
            }
            if (*p == '"') ++p;
        } else {
            while (*p && *p != ',' && !IsBlank(*p))
                value += *p++;
        }
        char** field = nullptr;
        if (nameLength == 5 && strncasecmp(name, "realm", 5) == 0) field = &realm;
        if (nameLength == 5 && strncasecmp(name, "nonce", 5) == 0) field = &nonce;
        if (nameLength == 6 && strncasecmp(name, "opaque", 6) == 0) field = &opaque;
        if (nameLength == 9 && strncasecmp(name, "algorithm", 9) == 0) field = &algorithm;
        if (nameLength == 3 && strncasecmp(name, "qop", 3) == 0) field = &qop;
        if (field != nullptr) Store(*field, value.data(), value.size());
        if (nameLength == 5 && strncasecmp(name, "stale", 5) == 0)
            stale = strcasecmp(value.c_str(), "true") == 0;
    }
    if (isDigest) {
        const bool knownAlgorithm = algorithm == nullptr || strcasecmp(algorithm, "MD5") == 0 ||
                                    strcasecmp(algorithm, "MD5-sess") == 0 ||
                                    strcasecmp(algorithm, "SHA-256") == 0;
        if (nonce == nullptr || !knownAlgorithm) {
            Reset();
            return -4;  // no response can be computed without a nonce, or with another hash
        }
        if (realm == nullptr) Store(realm, "", 0);
        digest = 1;
    } else {
        basic = 1;
    }
    return 0;
}

// qop is a comma-separated list of tokens (RFC 2617 section 3.2.1), blanks allowed around them.
bool CZrHTTPAuthen::OffersQopAuth() const {
    if (qop == nullptr) return false;
    for (const char* p = qop; *p != 0;) {
        while (IsBlank(*p) || *p == ',')
            ++p;
        const char* token = p;
        while (*p != 0 && *p != ',' && !IsBlank(*p))
            ++p;
        if (p - token == 4 && strncasecmp(token, "auth", 4) == 0) return true;
    }
    return false;
}

bool CZrHTTPAuthen::IsSha256() const {
    return algorithm != nullptr && strcasecmp(algorithm, "SHA-256") == 0;
}

bool CZrHTTPAuthen::IsSessionAlgorithm() const {
    return algorithm != nullptr && strcasecmp(algorithm, "MD5-sess") == 0;
}

void CZrHTTPAuthen::MakeClientNonce(char out[17]) {
    uint8_t bytes[8] = {};
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, GRND_NONBLOCK);
        if (n <= 0) break;  // no entropy yet: the rest stays zero, still a valid nonce
        got += size_t(n);
    }
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    out[16] = 0;
}
