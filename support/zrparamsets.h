// Parameter sets of an H.264 or H.265 stream: the latest unit of each id, kept per kind (VPS,
// SPS, PPS), and the Annex B prefix of the sets a key frame does not carry in band.
#ifndef ZR_PARAMSETS_H
#define ZR_PARAMSETS_H

#include <cstddef>
#include <cstdint>
#include <vector>

class CZrParamSets {
public:
    enum Kind { VPS, SPS, PPS, KINDS };

    // Stores the NAL header bytes and the bytes after them as the unit of this kind and id,
    // replacing an earlier unit of the same id.
    void Store(Kind kind, uint32_t id, const uint8_t* header, size_t headerLength,
               const uint8_t* data, int32_t n);
    bool Has(Kind kind) const { return !units[kind].empty(); }
    // Bytes of the start-code-prefixed units, VPS then SPS then PPS, leaving out each kind whose
    // in-band flag is set in flags (SPS 0x100, PPS 0x200, VPS 0x400). GetData writes them and
    // returns the same count.
    size_t GetLength(uint16_t flags) const;
    size_t GetData(uint8_t* target, uint16_t flags) const;

private:
    struct Unit {
        uint32_t id;
        std::vector<uint8_t> bytes;  // NAL header included
    };
    std::vector<Unit> units[KINDS];
};

#endif
