// The captures of tests/fixtures/quirks/: each file begins with one line "# how it was made",
// followed by the server's bytes exactly as they came.
#ifndef TESTS_SUPPORT_QUIRK_FIXTURE_H
#define TESTS_SUPPORT_QUIRK_FIXTURE_H

#include <fstream>
#include <iterator>
#include <string>

// The bytes of a capture without its first line; "" when the file cannot be read.
inline std::string ReadQuirk(const std::string& name) {
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/tests/fixtures/quirks/" + name,
                     std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = text.find('\n');
    return end == std::string::npos ? std::string() : text.substr(end + 1);
}

#endif
