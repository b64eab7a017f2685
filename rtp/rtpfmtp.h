// The a=fmtp parameter list of the H.264 and H.265 depacketizers: pieces separated by ';', each
// with its leading blanks skipped and read up to the ';' (not trimmed at its end).
#ifndef RTP_FMTP_H
#define RTP_FMTP_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/zrbase64.h"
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

// The elements of a comma-separated parameter-set list, each decoded from base64 and handed to
// f(bytes, count) while its buffer lives; an element that decodes to nothing is handed over
// with a null pointer.
template <class F>
void ForEachBase64Element(const std::string& value, F&& f) {
    ForEachCommaElement(value, [&f](const std::string& element) {
        uint8_t* bytes = nullptr;
        uint32_t n = 0;
        ZRBASE64Decode(&bytes, &n, element.c_str(), 1);
        f(static_cast<const uint8_t*>(bytes), n);
        std::free(bytes);
    });
}

// The value of a parameter "key=value" whose key (given with its "=") matches without regard
// to case: RFC 4566 leaves fmtp names to each format, whose RFCs make them case-insensitive,
// and servers write "sizeLength" (VLC), "SizeLength", "sprop-Parameter-Sets". Null when the
// piece holds another parameter.
inline const char* FmtpValueNoCase(const char* piece, const char* key) {
    size_t n = std::strlen(key);
    for (size_t i = 0; i < n; ++i) {
        char a = piece[i], b = key[i];
        if (a >= 'A' && a <= 'Z') a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = char(b - 'A' + 'a');
        if (a != b || a == 0) return nullptr;
    }
    return piece + n;
}

// The piece begins with key, compared without regard to case.
inline bool HasKeyNoCase(const std::string& piece, const char* key) {
    return FmtpValueNoCase(piece.c_str(), key) != nullptr;
}

// The numbers both NAL-unit classes record: "profile-level-id=%x" and "packetization-mode=%d"
// (its low 16 bits), tried in that order. True when the piece was one of them.
inline bool ParseFmtpNumbers(const std::string& piece, uint32_t& profileLevelId,
                             uint32_t& packetizationMode) {
    unsigned int hex = 0;
    int number = 0;
    const char* value = FmtpValueNoCase(piece.c_str(), "profile-level-id=");
    if (value != nullptr && std::sscanf(value, "%x", &hex) == 1) {
        profileLevelId = hex;
        return true;
    }
    value = FmtpValueNoCase(piece.c_str(), "packetization-mode=");
    if (value != nullptr && std::sscanf(value, "%d", &number) == 1) {
        packetizationMode = uint32_t(number) & 0xFFFF;
        return true;
    }
    return false;
}

#endif
