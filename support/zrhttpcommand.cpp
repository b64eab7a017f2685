#include "support/zrhttpcommand.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "support/zrhttpauthen.h"
#include "support/zrprintf.h"

const uint32_t CZrHTTPCommand::kMaxHead;
const uint32_t CZrHTTPCommand::kMaxContent;

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Value of a header line whose name is `name` (length n), compared without regard to case and
// with blanks tolerated before the colon; null when the line carries another header.
const char* MatchName(const char* line, const char* name, size_t n) {
    if (line == nullptr || n == 0 || strncasecmp(line, name, n) != 0) return nullptr;
    const char* p = line + n;
    while (IsBlank(*p))
        ++p;
    if (*p != ':') return nullptr;
    ++p;
    while (IsBlank(*p))
        ++p;
    return p;
}

// A key as callers write it ("RTP-info: ") names the header up to its colon.
const char* MatchKey(const char* line, const char* key) {
    if (key == nullptr) return nullptr;
    size_t n = strlen(key);
    while (n > 0 && (IsBlank(key[n - 1]) || key[n - 1] == ':'))
        --n;
    return MatchName(line, key, n);
}

// Length of a value without its trailing blanks (and a stray CR).
size_t TrimmedLength(const char* v, size_t n) {
    while (n > 0 && (IsBlank(v[n - 1]) || v[n - 1] == '\r'))
        --n;
    return n;
}

// How much a WWW-Authenticate value is worth answering: 0 none, 1 Basic or another scheme,
// 2 a Digest this client cannot compute, 3 a Digest MD5, 4 a Digest SHA-256.
int ChallengeRank(const char* value) {
    if (value == nullptr) return 0;
    if (strncasecmp(value, "Digest", 6) != 0) return 1;
    CZrHTTPAuthen probe;
    if (probe.ParseResponse(value) != 0) return 2;
    return probe.IsSha256() ? 4 : 3;
}

// Decimal number at v; UINT32_MAX when there are no digits or it does not fit.
uint32_t ParseNumber(const char* v) {
    uint64_t x = 0;
    int digits = 0;
    for (; *v >= '0' && *v <= '9'; ++v, ++digits) {
        x = x * 10 + uint64_t(*v - '0');
        if (x > UINT32_MAX) return UINT32_MAX;
    }
    return digits ? uint32_t(x) : UINT32_MAX;
}

bool StartsNoCase(const char* p, size_t n, const char* prefix) {
    size_t k = strlen(prefix);
    return n >= k && strncasecmp(p, prefix, k) == 0;
}

// Offset just past the blank line that ends the head, or 0 when it has not arrived within the
// first `limit` bytes. Empty lines before the first line (stray line ends after an earlier
// body) belong to the head.
// The scan resumes at `from` (bytes an earlier call already found without the blank line, less
// the three a line end may span), so a head that arrives a byte at a time costs its length, not
// its length squared.
uint32_t FindHeadEnd(const char* text, uint32_t n, uint32_t from, uint32_t* firstLine) {
    uint32_t i = 0;
    while (i < n && (text[i] == '\r' || text[i] == '\n'))
        ++i;
    *firstLine = i;
    if (from > i + 3) i = from - 3;
    while (i < n) {
        const char* lf = static_cast<const char*>(memchr(text + i, '\n', n - i));
        if (lf == nullptr) return 0;
        uint32_t j = uint32_t(lf - text) + 1;
        if (j < n && text[j] == '\r') ++j;
        if (j < n && text[j] == '\n') return j + 1;
        i = uint32_t(lf - text) + 1;
    }
    return 0;
}

}  // namespace

CZrHTTPCommand::CZrHTTPCommand() {}

CZrHTTPCommand::~CZrHTTPCommand() {
    ClearValues();
}

void CZrHTTPCommand::ClearValues() {
    status = 0;
    cseq = 0;
    sessionTimeout = 0;
    contentLength = 0;
    isRequest = false;
    headDone = false;
    free(sessionId);
    free(contentType);
    free(challenge);
    free(md5Challenge);
    free(transport);
    free(method);
    sessionId = contentType = challenge = md5Challenge = transport = method = nullptr;
    body.Empty(false);
}

int32_t CZrHTTPCommand::Reset() {
    ClearValues();
    headScanned = 0;
    return 0;
}

// Status line "RTSP/1.0 200 OK" or "HTTP/1.1 200 OK", or the request line of a server's own
// request "OPTIONS rtsp://... RTSP/1.0". p, n: the line without its end.
static bool ParseFirstLine(const char* p, size_t n, int32_t& status, char*& method) {
    if (StartsNoCase(p, n, "RTSP/") || StartsNoCase(p, n, "HTTP/")) {
        size_t i = 5;
        while (i < n && !IsBlank(p[i]))
            ++i;
        while (i < n && IsBlank(p[i]))
            ++i;
        int code = 0, digits = 0;
        for (; i < n && p[i] >= '0' && p[i] <= '9' && digits < 4; ++i, ++digits)
            code = code * 10 + (p[i] - '0');
        if (digits != 3 || (i < n && !IsBlank(p[i]) && p[i] != '\r')) return false;
        status = code;
        return true;
    }
    size_t m = 0;
    while (m < n && ((p[m] >= 'A' && p[m] <= 'Z') || p[m] == '_' || p[m] == '-'))
        ++m;
    if (m == 0 || m >= n || p[m] != ' ') return false;
    size_t urlEnd = m + 1;
    while (urlEnd < n && p[urlEnd] != ' ')
        ++urlEnd;
    if (urlEnd == m + 1 || urlEnd >= n) return false;
    size_t v = urlEnd + 1;
    if (!StartsNoCase(p + v, n - v, "RTSP/") && !StartsNoCase(p + v, n - v, "HTTP/")) return false;
    method = CZrString::Clone(p, uint32_t(m));
    status = 1;  // any non-zero value: the head is parsed, what follows is body
    return true;
}

int32_t CZrHTTPCommand::ParseResponse(const char* text, int32_t n) {
    if (text == nullptr || n <= 0) return 0;
    uint32_t size = uint32_t(n) < kMaxHead ? uint32_t(n) : kMaxHead;
    uint32_t first = 0;
    // The caller hands the same message again with more bytes behind it; a shorter text is
    // another message.
    if (size < headScanned) headScanned = 0;
    uint32_t end = FindHeadEnd(text, size, headScanned, &first);
    headScanned = end == 0 ? size : 0;
    ClearValues();
    if (end == 0) {
        if (uint32_t(n) < kMaxHead) return 0;
        ZrPrintf("CZrHTTPCommand::ParseResponse: head longer than %u bytes.\n", kMaxHead);
        return -15;
    }
    CZrString line;
    line.Init(256);
    bool firstLine = true;
    uint32_t i = first;
    while (i < end) {
        const char* start = text + i;
        const char* lf = static_cast<const char*>(memchr(start, '\n', end - i));
        uint32_t count = uint32_t(lf - start);  // the head ends with LF, so one is found
        i += count + 1;
        if (count > 0 && start[count - 1] == '\r') --count;
        if (count == 0) break;  // the blank line
        if (firstLine) {
            firstLine = false;
            int32_t code = 0;
            char* verb = nullptr;
            if (!ParseFirstLine(start, count, code, verb)) {
                ZrPrintf("CZrHTTPCommand::ParseResponse: not a status or request line.\n");
                return -15;
            }
            status = code;
            method = verb;
            isRequest = verb != nullptr;
            continue;
        }
        line.Empty(false);
        line.AppendDAT(start, count);
        ParseHeadLine(line.c_str());
    }
    if (contentLength > kMaxContent) {
        ZrPrintf("CZrHTTPCommand::ParseResponse: Content-Length above %u bytes.\n", kMaxContent);
        ClearValues();
        return -15;
    }
    headDone = true;
    return int32_t(end);
}

bool CZrHTTPCommand::ParseHeadLine(const char* line) {
    if (line == nullptr) return false;
    const char* v;
    if ((v = MatchName(line, "CSeq", 4)) != nullptr) {
        uint32_t x = ParseNumber(v);
        cseq = uint16_t(x == UINT32_MAX ? 0 : x);
        return true;
    }
    if ((v = MatchName(line, "Content-Length", 14)) != nullptr) {
        contentLength = ParseNumber(v);  // no digits: UINT32_MAX, refused as too large
        return true;
    }
    if ((v = MatchName(line, "Session", 7)) != nullptr) {
        // "Session: id;timeout=60", blanks tolerated around ';' and '='.
        size_t idLength = strcspn(v, ";");
        free(sessionId);
        sessionId = CZrString::Clone(v, 0);
        sessionId[TrimmedLength(v, idLength)] = 0;
        sessionTimeout = 0;
        const char* p = v + idLength;
        while (*p == ';') {
            ++p;
            while (IsBlank(*p))
                ++p;
            size_t nameLength = strcspn(p, "=; \t");
            const char* q = p + nameLength;
            while (IsBlank(*q))
                ++q;
            if (nameLength == 7 && strncasecmp(p, "timeout", 7) == 0 && *q == '=') {
                ++q;
                while (IsBlank(*q))
                    ++q;
                uint32_t x = ParseNumber(q);
                if (x != UINT32_MAX) sessionTimeout = uint16_t(x > 65535 ? 65535 : x);
            }
            p = q + strcspn(q, ";");
        }
        return true;
    }
    if ((v = MatchName(line, "WWW-Authenticate", 16)) != nullptr) {
        // A server may offer several schemes on several lines, in any order: keep Digest SHA-256
        // over Digest MD5 over Basic, and a Digest that can be answered over one that cannot
        // (another hash). The first MD5 one is kept beside a SHA-256 one.
        const int rank = ChallengeRank(v);
        if (rank == 3 && md5Challenge == nullptr)
            ParseLine(md5Challenge, line, "WWW-Authenticate: ");
        if (rank > ChallengeRank(challenge)) ParseLine(challenge, line, "WWW-Authenticate: ");
        return true;
    }
    if (ParseLine(contentType, line, "Content-Type: ")) return true;
    if (ParseLine(transport, line, "Transport: ")) return true;
    return false;
}

bool CZrHTTPCommand::BuildHeadLine(CZrString&) {
    return true;
}

int32_t CZrHTTPCommand::ParseContent(const char* text, int32_t n, CZrString& out) {
    if (!headDone || text == nullptr || n <= 0 || out.length >= contentLength) return 0;
    uint32_t take = contentLength - out.length;
    if (take > uint32_t(n)) take = uint32_t(n);
    if (out.AppendDAT(text, take) < 0) return -1;
    return int32_t(take);
}

bool CZrHTTPCommand::IsCompleted() const {
    return headDone && body.length >= contentLength;
}

bool CZrHTTPCommand::ParseLine(char*& capture, const char* line, const char* key) {
    const char* v = MatchKey(line, key);
    if (v == nullptr) return false;
    free(capture);
    capture = CZrString::Clone(v, 0);
    if (capture != nullptr) capture[TrimmedLength(capture, strlen(capture))] = 0;
    return true;
}

void CZrHTTPCommand::BuildLine(CZrString& out, const char* key, uint32_t number) {
    out.Append("%s%u\r\n", key != nullptr ? key : "", number);
}
