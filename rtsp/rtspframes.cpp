// Frames out of the tracks: after every read of a track the session takes each frame the read
// finished and hands it on (OnFrame), in the order the track finished them.
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"

void CRTSPClient::DrainFrames(CRTPSocket* track) {
    if (track == nullptr) return;
    // An observer that stopped the stream ends the delivery at once: the frames left are
    // released unseen, as the rest of a read is when the stream stops.
    while (CPacket* packet = track->TakeFrame()) {
        if (!stopPending) OnFrame(packet);
        packet->Release();
    }
}
