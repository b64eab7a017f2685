// The start-code scan that every fragmented unit goes through, in each form this processor
// runs, against a plain byte-by-byte search: codes at every offset of short and block-sized
// buffers, near misses, and long runs of zeros that put a candidate in every block.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "rtp/rtpannexb.h"

namespace {

uint32_t PlainFind(const std::vector<uint8_t>& b) {
    for (size_t s = 0; s + 3 <= b.size(); ++s)
        if (b[s] == 0 && b[s + 1] == 0 && b[s + 2] == 1) return uint32_t(s);
    return uint32_t(b.size());
}

// Every form of the scan this processor runs, which must agree; returns their answer.
uint32_t Find(const std::vector<uint8_t>& b) {
    const uint32_t n = uint32_t(b.size());
    const uint32_t basic = FindStartCodeBasic(b.data(), n);
#if defined(ZR_WIDE_SCAN)
    if (WideScanAvailable()) {
        EXPECT_EQ(FindStartCodeAvx2(b.data(), n), basic) << "wide, length " << n;
    }
#endif
    EXPECT_EQ(FindStartCode(b.data(), n), basic) << "length " << n;
    return basic;
}

// Bytes without zeros, so that only what a case plants can match.
std::vector<uint8_t> Filler(size_t n, std::mt19937& rng) {
    std::vector<uint8_t> b(n);
    for (uint8_t& c : b) c = uint8_t(1 + rng() % 255);
    return b;
}

TEST(AnnexB, StartCodeAtEveryOffset) {
    std::mt19937 rng(7);
    for (size_t n = 0; n <= 140; ++n) {  // past a 128-byte block and two of 64 bytes
        EXPECT_EQ(Find(Filler(n, rng)), n) << "no code, length " << n;
        for (size_t at = 0; at + 3 <= n; ++at) {
            std::vector<uint8_t> b = Filler(n, rng);
            b[at] = 0, b[at + 1] = 0, b[at + 2] = 1;
            ASSERT_EQ(Find(b), at) << "length " << n << ", code at " << at;
            // Cut one byte short of the code: not found.
            std::vector<uint8_t> cut(b.begin(), b.begin() + long(at + 2));
            ASSERT_EQ(Find(cut), cut.size()) << "cut code, length " << n << ", at " << at;
        }
    }
}

TEST(AnnexB, NearMissesAndZeroRuns) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"emulation prevention", {0x65, 0, 0, 3, 1, 0, 0, 3, 0, 0, 2, 0, 0, 3, 0, 0, 3}},
        {"00 01 without the second zero", {9, 0, 1, 9, 0, 1, 9, 0, 1, 9, 0, 1, 9, 0, 1, 9, 0, 1}},
        {"four-byte code after zeros", std::vector<uint8_t>(40, 0)},
        {"01 00 00 reversed", {1, 0, 0, 1, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7}},
    };
    cases[2].bytes.push_back(1);  // a run of zeros ending 00 01: the code is its last three
    for (const Case& c : cases) EXPECT_EQ(Find(c.bytes), PlainFind(c.bytes)) << c.name;

    // Random data dense with zeros and ones: every block holds candidates.
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> b(rng() % 300);
        for (uint8_t& c : b) c = uint8_t(rng() % 4 == 0 ? rng() % 3 : 0);
        ASSERT_EQ(Find(b), PlainFind(b)) << "round " << round;
    }
}

}  // namespace
