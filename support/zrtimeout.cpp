/*
 * Stores an absolute deadline that callers must poll; nothing fires by itself.
 */
#include "support/zrtimeout.h"

#include "support/zrtime.h"

CZrTimeout::CZrTimeout(uint32_t ms) {
    Setup(ms);
}

void CZrTimeout::Setup(uint32_t ms) {
    duration = ms;
    deadline = ms ? CZrTime::GetTimeMS() + ms : 0;
}

bool CZrTimeout::Check(uint32_t, bool rearm) {
    if (duration == 0) return false;
    uint64_t now = CZrTime::GetTimeMS();
    if (now < deadline) return false;
    // Counted from now, not the old deadline, so a late check skips missed periods.
    if (rearm) deadline = now + duration;
    return true;
}

uint32_t CZrTimeout::Remaining() const {
    if (duration == 0) return 0;
    uint64_t now = CZrTime::GetTimeMS();
    // Compared first, since the unsigned difference would wrap past the deadline.
    return now >= deadline ? 0 : uint32_t(deadline - now);
}
