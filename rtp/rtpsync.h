// CRTPSync: the one timeline of a session's tracks, from their senders' reports (RFC 3550 6.4.1).
//
// Each sender report maps its source's RTP clock to the sender's NTP clock. Once both tracks of a
// session with video and audio have a report, an audio frame and a video frame of the same instant
// map to the same NTP time, whatever delay lay between their packets. That time is placed on the
// local clock by the offset seen at the first report (local wall time of its arrival minus its NTP
// time), so frame times stay near the local time as they were before any report.
//
// With cameraTime, a track whose source has a report stamps its frames with the camera's own
// NTP time instead, and needs no other track.
#ifndef RTP_SYNC_H
#define RTP_SYNC_H

#include <cstdint>

class CRTPSync {
public:
    static const int kSlots = 2;  // video, audio

    // The tracks that take part (bit i for slot i) and the mode; forgets every report.
    void Reset(uint32_t slots, bool cameraTime);
    bool CameraTime() const { return cameraTime; }

    // A usable sender report of slot's source, NTP time ntp, arrived at local wall time wallUs.
    void OnSenderReport(int slot, uint64_t ntp, int64_t wallUs);
    // A report of slot's source was absurd: its clock jumped. The timeline is anchored again at
    // the next usable report, and each track waits for a report of the new clock.
    void OnClockJump(int slot);

    // The local wall time (microseconds since 1970) at which a frame of slot, sampled at the
    // sender's NTP time ntp, is placed. False while the frame keeps its local anchor: not every
    // track has a report yet, or the session has one track (with cameraTime: this slot has none).
    bool WallUsOf(int slot, uint64_t ntp, int64_t& wallUs) const;

    // NTP 32.32 time as microseconds since 1970 (negative before 1970).
    static int64_t NtpToUnixUs(uint64_t ntp);
    // A sender report before 2000 is a camera without a clock.
    static bool IsPlausible(uint64_t ntp);

private:
    uint32_t slots = 0;
    uint32_t reported = 0;  // slots with a report since the last anchor
    bool cameraTime = false;
    bool anchored = false;
    int64_t offsetUs = 0;  // local wall time minus NTP time, both in microseconds since 1970
};

#endif
