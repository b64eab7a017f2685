// The receiver statistics of one RTP source (RFC 3550 appendix A): sequence validity and the
// extended highest sequence (A.1), expected and lost packets (A.3), interarrival jitter (A.8),
// the last sender report, and from them a report block and the wall-clock time of a timestamp.
//
// As RFC 3550 6.4.1 defines the cumulative loss, every packet received counts, late ones and
// duplicates too (so the loss may go negative), as senders and other receivers count it; a
// bitmap of the last kWindow sequence numbers tells the duplicates apart for Duplicates().
// Times are a monotonic clock in microseconds.
#ifndef RTP_RECEIVER_H
#define RTP_RECEIVER_H

#include <cstdint>

#include "rtp/rtcp.h"

class CRTPReceiver {
public:
    static const uint32_t kMaxDropout = 3000;
    static const uint32_t kMaxMisorder = 100;
    static const uint32_t kMinSequential = 2;
    static const uint32_t kWindow = 128;  // covers kMaxMisorder

    CRTPReceiver() : CRTPReceiver(0, 0) {}
    CRTPReceiver(uint32_t ssrc, uint32_t clockRate) : ssrc(ssrc), clockRate(clockRate) {}

    // One RTP packet of this source. True when it counts: in sequence once probation is over,
    // late within kMaxMisorder (a duplicate too), or the second of a restart after a jump; false
    // during probation and for the first packet of a jump (kept as the possible restart).
    bool OnPacket(uint16_t sequence, uint32_t rtpTimestamp, uint64_t arrivalUs);
    // A sender report of this source, received at arrivalUs.
    void OnSenderReport(const CRTCPSenderInfo& info, uint64_t arrivalUs);

    // The report block as of nowUs, and the start of the next report interval. False, and
    // nothing changed, while no packet has counted yet.
    bool BuildReport(uint64_t nowUs, CRTCPReportBlock& block);
    // The NTP time (32.32) at which the sender sampled rtpTimestamp, from the last SR's mapping of
    // the two clocks; false before any SR.
    bool NtpOf(uint32_t rtpTimestamp, uint64_t& ntp) const;

    // The last sender report, and forgetting it (an SR found absurd leaves no mapping behind).
    bool HasSenderReport() const { return hasSr; }
    const CRTCPSenderInfo& LastSenderReport() const { return sr; }
    void ForgetSenderReport() { hasSr = false; }
    // A packet has counted: the source has a report block.
    bool Counting() const { return counting; }

    uint32_t Ssrc() const { return ssrc; }
    uint32_t ExtendedHighest() const { return cycles + maxSeq; }
    uint32_t Expected() const { return counting ? ExtendedHighest() - baseSeq + 1 : 0; }
    uint32_t Received() const { return received; }
    int32_t CumulativeLost() const;  // clamped to the 24-bit signed range
    uint32_t Jitter() const { return uint32_t(jitter16 >> 4); }
    uint32_t Duplicates() const { return duplicates; }

private:
    void InitSequence(uint16_t sequence);
    bool UpdateSequence(uint16_t sequence);
    void UpdateJitter(uint32_t rtpTimestamp, uint64_t arrivalUs);

    uint32_t ssrc;
    uint32_t clockRate;

    // A.1
    bool started = false;
    bool counting = false;  // probation over
    uint32_t probation = 0;
    uint16_t maxSeq = 0;
    uint32_t cycles = 0;  // wraps counted, shifted by 16
    uint32_t baseSeq = 0;
    uint32_t badSeq = 0;
    uint32_t received = 0;
    uint32_t duplicates = 0;
    uint64_t seen[kWindow / 64] = {};  // bit i of the window: maxSeq - i came

    // A.3
    uint32_t expectedPrior = 0;
    uint32_t receivedPrior = 0;

    // A.8, jitter scaled by 16 as the RFC's integer form keeps it
    bool hasTransit = false;
    uint32_t transit = 0;
    uint64_t jitter16 = 0;
    uint64_t firstArrivalUs = 0;

    // The last SR
    bool hasSr = false;
    CRTCPSenderInfo sr;
    uint64_t srArrivalUs = 0;
};

#endif
