// Parameter-set storage shared by the H.264 and H.265 heads.
#include "support/zrparamsets.h"

#include <cstring>

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};
// In-band flags of a frame, by kind (VPS, SPS, PPS).
const uint16_t kFlags[CZrParamSets::KINDS] = {0x0400, 0x0100, 0x0200};

// A frame with these flags carries the kind in band, so its prefix leaves it out.
bool InBand(int kind, uint16_t flags) {
    return (flags & kFlags[kind]) != 0;
}

}  // namespace

void CZrParamSets::Store(Kind kind, uint32_t id, const uint8_t* header, size_t headerLength,
                         const uint8_t* data, int32_t n) {
    Unit unit;
    unit.id = id;
    unit.bytes.reserve(headerLength + size_t(n));
    unit.bytes.insert(unit.bytes.end(), header, header + headerLength);
    unit.bytes.insert(unit.bytes.end(), data, data + n);
    for (Unit& u : units[kind]) {
        if (u.id == id) {
            u = std::move(unit);
            return;
        }
    }
    units[kind].push_back(std::move(unit));
}

size_t CZrParamSets::GetLength(uint16_t flags) const {
    size_t n = 0;
    for (int kind = 0; kind < KINDS; ++kind) {
        if (InBand(kind, flags)) continue;
        for (const Unit& u : units[kind])
            n += sizeof(kStartCode) + u.bytes.size();
    }
    return n;
}

size_t CZrParamSets::GetData(uint8_t* target, uint16_t flags) const {
    if (target == nullptr) return 0;
    uint8_t* p = target;
    for (int kind = 0; kind < KINDS; ++kind) {
        if (InBand(kind, flags)) continue;
        for (const Unit& u : units[kind]) {
            std::memcpy(p, kStartCode, sizeof(kStartCode));
            std::memcpy(p + sizeof(kStartCode), u.bytes.data(), u.bytes.size());
            p += sizeof(kStartCode) + u.bytes.size();
        }
    }
    return size_t(p - target);
}
