// The units of an aggregation packet (RFC 6184 STAP-A and STAP-B, RFC 7798 AP), read in place
// after the aggregation header (and the DON of a STAP-B):
//   +---------------+---------------+---------- ... ---+---------------+---
//   |    unit size (16, big-endian)  |     NAL unit     |   unit size   | ...
//   +---------------+---------------+---------- ... ---+---------------+---
// A remainder of 4 bytes or fewer ends the packet. A size below the smallest unit (its NAL
// header) or past the end of the payload makes the packet malformed.
#ifndef RTP_AGGREGATE_H
#define RTP_AGGREGATE_H

#include <cstdint>

class CRTPAggregateReader {
public:
    CRTPAggregateReader(const uint8_t* data, uint32_t n, uint32_t minUnitSize)
        : p(data), rest(n), minSize(minUnitSize) {}

    // The next unit and its size, or false at the end of the packet or at a malformed size
    // (then Failed()).
    bool Next(const uint8_t*& unit, uint32_t& size) {
        if (failed || rest <= 4) return false;
        size = (uint32_t(p[0]) << 8) | p[1];
        if (size < minSize || size + 2 > rest) {
            failed = true;
            return false;
        }
        unit = p + 2;
        p += size + 2;
        rest -= size + 2;
        return true;
    }
    bool Failed() const { return failed; }

private:
    const uint8_t* p;
    uint32_t rest;
    uint32_t minSize;
    bool failed = false;
};

#endif
