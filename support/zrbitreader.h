// Bit reader over an H.264/H.265 RBSP: fixed-width fields and exp-Golomb codes, most significant
// bit first. Every read is bounded; a read past the end or an over-long code sets `failed` and
// returns 0, so a parser reads its fields in a row and checks `failed` once where it matters.
#ifndef ZR_BITREADER_H
#define ZR_BITREADER_H

#include <cstddef>
#include <cstdint>
#include <vector>

class CZrBitReader {
public:
    CZrBitReader(const uint8_t* data, size_t length) : data(data), bits(length * 8) {}

    uint32_t ReadBits(uint32_t n) {
        if (n > 32 || n > bits - pos) {
            Fail();
            return 0;
        }
        uint32_t v = 0;
        for (uint32_t i = 0; i < n; ++i, ++pos)
            v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1);
        return v;
    }
    bool ReadFlag() { return ReadBits(1) != 0; }
    void Skip(uint32_t n) {
        if (n > bits - pos) {
            Fail();
            return;
        }
        pos += n;
    }

    // ue(v): a code with more than 31 leading zeros cannot be a 32-bit value and is refused.
    uint32_t ReadUE() {
        uint32_t zeros = 0;
        while (!failed && ReadBits(1) == 0) {
            if (++zeros > 31) {
                Fail();
                return 0;
            }
        }
        if (failed) return 0;
        uint64_t v = (uint64_t(1) << zeros) - 1 + ReadBits(zeros);
        return failed ? 0 : uint32_t(v);
    }
    // se(v): 1, -1, 2, -2, ... from codes 1, 2, 3, 4, ...
    int32_t ReadSE() {
        uint32_t k = ReadUE();
        return (k & 1) ? int32_t((k + 1) / 2) : -int32_t(k / 2);
    }
    // ue(v) that must not exceed max; a larger value fails the read.
    uint32_t ReadUE(uint32_t max) {
        uint32_t v = ReadUE();
        if (v > max) Fail();
        return failed ? 0 : v;
    }

    // Marks a value that read well but makes no sense: the reader then fails like a short read.
    void Fail() {
        failed = true;
        pos = bits;
    }
    bool Failed() const { return failed; }
    size_t Remaining() const { return bits - pos; }

    // The RBSP of a NAL unit payload: every emulation-prevention byte (the 03 of 00 00 03) is
    // removed.
    static std::vector<uint8_t> Unescape(const uint8_t* p, size_t n) {
        std::vector<uint8_t> out;
        out.reserve(n);
        size_t zeros = 0;
        for (size_t i = 0; i < n; ++i) {
            if (zeros >= 2 && p[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = p[i] == 0 ? zeros + 1 : 0;
            out.push_back(p[i]);
        }
        return out;
    }

private:
    const uint8_t* data;
    size_t bits;
    size_t pos = 0;
    bool failed = false;
};

#endif
