// Received bit-rate meter: bytes counted in slots of `slot` ms over a window of `window` ms.
#ifndef ZR_BITRATE_H
#define ZR_BITRATE_H

#include <atomic>
#include <cstdint>

#include "ZrRtsp.h"

class CNETBitRate : public CZrObject {
public:
    CNETBitRate(uint32_t slot = 1000, uint32_t window = 5000);
    void Update(uint32_t bytes, uint32_t reserved = 0);  // worker thread
    // Bits per second over the time the window really covers: from the start of its oldest
    // slot, or from the first byte counted when that came later, to now. Any thread.
    uint32_t GetRate(uint32_t reserved = 0);

private:
    static const int kMaxSlots = 64;
    uint32_t slotMs, slots;
    CZrMutex lock;
    uint64_t slotBytes[kMaxSlots] = {};
    uint64_t slotIndex[kMaxSlots] = {};  // the absolute slot number each entry counts
    uint64_t firstUpdateMs = 0;          // time of the first Update; 0 before it
};

#endif
