#include "rtp/rtpframerate.h"

#include <algorithm>

const uint32_t CRTPFrameRate::kWindow;
const int64_t CRTPFrameRate::kMaxStep;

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
    if (next == nullptr) return Estimate(0, false);
    int64_t ahead = int32_t(*next - timestamp);
    return Estimate(time + ahead, ahead != 0 && ahead <= kMaxStep && ahead >= -kMaxStep);
}

double CRTPFrameRate::Estimate(int64_t extra, bool useExtra) const {
    int64_t sorted[kWindow + 1];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i)
        sorted[n++] = times[i];
    if (useExtra) sorted[n++] = extra;
    std::sort(sorted, sorted + n);
    int64_t smallest = 0;
    for (uint32_t i = 1; i < n; ++i) {
        int64_t step = sorted[i] - sorted[i - 1];
        if (step > 0 && (smallest == 0 || step < smallest)) smallest = step;
    }
    if (smallest == 0) return 0.0;
    int64_t sum = 0, steps = 0;
    for (uint32_t i = 1; i < n; ++i) {
        int64_t step = sorted[i] - sorted[i - 1];
        if (step > 0 && 2 * step <= 3 * smallest) {
            sum += step;
            ++steps;
        }
    }
    return 90000.0 * double(steps) / double(sum);
}
