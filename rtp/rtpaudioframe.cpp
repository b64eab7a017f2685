// Audio frame assembly: one frame per RTP timestamp, with the loss marks of its packets.
#include "rtp/rtpaudioframe.h"

#include "rtp/rtpparser.h"

const uint32_t CRTPMediaAudio::kFrameReserve;

CRTPMediaAudio::CRTPMediaAudio(CRTPSocket* t) : CRTPMedia(t), frame(0, 5) {
    frame.Init(kFrameReserve);
}

CRTPMediaAudio::~CRTPMediaAudio() {}

// The same checks as video. A frame ends on a new timestamp and is handed to PackFrame; a gap
// inside a frame empties it and the packets after the gap are still added. `lost` and
// `startAfterGap` tell the classes that must drop such frames.
int32_t CRTPMediaAudio::OnRecvRTP(CRTPParser* packet) {
    HeaderCheck check;
    int32_t r = CheckHeader(packet, "audio", check);
    if (r != 0) return r;
    if (check.newSource) {
        ResetFrame();
        startAfterGap = true;
        return 0;
    }
    // A packet of a frame already delivered on its marker starts a frame that lacks its head.
    bool afterDelivered = LearnMarker(packet, check);

    if (check.newTimestamp) {
        FinishFrame(check.gap && !check.endedWithMarker);
        if (check.gap) ReportGap();
        startAfterGap = check.gap;
        frameTimestamp = packet->timestamp;
        return 0;
    }
    if (check.gap) {
        ReportGap();
        if (frame.length > 0) ResetFrame();
        lost = true;
    }
    if (afterDelivered) lost = true;
    if (frame.length == 0) frameTimestamp = packet->timestamp;
    return 0;
}

void CRTPMediaAudio::FinishFrame(bool tailMayBeLost) {
    if (frame.length > 0) {
        if (tailMayBeLost) lost = true;
        PackFrame();
        ResetFrame();
    } else if (lost) {
        ResetFrame();
    }
}

void CRTPMediaAudio::ResetFrame() {
    frame.Empty(false);
    lost = false;
    startAfterGap = false;
}
