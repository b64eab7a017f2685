/*
 * Keeps a growable byte buffer that also reads as a C string, since a NUL is written after the
 * last byte on each change. Appending goes through one routine that checks the size, grows the
 * buffer and copies, while Reserve does the allocating. Outside code may also write into the free
 * space and then call Add, and consume from the front with Flush, which is how the sockets use it.
 */
#include "support/zrstring.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/zrbase64.h"

// The buffer always holds capacity + 1 bytes so that data[length] can be a NUL even when the
// buffer is full.

CZrString::CZrString(uint32_t reserve, uint32_t) {
    if (reserve) Reserve(reserve);
}

CZrString::CZrString(const char* text) {
    *this += text;
}

CZrString::CZrString(const CZrString& other) {
    AppendDAT(other.data, other.length);
}

CZrString::~CZrString() {
    free(data);
}

// Never shrinks. When realloc fails, the old buffer, its contents and the capacity stay as they
// were.
bool CZrString::Reserve(uint32_t n) {
    if (data != nullptr && n <= capacity) return true;
    if (n == UINT32_MAX) return false;
    char* grown = static_cast<char*>(realloc(data, size_t(n) + 1));
    if (grown == nullptr) return false;
    data = grown;
    capacity = n;
    data[length] = 0;
    return true;
}

int32_t CZrString::Init(uint32_t n) {
    return Reserve(n) ? 0 : -1;
}

int32_t CZrString::AppendDAT(const void* bytes, uint32_t n) {
    // Appending nothing still allocates if there is no buffer yet, so data becomes an empty C
    // string instead of null.
    if (n == 0 || bytes == nullptr) return Reserve(length) ? int32_t(length) : -1;
    // Compared this way round because length + n could wrap. The largest length is UINT32_MAX - 1.
    if (n > UINT32_MAX - 1 - length) return -1;
    uint32_t need = length + n;
    if (need > capacity) {
        // Grow geometrically so that appending byte by byte stays linear.
        uint64_t next = uint64_t(capacity) * 2;
        // Doubling may not be enough: with capacity 100 and 500 bytes needed, 500 is reserved.
        // With capacity 64 and 70 needed, it is 128.
        if (next < need) next = need;
        if (next < 64) next = 64;
        if (next > UINT32_MAX - 1) next = UINT32_MAX - 1;
        if (!Reserve(uint32_t(next))) return -1;
    }
    memmove(data + length, bytes, n);
    length = need;
    data[length] = 0;
    return int32_t(length);
}

int32_t CZrString::Append(const char* format, ...) {
    if (format == nullptr) return int32_t(length);
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so a second pass over long text needs its own copy.
    va_copy(copy, args);
    char small[256];
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    int32_t result = -1;
    // n leaves out the NUL: 255 characters fit in small, 256 go to the heap.
    if (n >= 0 && size_t(n) < sizeof(small)) {
        result = AppendDAT(small, uint32_t(n));
    } else if (n >= 0) {
        char* big = static_cast<char*>(malloc(size_t(n) + 1));
        if (big != nullptr) {
            vsnprintf(big, size_t(n) + 1, format, copy);
            result = AppendDAT(big, uint32_t(n));
            free(big);
        }
    }
    va_end(copy);
    return result;
}

CZrString& CZrString::operator+=(const char* text) {
    if (text != nullptr) AppendDAT(text, uint32_t(strlen(text)));
    return *this;
}

CZrString& CZrString::operator=(const char* text) {
    // Emptying first would wipe the source when text is data itself. Assigning data + 2 of
    // "abcdef" moves "cdef" to the front, length 4.
    if (text != nullptr && data != nullptr && text >= data && text <= data + length) {
        // Assigning a part of our own text.
        uint32_t n = uint32_t(strlen(text));
        memmove(data, text, n);
        length = n;
        data[length] = 0;
        return *this;
    }
    Empty(false);
    *this += text;
    return *this;
}

CZrString& CZrString::operator=(const CZrString& other) {
    if (this == &other) return *this;
    Empty(false);
    AppendDAT(other.data, other.length);
    return *this;
}

void CZrString::Empty(bool release) {
    length = 0;
    if (release) {
        free(data);
        data = nullptr;
        capacity = 0;
    } else if (data != nullptr) {
        data[0] = 0;
    }
}

// Clamped to the buffer: with capacity 100 and length 90, Add(20) gives 100.
void CZrString::Add(uint32_t n) {
    if (data == nullptr) return;
    length = n > capacity - length ? capacity : length + n;
    data[length] = 0;
}

// Removes n bytes from the front and keeps the capacity. Flushing 4 of 10 moves the other 6 down;
// n at or above length empties the string.
void CZrString::Flush(uint32_t n) {
    if (data == nullptr) return;
    if (n >= length) {
        length = 0;
    } else if (n > 0) {
        memmove(data, data + n, length - n);
        length -= n;
    }
    data[length] = 0;
}

// With n 0 the text must end in a NUL; otherwise exactly n bytes are read. The caller releases the
// copy with free.
char* CZrString::Clone(const char* text, uint32_t n) {
    if (text == nullptr) return nullptr;
    size_t count = n ? n : strlen(text);
    char* copy = static_cast<char*>(malloc(count + 1));
    if (copy == nullptr) return nullptr;
    memcpy(copy, text, count);
    copy[count] = 0;
    return copy;
}

const char* CZrString::TrimL(const char* text) {
    if (text == nullptr) return nullptr;
    while (*text == ' ' || *text == '\t')
        ++text;
    return text;
}

const char* CZrString::Find(const char* pattern, const char* text, int32_t) {
    if (pattern == nullptr || text == nullptr) return nullptr;
    return strstr(text, pattern);
}

// Appends to out rather than replacing it. text starts null, so the free below is valid even if
// the encoder allocated nothing.
int32_t CZrString::BASE64Encode(CZrString& out, const void* bytes, uint32_t n) {
    if (n == 0) return 0;
    char* text = nullptr;
    uint32_t count = 0;
    int32_t r = ZRBASE64Encode(&text, &count, bytes, n);
    if (r == 0) r = out.AppendDAT(text, count) < 0 ? -1 : 0;
    free(text);
    return r;
}
