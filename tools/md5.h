// MD5 (RFC 1321) for the host tool. The tool is a host: it sees the module only through
// ZrRtsp.h, so it carries its own digest rather than the module's hidden support code.
#ifndef TOOLS_MD5_H
#define TOOLS_MD5_H

#include <cstddef>
#include <cstdint>
#include <string>

class CMD5 {
public:
    CMD5() { Reset(); }
    void Reset();
    void Update(const uint8_t* data, size_t n);
    // Finishes the digest and returns it as 32 lower-case hexadecimal digits.
    std::string HexDigest();

    static std::string Hex(const uint8_t* data, size_t n) {
        CMD5 m;
        m.Update(data, n);
        return m.HexDigest();
    }

private:
    void Transform(const uint8_t block[64]);

    uint32_t state[4];
    uint64_t bitCount;
    uint8_t buffer[64];
    size_t buffered;
};

#endif  // TOOLS_MD5_H
