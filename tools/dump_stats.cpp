#include "dump_stats.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

const uint8_t kStampUuid[16] = {'Z', 'R', 'B', 'E', 'N', 'C', 'H', '-',
                                'L', 'A', 'T', 'E', 'N', 'C', 'Y', '!'};
const size_t kStampDigits = 16;
// How far past the start of the frame, or of its last parameter set, the stamp is looked for.
const size_t kScanBytes = 128;

// Parameter sets and delimiters that may stand in front of the SEI: H.264 SPS, PPS, AUD;
// H.265 VPS, SPS, PPS, AUD.
bool IsPrefixNal(uint8_t header) {
    uint8_t h264 = header & 0x1f;
    uint8_t h265 = (header >> 1) & 0x3f;
    return h264 == 7 || h264 == 8 || h264 == 9 || (h265 >= 32 && h265 <= 35);
}

int HexValue(uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseSendStamp(const uint8_t* data, size_t length, uint64_t& sendUs) {
    if (data == nullptr) return false;
    size_t limit = std::min(length, kScanBytes);
    // Each parameter set moves the end of the scan window on.
    for (size_t i = 0; i + 3 < limit; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && IsPrefixNal(data[i + 3]))
            limit = std::min(length, i + 3 + kScanBytes);
    }
    const void* hit = memmem(data, limit, kStampUuid, sizeof kStampUuid);
    if (hit == nullptr) return false;
    size_t at = size_t(static_cast<const uint8_t*>(hit) - data) + sizeof kStampUuid;
    if (at + kStampDigits > length) return false;
    uint64_t v = 0;
    for (size_t k = 0; k < kStampDigits; ++k) {
        int d = HexValue(data[at + k]);
        if (d < 0) return false;
        v = (v << 4) | uint64_t(d);
    }
    sendUs = v;
    return true;
}

uint64_t RealTimeUs() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

void CDumpLatency::Add(const uint8_t* data, size_t length) {
    uint64_t sent = 0;
    if (!ParseSendStamp(data, length, sent)) return;
    const uint64_t now = RealTimeUs();
    if (firstUs == 0) firstUs = now;
    if (now - firstUs < settleUs) return;
    samples.push_back(int64_t(now) - int64_t(sent));
}

std::string CDumpLatency::JsonKeys() {
    if (samples.empty()) return std::string();
    auto at = [this](double q) {
        size_t k = size_t(q * double(samples.size() - 1) + 0.5);
        std::nth_element(samples.begin(), samples.begin() + k, samples.end());
        return double(samples[k]) / 1000.0;
    };
    char text[96];
    double p50 = at(0.50), p99 = at(0.99);
    std::snprintf(text, sizeof text, ",\"latency_ms_p50\":%.3f,\"latency_ms_p99\":%.3f", p50, p99);
    return text;
}
