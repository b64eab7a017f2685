// Random bytes from the kernel, for values a peer must not guess (the tunnel's session cookie).
#ifndef ZR_RANDOM_H
#define ZR_RANDOM_H

#include <cstddef>

// Fills n bytes without waiting: from getrandom(2), or, while the kernel's pool is not ready
// yet (early boot) or the call is missing, from std::random_device for what is left.
void ZrRandomBytes(void* out, size_t n);

#endif
