#include "support/zrrandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <random>

void ZrRandomBytes(void* out, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(out);
    // A large request may be answered in parts; a signal may cut one short.
    while (n > 0) {
        ssize_t got = getrandom(p, n, GRND_NONBLOCK);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        p += got;
        n -= size_t(got);
    }
    if (n == 0) return;
    std::random_device device;
    for (; n > 0; --n)
        *p++ = uint8_t(device());
}
