// Line tokenizer over a text of known length. Lines end with LF or CR LF; the current line is a
// NUL-terminated copy, so callers may scan it with the C library without reading past it.
#ifndef ZR_HTTPPARSER_H
#define ZR_HTTPPARSER_H

#include <cstdint>

#include "ZrRtsp.h"
#include "zrstring.h"

class CHTTPParser : public CZrObject {
public:
    CHTTPParser();
    ~CHTTPParser() override;
    void Setup(const char* text, uint32_t n);
    // true: forget the text; false: rewind to its first line.
    void Reset(bool clear = true);
    // Next line without its end, or null at the end of the text. It stays the current line.
    const char* ParseNext();
    const char* GetCurrent() const { return hasCurrent ? line.c_str() : nullptr; }

private:
    const char* text = nullptr;
    uint32_t length = 0;
    uint32_t position = 0;
    bool hasCurrent = false;
    CZrString line;
};

#endif
