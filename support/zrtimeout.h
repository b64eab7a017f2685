// Millisecond timer read through the monotonic clock of CZrTime. Duration 0 means disarmed.
#ifndef ZR_TIMEOUT_H
#define ZR_TIMEOUT_H

#include <cstdint>

class CZrTimeout {
public:
    explicit CZrTimeout(uint32_t ms = 0);
    void Setup(uint32_t ms);  // arms with a deadline ms ahead (0 disarms)
    // True only when armed and past the deadline.
    bool Check(uint32_t reserved = 0, bool rearm = false);
    // Milliseconds left before the deadline (0 when past or disarmed).
    uint32_t Remaining() const;

    uint32_t duration = 0;
    uint64_t deadline = 0;
};

#endif
