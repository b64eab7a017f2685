/*
 * Setup keeps a pointer to the caller's text rather than a copy, so that buffer must stay valid
 * while ParseNext walks position through it, one line per call.
 */
#include "support/zrhttpparser.h"

#include <cstring>

CHTTPParser::CHTTPParser() {}

CHTTPParser::~CHTTPParser() {}

void CHTTPParser::Setup(const char* t, uint32_t n) {
    text = t;
    length = t != nullptr ? n : 0;
    position = 0;
    hasCurrent = false;
    line.Empty(false);
}

void CHTTPParser::Reset(bool clear) {
    if (clear) {
        text = nullptr;
        length = 0;
    }
    position = 0;
    hasCurrent = false;
    line.Empty(false);
}

const char* CHTTPParser::ParseNext() {
    line.Empty(false);
    if (text == nullptr || position >= length) {
        hasCurrent = false;
        return nullptr;
    }
    const char* start = text + position;
    uint32_t rest = length - position;
    const char* lf = static_cast<const char*>(memchr(start, '\n', rest));
    uint32_t n = lf != nullptr ? uint32_t(lf - start) : rest;
    // A last line without LF is still returned. For "a\r\nb" position goes 0, 3, 4, giving "a" and
    // "b", then null.
    position += lf != nullptr ? n + 1 : n;
    if (n > 0 && start[n - 1] == '\r') --n;
    // Reserve first so that an empty line still has a NUL-terminated buffer.
    line.Init(n);
    line.AppendDAT(start, n);
    hasCurrent = true;
    return line.c_str();
}
