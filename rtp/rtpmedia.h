// Depacketizer base. A track's depacketizer gathers the payloads of one RTP timestamp into a
// frame and queues the frame on its track (CRTPSocket::TakeFrame) when the first packet of the
// next timestamp arrives, or, once the track has learned that the sender's RTP marker bit ends
// its frames, as soon as the packet with the marker has been read. The video and audio
// assembly built on it are in rtpvideo.h and rtpaudioframe.h.
#ifndef RTP_MEDIA_H
#define RTP_MEDIA_H

#include <cstdint>

#include "ZrRtsp.h"
#include "support/zrstring.h"
#include "support/zrtime.h"

class CRTPSocket;
class CRTPParser;

class CRTPMedia : public CZrObject {
public:
    explicit CRTPMedia(CRTPSocket* track);
    ~CRTPMedia() override;

    virtual int32_t ParseFmtp(const char* text);    // -10
    virtual int32_t OnRecvRTP(CRTPParser* packet);  // -10
    // One packet of the track: OnRecvRTP, then, when the marker is trusted and the packet
    // carries it, the end of its frame. Returns OnRecvRTP's result.
    int32_t Receive(CRTPParser* packet);
    // Frame ends in a row, marker and timestamp change together, before the marker is trusted.
    static const uint8_t kMarkerMatches = 3;
    // The marker is trusted and the latest packet did not carry it: the rest of the frame is
    // on its way.
    bool AwaitsFrameEnd() const { return markerRule == MARKER_TRUSTED && started && !lastMarker; }
    virtual int32_t SetupDesc(CZrMediaDesc* desc) = 0;
    virtual CZrVideoHead* GetVideoHead();  // null
    virtual int32_t PackFrame();           // -10
    // The playback range a recorder wrote into the URL (null: none) into startTime and endTime.
    void ParseTimeRange(const char* url);

    CRTPSocket* track = nullptr;
    uint32_t ssrc = 0;
    uint16_t payloadType = 0;
    uint16_t seq = 0;
    uint16_t prevSeq = 0;
    uint32_t timestamp = 0;
    uint32_t prevTimestamp = 0;
    uint32_t clockRate = 0;
    uint16_t channels = 0;  // channel count of the rtpmap entry (after its second "/"); 0: none
    uint32_t firstTimestamp = 0;
    CZrTime* startTime = nullptr;
    CZrTime* endTime = nullptr;

protected:
    // Header bookkeeping of every packet, run by both bases before any payload is looked at.
    struct HeaderCheck {
        bool newTimestamp = false;     // the packet begins a new frame
        bool gap = false;              // packets were lost or repeated just before this one
        bool endedWithMarker = false;  // the previous packet carried the RTP marker
        bool newSource = false;        // the stream moved to this packet's SSRC for good
    };
    // Checks payload type and SSRC and moves the sequence and timestamp history on. Returns 0,
    // or a negative code for a packet that must not be used (nothing changed then, except that
    // a packet of another SSRC is reported once per session and counts towards a switch).
    //  - The SSRC that Transport named is a hint: some cameras send another one. Until a
    //    packet has been accepted, the stream's own SSRC is taken.
    //  - A packet of another SSRC (a stale session's, say) is dropped on its own.
    //  - A stream that moves to a new SSRC for good, kSsrcSwitchPackets packets in a row over
    //    kSsrcSwitchTimestamps timestamps with none of the current one between, is followed:
    //    the packet that completes the run is accepted as the first of a new stream
    //    (newSource), so the classes resume at its next frame they can use.
    int32_t CheckHeader(const CRTPParser* packet, const char* kind, HeaderCheck& check);
    // Counts a sequence gap; the first one of a session is printed.
    void ReportGap();
    // Ends the frame being assembled: delivers it through PackFrame unless a packet of it may
    // be lost, then empties it. tailMayBeLost: packets were lost right after its last packet.
    virtual void FinishFrame(bool tailMayBeLost);
    // A unit of the frame is still open (a fragment without its end has been read).
    virtual bool FrameIsOpen() const;
    // Hands a finished frame, with its reference, to the track's queue (released without a
    // track).
    void DeliverFrame(CPacket* packet);
    // The time of a frame sampled at rtpTimestamp on the session's timeline of sender reports
    // (live streams only). False while there is none: the frame keeps the time it had before.
    bool TimelineTime(uint32_t rtpTimestamp, uint32_t frameSsrc, CZrTime& out) const;
    // Stamps an audio frame: its timeline time, else the time it is delivered.
    void StampAudioTime(CPacket* packet, uint32_t rtpTimestamp) const;
    // Ends the trust in the marker for the rest of the session, reported when it had been seen
    // ending frames.
    void RefuseMarker();
    // Learns from an accepted packet whether the marker bit ends this sender's frames: trusted
    // after kMarkerMatches frame ends in a row where the marker came with the timestamp change,
    // refused for the rest of the session on the first packet that contradicts it. Returns true
    // when the packet belongs to a frame already delivered on its marker.
    bool LearnMarker(const CRTPParser* packet, const HeaderCheck& check);

    // How a frame's end is found: by the next timestamp until the marker is trusted.
    enum MarkerRule : uint8_t { MARKER_LEARNING, MARKER_TRUSTED, MARKER_REFUSED };

    bool started = false;     // a packet has been accepted; seq and timestamp are valid
    bool lastMarker = false;  // marker bit of the latest accepted packet
    bool ssrcReported = false;
    uint32_t gapCount = 0;
    MarkerRule markerRule = MARKER_LEARNING;
    uint8_t markerMatches = 0;  // frame ends in a row where marker and timestamp agreed
    bool endOnMarker = false;   // the packet being read ends its frame

private:
    // Two live sources whose packets interleave at random show runs of 8 by chance; runs of 32,
    // almost never.
    static const uint32_t kSsrcSwitchPackets = 32;
    static const uint32_t kSsrcSwitchTimestamps = 3;
    // Counts a packet of another SSRC into the run of its source; true when the run completes.
    bool CountsAsNewSource(const CRTPParser* packet);
    uint32_t runSsrc = 0;
    uint32_t runPackets = 0;
    uint32_t runTimestamps = 0;
    uint32_t runTimestamp = 0;
    bool ssrcHintReported = false;
    bool ssrcSwitchReported = false;
};

#endif
