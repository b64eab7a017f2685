// The receiver statistics of one RTP source; see rtpreceiver.h.
#include "rtp/rtpreceiver.h"

namespace {

const uint32_t kSeqMod = 1u << 16;
const uint64_t kUsPerSecond = 1000000;

// t microseconds in units of rate per second, modulo 2^32 (only differences of it are used).
// Split so that a stream of months does not overflow the product.
uint32_t ToUnits(uint64_t t, uint32_t rate) {
    return uint32_t((t / kUsPerSecond) * rate + (t % kUsPerSecond) * rate / kUsPerSecond);
}

}  // namespace

const uint32_t CRTPReceiver::kMaxDropout;
const uint32_t CRTPReceiver::kMaxMisorder;
const uint32_t CRTPReceiver::kMinSequential;
const uint32_t CRTPReceiver::kWindow;

bool CRTPReceiver::OnPacket(uint16_t sequence, uint32_t rtpTimestamp, uint64_t arrivalUs) {
    if (!started) {
        // A.1: a new source is on probation until kMinSequential packets came in sequence.
        started = true;
        InitSequence(sequence);
        maxSeq = uint16_t(sequence - 1);
        probation = kMinSequential;
    }
    const uint32_t duplicatesBefore = duplicates;
    if (!UpdateSequence(sequence)) return false;
    // A duplicate is received, but its transit says nothing new about the network's.
    if (duplicates == duplicatesBefore) UpdateJitter(rtpTimestamp, arrivalUs);
    return true;
}

void CRTPReceiver::InitSequence(uint16_t sequence) {
    baseSeq = sequence;
    maxSeq = sequence;
    badSeq = kSeqMod + 1;  // matches no sequence number
    cycles = 0;
    received = 0;
    receivedPrior = 0;
    expectedPrior = 0;
    seen[0] = 1;
    seen[1] = 0;
    // The timestamps of a restarted source need not follow the old ones.
    hasTransit = false;
}

// RFC 3550 A.1, with the window of sequence numbers that came for duplicates and late packets.
bool CRTPReceiver::UpdateSequence(uint16_t sequence) {
    uint16_t delta = uint16_t(sequence - maxSeq);
    if (probation > 0) {
        if (sequence == uint16_t(maxSeq + 1)) {
            --probation;
            maxSeq = sequence;
            if (probation == 0) {
                InitSequence(sequence);
                counting = true;
                ++received;
                return true;
            }
        } else {
            probation = kMinSequential - 1;
            maxSeq = sequence;
        }
        return false;
    }
    if (delta == 0) {
        ++duplicates;
        ++received;
        return true;
    }
    if (delta < kMaxDropout) {
        // Ahead, with a gap of delta - 1 lost so far.
        if (sequence < maxSeq) cycles += kSeqMod;
        maxSeq = sequence;
        if (delta >= 128) {
            seen[0] = seen[1] = 0;
        } else if (delta >= 64) {
            seen[1] = seen[0] << (delta - 64);
            seen[0] = 0;
        } else {
            seen[1] = (seen[1] << delta) | (seen[0] >> (64 - delta));
            seen[0] <<= delta;
        }
        seen[0] |= 1;
    } else if (delta <= kSeqMod - kMaxMisorder) {
        // A jump too far to be loss: the sender may have restarted its numbering. Two packets in
        // sequence after the jump confirm it, and the counts start over.
        if (sequence != badSeq) {
            badSeq = (sequence + 1u) & (kSeqMod - 1);
            return false;
        }
        InitSequence(sequence);
    } else {
        // Behind the highest: late (it counts, so it is not lost) or a duplicate.
        uint32_t behind = uint16_t(maxSeq - sequence);
        if (behind > ExtendedHighest() - baseSeq) return false;  // before the first counted
        uint64_t& word = seen[behind / 64];
        uint64_t bit = uint64_t(1) << (behind % 64);
        if (word & bit)
            ++duplicates;
        else
            word |= bit;
    }
    ++received;
    return true;
}

// RFC 3550 A.8 in its integer form: J += |D| - J/16 over a value scaled by 16.
void CRTPReceiver::UpdateJitter(uint32_t rtpTimestamp, uint64_t arrivalUs) {
    if (clockRate == 0) return;
    if (firstArrivalUs == 0) firstArrivalUs = arrivalUs;
    uint32_t arrival = ToUnits(arrivalUs - firstArrivalUs, clockRate);
    uint32_t t = arrival - rtpTimestamp;
    if (hasTransit) {
        int32_t d = int32_t(t - transit);
        uint64_t magnitude = d < 0 ? uint64_t(-int64_t(d)) : uint64_t(d);
        jitter16 += magnitude - ((jitter16 + 8) >> 4);
    }
    transit = t;
    hasTransit = true;
}

void CRTPReceiver::OnSenderReport(const CRTCPSenderInfo& info, uint64_t arrivalUs) {
    hasSr = true;
    sr = info;
    srArrivalUs = arrivalUs;
}

int32_t CRTPReceiver::CumulativeLost() const {
    int64_t lost = int64_t(Expected()) - received;
    if (lost > 0x7FFFFF) return 0x7FFFFF;
    if (lost < -0x800000) return -0x800000;
    return int32_t(lost);
}

// RFC 3550 A.3: the fraction lost over the interval since the last report.
bool CRTPReceiver::BuildReport(uint64_t nowUs, CRTCPReportBlock& block) {
    if (!counting) return false;
    uint32_t expected = Expected();
    uint32_t expectedInterval = expected - expectedPrior;
    uint32_t receivedInterval = received - receivedPrior;
    expectedPrior = expected;
    receivedPrior = received;
    int64_t lostInterval = int64_t(expectedInterval) - receivedInterval;

    block.ssrc = ssrc;
    block.fractionLost = 0;
    if (expectedInterval > 0 && lostInterval > 0) {
        uint64_t fraction = (uint64_t(lostInterval) << 8) / expectedInterval;
        block.fractionLost = uint8_t(fraction > 255 ? 255 : fraction);
    }
    block.cumulativeLost = CumulativeLost();
    block.highestSequence = ExtendedHighest();
    uint64_t jitter = jitter16 >> 4;
    block.jitter = uint32_t(jitter > UINT32_MAX ? UINT32_MAX : jitter);
    block.lsr = 0;
    block.dlsr = 0;
    if (hasSr) {
        block.lsr = uint32_t(sr.ntp >> 16);
        uint64_t delay = nowUs > srArrivalUs ? (nowUs - srArrivalUs) * 65536 / kUsPerSecond : 0;
        block.dlsr = uint32_t(delay > UINT32_MAX ? UINT32_MAX : delay);
    }
    return true;
}

bool CRTPReceiver::NtpOf(uint32_t rtpTimestamp, uint64_t& ntp) const {
    if (!hasSr || clockRate == 0) return false;
    // Signed: a timestamp sampled before the SR lies before its NTP time.
    int32_t delta = int32_t(rtpTimestamp - sr.rtpTimestamp);
    uint64_t ticks = delta < 0 ? uint64_t(-int64_t(delta)) : uint64_t(delta);
    uint64_t offset = ((ticks / clockRate) << 32) + ((ticks % clockRate) << 32) / clockRate;
    ntp = delta < 0 ? sr.ntp - offset : sr.ntp + offset;
    return true;
}
