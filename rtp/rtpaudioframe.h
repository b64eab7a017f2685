// CRTPMediaAudio: the frame assembly shared by the audio depacketizers: one frame per RTP
// timestamp, and the loss marks of the classes that must not deliver a frame that lost a packet.
#ifndef RTP_AUDIO_FRAME_H
#define RTP_AUDIO_FRAME_H

#include <cstdint>

#include "rtp/rtpmedia.h"

class CRTPMediaAudio : public CRTPMedia {
public:
    static const uint32_t kFrameReserve = 65536;

    explicit CRTPMediaAudio(CRTPSocket* track);
    ~CRTPMediaAudio() override;

    int32_t OnRecvRTP(CRTPParser* packet) override;
    virtual void ResetFrame();
    void FinishFrame(bool tailMayBeLost) override;

    CZrString frame;
    uint32_t frameTimestamp = 0;  // RTP timestamp of the frame being assembled

    // Loss marks for the classes that must not deliver a frame that lost a packet. The checks
    // themselves keep the audio behaviour: a gap inside a frame empties it and the later packets
    // are still added. `lost`: the frame being assembled (or, while PackFrame runs, the frame
    // being delivered) may have lost a packet: a gap inside it, or a gap right after its last
    // packet when that packet had no RTP marker. `startAfterGap`: packets were lost right before
    // the first packet of the frame being assembled. ResetFrame clears both.
    bool lost = false;
    bool startAfterGap = false;
};

#endif
