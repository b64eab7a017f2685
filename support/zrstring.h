// Byte buffer with a data pointer, a length and a reserved capacity that callers read directly.
// The bytes after the length are kept NUL-terminated so that text can be read in place.
#ifndef ZR_STRING_H
#define ZR_STRING_H

#include <cstdint>
#include <cstddef>

class CZrObject;

class CZrString {
public:
    CZrString(uint32_t reserve = 0, uint32_t growth = 5);
    explicit CZrString(const char* text);
    CZrString(const CZrString& other);
    ~CZrString();

    // Reserves at least n bytes of capacity; the content is kept.
    int32_t Init(uint32_t n);
    // Appends n bytes; grows the buffer as needed. Returns the new length, or -1 on failure.
    int32_t AppendDAT(const void* bytes, uint32_t n);
    // Appends printf-style text. Returns the new length, or -1.
    int32_t Append(const char* format, ...) __attribute__((format(printf, 2, 3)));
    CZrString& operator+=(const char* text);  // null adds nothing
    CZrString& operator=(const char* text);   // null empties
    CZrString& operator=(const CZrString& other);
    // Length 0; with release true the storage is freed too.
    void Empty(bool release = false);
    uint32_t GetSpace() const { return capacity - length; }  // room after the data
    void Add(uint32_t n);       // counts n bytes written into the room after the data
    void Flush(uint32_t n);     // drops n bytes from the front
    const char* c_str() const { return data ? data : ""; }

    // NUL-terminated heap copy of n bytes of text (all of it when n is 0); null for null.
    static char* Clone(const char* text, uint32_t n = 0);
    static const char* TrimL(const char* text);  // first non-blank (space or tab) of text
    static bool IsEmpty(const char* text) { return text == nullptr || *text == 0; }
    static const char* Find(const char* pattern, const char* text, int32_t flags = 0);
    // Appends the base64 encoding of n bytes to out.
    static int32_t BASE64Encode(CZrString& out, const void* bytes, uint32_t n);

    char* data = nullptr;
    uint32_t length = 0;
    uint32_t capacity = 0;

private:
    bool Reserve(uint32_t n);
};

#endif
