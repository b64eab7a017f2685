// The session's RTCP: receiver reports of its tracks from the PLAY reply on, the first datagram
// out of a UDP track, and the end of the session when its sources have all said BYE.
#include <algorithm>
#include <cstdio>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "support/zrrandom.h"
#include "support/zrtime.h"

namespace {

// The next report within the last fifth before the period ends: streams started together
// spread their reports out, and no period is longer than kReportPeriodMs.
uint32_t NextReportMs() {
    uint16_t r = 0;
    ZrRandomBytes(&r, sizeof(r));
    const uint32_t span = CRTSPClient::kReportPeriodMs / 5;
    return CRTSPClient::kReportPeriodMs - span + r % (span + 1);
}

}  // namespace

const uint32_t CRTSPClient::kReportPeriodMs;
const uint32_t CRTSPClient::kReportQueueLimit;

void CRTSPClient::MakeReportIdentity() {
    // One SSRC and CNAME for the stream's life: a random CNAME names no host or user.
    uint32_t bytes[3] = {};
    while (bytes[0] == 0) ZrRandomBytes(bytes, sizeof(bytes));
    reportSsrc = bytes[0];
    std::snprintf(cname, sizeof(cname), "zr-%08x%08x", bytes[1], bytes[2]);
}

void CRTSPClient::StartReports() {
    uint32_t slots = 0;
    if (videoTrack != nullptr) slots |= 1u << 0;
    if (audioTrack != nullptr) slots |= 1u << 1;
    timeline->Reset(slots, options.cameraTime);
    for (CRTPSocket* track : {videoTrack, audioTrack})
        if (track != nullptr) track->SendOpening();
    SendReports();
}

void CRTSPClient::SendReports() {
    const uint64_t nowUs = CZrTime::MonotonicUs();
    bool queued = false;
    for (CRTPSocket* track : {videoTrack, audioTrack}) {
        if (track == nullptr) continue;
        const int channel = track->ReportChannel();
        if (channel < 0) {
            track->SendReport(nowUs);
            continue;
        }
        if (control.sendBuffer.length + connection().QueuedBytes() > kReportQueueLimit) continue;
        uint8_t frame[4 + CRTCPTrack::kMaxReport];
        const uint32_t n = track->BuildReport(frame + 4, nowUs);
        if (n == 0) continue;
        frame[0] = '$';
        frame[1] = uint8_t(channel);
        frame[2] = uint8_t(n >> 8);
        frame[3] = uint8_t(n);
        const uint32_t from = control.sendBuffer.length;
        control.sendBuffer.AppendDAT(frame, n + 4);
        connection().Queue(control.sendBuffer, from);
        queued = true;
    }
    if (queued && control.handle != -1) {
        OnSend(nullptr);
        connection().Flush();
    }
    reportDueMs = CZrTime::GetTimeMS() + NextReportMs();
}

bool CRTSPClient::EndedByBye() const {
    const CRTPSocket* tracks[2] = {videoTrack, audioTrack};
    bool bye = false;
    for (const CRTPSocket* track : tracks)
        if (track != nullptr && track->Rtcp().Byes() != 0) bye = true;
    if (!bye) return false;
    for (const CRTPSocket* track : tracks)
        if (track != nullptr && !track->Rtcp().AllLeft()) return false;
    return true;
}
