#include "rtp/rtpframerate.h"

#include <algorithm>

const uint32_t CRTPFrameRate::kWindow;
const int64_t CRTPFrameRate::kMaxStep;
const int64_t CRTPFrameRate::kMaxDivisor;

double CRTPFrameRate::AddFrame(uint32_t timestamp, const uint32_t* next) {
    // Timestamps are unwrapped by their signed 32-bit difference to the previous frame.
    int64_t step = int32_t(timestamp - lastTimestamp);
    if (count > 0 && (step > kMaxStep || step < -kMaxStep)) Reset();
    int64_t time = count > 0 ? lastTime + step : 0;
    lastTimestamp = timestamp;
    lastTime = time;
    times[nextSlot] = time;
    nextSlot = (nextSlot + 1) % kWindow;
    if (count < kWindow) ++count;
    int64_t ahead = next != nullptr ? int32_t(*next - timestamp) : 0;
    bool useNext = ahead != 0 && ahead <= kMaxStep && ahead >= -kMaxStep;
    uint32_t support = 0;
    double estimate = Estimate(time + ahead, useNext, support);
    // One step of more than a second more likely spans a loss than one slow frame.
    if (support >= 2 || (support == 1 && rate == 0.0 && estimate >= 1.0)) rate = estimate;
    return rate;
}

double CRTPFrameRate::Estimate(int64_t extra, bool useExtra, uint32_t& support) const {
    support = 0;
    int64_t sorted[kWindow + 1];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i)
        sorted[n++] = times[i];
    if (useExtra) sorted[n++] = extra;
    std::sort(sorted, sorted + n);
    int64_t steps[kWindow];
    uint32_t m = 0;
    for (uint32_t i = 1; i < n; ++i)
        if (sorted[i] > sorted[i - 1]) steps[m++] = sorted[i] - sorted[i - 1];
    if (m == 0) return 0.0;
    const int64_t smallest = *std::min_element(steps, steps + m);
    for (int64_t divisor = 1; divisor <= kMaxDivisor; ++divisor) {
        // Each step as a count of intervals of smallest / divisor: it must lie within a tenth of
        // a whole count (in integers: |step * divisor - count * smallest| * 10 <= smallest).
        int64_t intervals = 0, span = 0;
        bool whole = true;
        for (uint32_t i = 0; i < m && whole; ++i) {
            int64_t count = (steps[i] * divisor * 2 + smallest) / (smallest * 2);
            int64_t off = steps[i] * divisor - count * smallest;
            whole = count > 0 && (off < 0 ? -off : off) * 10 <= smallest;
            intervals += count;
            span += steps[i];
        }
        if (whole) {
            support = m;
            return 90000.0 * double(intervals) / double(span);
        }
    }
    return 0.0;
}
