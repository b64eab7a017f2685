// The a=fmtp parameter list of the H.264 and H.265 depacketizers: pieces separated by ';', each
// with its leading blanks skipped and read up to the ';' (not trimmed at its end).
#ifndef RTP_FMTP_H
#define RTP_FMTP_H

#include <cstring>
#include <string>

#include "support/zrstring.h"

template <class F>
void ForEachFmtpPiece(const char* text, F&& f) {
    if (text == nullptr) return;
    const char* p = CZrString::TrimL(text);
    while (p != nullptr) {
        const char* end = std::strchr(p, ';');
        std::string piece = end != nullptr ? std::string(p, size_t(end - p)) : std::string(p);
        f(piece);
        p = end != nullptr ? CZrString::TrimL(end + 1) : nullptr;
    }
}

// The elements of a comma-separated value, in their order.
template <class F>
void ForEachCommaElement(const std::string& value, F&& f) {
    size_t start = 0;
    while (start <= value.size()) {
        size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        f(value.substr(start, comma - start));
        start = comma + 1;
    }
}

// The piece begins with key, compared without regard to case.
inline bool HasKeyNoCase(const std::string& piece, const char* key) {
    size_t n = std::strlen(key);
    if (piece.size() < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char a = piece[i], b = key[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

#endif
