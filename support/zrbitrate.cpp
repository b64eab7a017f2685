#include "support/zrbitrate.h"

#include "support/zrtime.h"

// Each slot counts the bytes of one period of slotMs; slotIndex records which absolute period
// (time / slotMs) it holds, so slots left over from an older period read as empty without a
// timer clearing them.

CNETBitRate::CNETBitRate(uint32_t slot, uint32_t window) : slotMs(slot ? slot : 1000) {
    uint32_t n = window / slotMs;
    slots = n < 1 ? 1 : (n > uint32_t(kMaxSlots) ? uint32_t(kMaxSlots) : n);
}

void CNETBitRate::Update(uint32_t bytes, uint32_t) {
    uint64_t now = CZrTime::GetTimeMS();
    uint64_t period = now / slotMs;
    uint32_t i = uint32_t(period % slots);
    CZrGuard guard(lock);
    if (firstUpdateMs == 0) firstUpdateMs = now;
    if (slotIndex[i] != period) {
        slotIndex[i] = period;
        slotBytes[i] = 0;
    }
    slotBytes[i] += bytes;
}

uint32_t CNETBitRate::GetRate(uint32_t) {
    uint64_t now = CZrTime::GetTimeMS();
    uint64_t period = now / slotMs;
    uint64_t total = 0;
    CZrGuard guard(lock);
    if (firstUpdateMs == 0) return 0;
    // The window: the current period, only partly elapsed, and the slots - 1 before it.
    for (uint32_t i = 0; i < slots; ++i)
        if (slotIndex[i] + slots > period && slotIndex[i] <= period) total += slotBytes[i];
    uint64_t oldest = period + 1 >= slots ? (period + 1 - slots) * slotMs : 0;
    uint64_t from = firstUpdateMs > oldest ? firstUpdateMs : oldest;
    uint64_t coveredMs = now > from ? now - from : 0;
    // Right after the first bytes the time they took to arrive is unknown: a rate over less
    // than one slot would overstate them many times.
    if (coveredMs < slotMs) coveredMs = slotMs;
    uint64_t rate = total * 8 * 1000 / coveredMs;
    return rate > UINT32_MAX ? UINT32_MAX : uint32_t(rate);
}
