// The receiver side of RTCP for one track; see rtcptrack.h.
#include "rtp/rtcptrack.h"

#include "rtp/rtpsync.h"

namespace {

// Network byte order. Each byte is widened before its shift, since a promoted int would overflow
// for a first byte of 0x80 or more.
uint32_t ReadU32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// A clock that moved more than a day from where the last report's clock ran to is not one the
// frames can follow.
const int64_t kMaxClockStepUs = 86400LL * 1000000;

}  // namespace

const uint32_t CRTCPTrack::kMaxSources;
const uint32_t CRTCPTrack::kMaxReport;

// Count 0 makes the old entries unreachable, and Take rebuilds each with the new clock rate before
// it is used again.
void CRTCPTrack::Setup(uint32_t rate, CRTPSync* timeline, int place) {
    clockRate = rate;
    sync = timeline;
    slot = place;
    count = 0;
}

// Never null. A known source comes back with lastHeardUs and left as they were. The slot pointed
// to may go to another source in a later Take.
CRTCPTrack::Source* CRTCPTrack::Take(uint32_t ssrc, uint64_t nowUs) {
    for (uint32_t i = 0; i < count; ++i)
        if (sources[i].receiver.Ssrc() == ssrc) return &sources[i];
    Source* place = &sources[0];
    if (count < kMaxSources) {
        place = &sources[count++];
    } else {
        // With times 50, 20, 90 and 20, slot 1 is replaced: the strict comparison keeps the first
        // of equals.
        for (uint32_t i = 1; i < count; ++i)
            if (sources[i].lastHeardUs < place->lastHeardUs) place = &sources[i];
    }
    place->receiver = CRTPReceiver(ssrc, clockRate);
    place->lastHeardUs = nowUs;
    place->left = false;
    return place;
}

const CRTPReceiver* CRTCPTrack::Find(uint32_t ssrc) const {
    for (uint32_t i = 0; i < count; ++i)
        if (sources[i].receiver.Ssrc() == ssrc) return &sources[i].receiver;
    return nullptr;
}

void CRTCPTrack::OnRtp(const uint8_t* packet, uint32_t n, uint64_t arrivalUs) {
    if (n < 12 || (packet[0] >> 6) != 2) return;
    const uint32_t ssrc = ReadU32(packet + 8);
    // The usual single source skips the search. Without the count test, an entry left from before
    // Setup could match.
    Source* s = count != 0 && sources[0].receiver.Ssrc() == ssrc ? &sources[0]
                                                                 : Take(ssrc, arrivalUs);
    s->lastHeardUs = arrivalUs;
    s->left = false;  // a source that said BYE and sends again is back
    s->receiver.OnPacket(uint16_t((packet[2] << 8) | packet[3]), ReadU32(packet + 4), arrivalUs);
}

void CRTCPTrack::OnSenderInfo(uint32_t ssrc, const CRTCPSenderInfo& info, uint64_t arrivalUs,
                              int64_t wallUs) {
    ++senderReports;
    Source* s = Take(ssrc, arrivalUs);
    CRTPReceiver& r = s->receiver;
    bool plausible = CRTPSync::IsPlausible(info.ntp);
    if (plausible && r.HasSenderReport() && clockRate != 0) {
        // Where the last report's clock says this RTP time lies, against what this one says.
        uint64_t expected = 0;
        r.NtpOf(info.rtpTimestamp, expected);
        // Positive when the new clock is ahead. Five seconds gives 5,000,000 and passes; two days
        // gives 172,800,000,000, over the limit of 86,400,000,000, and the report is refused.
        const int64_t step = CRTPSync::NtpToUnixUs(info.ntp) - CRTPSync::NtpToUnixUs(expected);
        plausible = step < kMaxClockStepUs && step > -kMaxClockStepUs;
    }
    if (!plausible) {
        // The frames go back to their local anchor; a later report may start a new mapping.
        const bool hadMapping = r.HasSenderReport();
        r.ForgetSenderReport();
        // hadMapping is read before the mapping is forgotten, so the timeline hears of a jump only
        // when there was a mapping to lose.
        if (sync != nullptr && hadMapping) sync->OnClockJump(slot);
        return;
    }
    // Stored only after the check above, which needs the previous report to work out the expected
    // time.
    r.OnSenderReport(info, arrivalUs);
    if (sync != nullptr) sync->OnSenderReport(slot, info.ntp, wallUs);
}

void CRTCPTrack::OnRtcp(const uint8_t* data, uint32_t n, uint64_t arrivalUs, int64_t wallUs,
                        uint32_t ownSsrc) {
    CRTCPReader reader(data, n);
    CRTCPPacket packet;
    while (reader.Next(packet)) {
        switch (packet.type) {
            case kRtcpSR:
            case kRtcpRR: {
                CRTCPReport report;
                if (!ParseRtcpReport(packet, report)) {
                    ++dropped;
                    break;
                }
                if (report.hasSenderInfo && report.ssrc != ownSsrc)
                    OnSenderInfo(report.ssrc, report.sender, arrivalUs, wallUs);
                break;
            }
            case kRtcpBYE: {
                CRTCPBye bye;
                if (!ParseRtcpBye(packet, bye)) {
                    ++dropped;
                    break;
                }
                // One BYE adds one to byes however many sources it names, and nothing if it names
                // only ownSsrc or nobody. An untracked source still counts, though no entry is
                // marked.
                bool counted = false;
                for (uint32_t i = 0; i < bye.count; ++i) {
                    const uint32_t ssrc = bye.Ssrc(i);
                    if (ssrc == ownSsrc) continue;
                    counted = true;
                    for (uint32_t k = 0; k < count; ++k)
                        if (sources[k].receiver.Ssrc() == ssrc) sources[k].left = true;
                }
                if (counted) ++byes;
                break;
            }
            default:  // SDES and APP say nothing a receiver acts on; others are unknown
                break;
        }
    }
    if (reader.Failed()) ++dropped;
}

bool CRTCPTrack::AllLeft() const {
    for (uint32_t i = 0; i < count; ++i)
        if (!sources[i].left) return false;
    return true;
}

uint32_t CRTCPTrack::BuildReport(uint8_t* out, uint64_t nowUs, uint32_t ownSsrc,
                                 const char* cname, uint8_t cnameLength) {
    CRTCPReportBlock blocks[kMaxSources];
    uint32_t written = 0;
    // An entry of blocks is kept only when written advances, so a refused source's entry is
    // reused. With none kept, the RR still goes out, without blocks.
    for (uint32_t i = 0; i < count; ++i)
        if (!sources[i].left && sources[i].receiver.BuildReport(nowUs, blocks[written])) ++written;
    // Four blocks and 64 bytes of CNAME take 104 + 76 = 180 bytes, within the 188 of kMaxReport,
    // which out must have room for.
    if (cnameLength > 64) cnameLength = 64;
    return BuildRtcpReceiverReport(out, kMaxReport, ownSsrc, blocks, written, cname, cnameLength);
}

bool CRTCPTrack::NtpOf(uint32_t ssrc, uint32_t rtpTimestamp, uint64_t& ntp) const {
    const CRTPReceiver* r = Find(ssrc);
    return r != nullptr && r->NtpOf(rtpTimestamp, ntp);
}
