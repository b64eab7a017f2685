// Frame rate of a video track from the RTP timestamps of its frames.
//
// Frames arrive in decode order: with B-frames their timestamps step back and forth (I0 P3 B1
// B2 P6 ...), and a lost or dropped frame leaves a hole. Sorted, the recent timestamps of a
// stream are its presentation times whatever the order they came in, and every step between
// neighbours is a whole number of frame intervals: one, or several at a hole. The interval is
// the largest fraction of the smallest step (itself, a half, a third...) of which every step is
// a multiple, within a tenth of it; averaged over the steps, so that a camera's jitter on its
// timestamps cancels out. An estimate resting on one step is taken only while there is none,
// and only for a step of at most a second.
#ifndef RTP_FRAMERATE_H
#define RTP_FRAMERATE_H

#include <cstdint>

class CRTPFrameRate {
public:
    static const uint32_t kWindow = 32;  // recent frames the estimate looks at
    // A step larger than this is a discontinuity (a new source, a seek), not a frame interval:
    // the window starts again.
    static const int64_t kMaxStep = 5 * 90000;
    // The smallest step is tried as up to this many intervals.
    static const int64_t kMaxDivisor = 6;

    // Adds the timestamp of a delivered frame (90 kHz). `next`, when known, is the timestamp of
    // the frame that follows it; it takes part in this estimate only, so that the first frame
    // has one. Returns frames per second, 0 while no interval is known.
    double AddFrame(uint32_t timestamp, const uint32_t* next = nullptr);
    // Forgets the frames, not the rate: the next frames show whether it still holds.
    void Reset() { count = nextSlot = 0; }
    // A rate the sender declared (SDP "a=framerate:"), held until two steps agree on one.
    void Seed(double declared) {
        if (rate == 0.0) rate = declared;
    }

private:
    // The rate of the recent frames (and `extra`, when used), and how many steps it rests on.
    double Estimate(int64_t extra, bool useExtra, uint32_t& support) const;

    int64_t times[kWindow] = {};  // unwrapped timestamps, oldest overwritten first
    uint32_t count = 0;           // frames held, up to kWindow
    uint32_t nextSlot = 0;
    uint32_t lastTimestamp = 0;
    int64_t lastTime = 0;
    double rate = 0.0;
};

#endif
