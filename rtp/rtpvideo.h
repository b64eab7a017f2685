// CRTPMediaVideo: the frame assembly shared by the video depacketizers: the frame buffer and its
// cap, the loss state of the frame being assembled, Annex B units and fragments, the frame clock
// and the delivery of a finished frame to the track's queue.
#ifndef RTP_VIDEO_H
#define RTP_VIDEO_H

#include <cstdint>

#include "rtp/rtpframebuffer.h"
#include "rtp/rtpframerate.h"
#include "rtp/rtpmedia.h"

// Bits of CRTPMediaVideo::flags.
enum : uint16_t {
    FRAME_FRAGMENT = 0x0001,  // a fragmented NAL unit is open
    // The frame holds no picture, only units that came after a completed picture with its RTP
    // timestamp and begin the next access unit: they wait for the next picture and take its
    // timestamp (CRTPMediaVideo::BeginNextAccessUnit).
    FRAME_AHEAD = 0x0002,
    FRAME_SPS = 0x0100,       // the frame carries an SPS in band
    FRAME_PPS = 0x0200,
    FRAME_VPS = 0x0400,
};

class CRTPMediaVideo : public CRTPMedia {
public:
    // Upper bound of one frame; a larger frame is dropped whole.
    static const uint32_t kMaxFrameSize = 8 * 1024 * 1024;
    static const uint32_t kFrameReserve = 65536;

    explicit CRTPMediaVideo(CRTPSocket* track);
    ~CRTPMediaVideo() override;

    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t SetupDesc(CZrMediaDesc* desc) override;
    CZrVideoHead* GetVideoHead() override;
    virtual void ResetFrame(bool broken);
    void FinishFrame(bool tailMayBeLost) override;
    bool FrameIsOpen() const override;

    // Adds the frame being delivered to the rate estimate (from the frames' RTP timestamps).
    int32_t UpdateFrameRate();
    // Wall-clock time of the frame being delivered: an anchor taken at the first frame, plus
    // the frame's RTP time since the anchor's frame. The anchor is taken again only at a
    // discontinuity (another source, a step of more than CRTPFrameRate::kMaxStep).
    int32_t GetLiveFrameTime(CZrTime& out, bool key);
    // Time of the frame being delivered, from its own timestamp: startTime + its RTP time
    // since firstTimestamp with a playback range, otherwise the live time.
    void GetFrameTime(CZrTime& out, bool key);

    CZrVideoHead* head = nullptr;
    uint16_t width = 0;
    uint16_t height = 0;
    CRTPFrameRate frameRate;
    double fps = 0.0;
    // RTP timestamp and SSRC of the frame being assembled, the one PackFrame delivers (by then
    // the history may already hold the next frame's).
    uint32_t frameTimestamp = 0;
    uint32_t frameSsrc = 0;
    CRTPFrameBuffer frame;  // the frame being assembled, in the packet that will deliver it
    uint16_t flags = 0;
    uint16_t keyFrame = 255;
    uint16_t frameType = 255;
    uint32_t broken = 0;
    CZrTime refTime;
    uint32_t refTimestamp = 0;

    // The frame clock: RTP ticks from firstTimestamp to the frame being delivered, unwrapped by
    // the signed step from the frame delivered before it (B-frames step back).
    // A frame of another source steps by 0: its timestamps have no relation to the old ones.
    bool clockStarted = false;
    uint32_t clockTimestamp = 0;  // timestamp and SSRC of the frame the clock last moved to
    uint32_t clockSsrc = 0;
    int64_t frameTicks = 0;
    // The frame being delivered follows a discontinuity: it is the first, its source changed,
    // or its step passed CRTPFrameRate::kMaxStep.
    bool discontinuity = true;
    bool anchored = false;
    int64_t refTicks = 0;  // frameTicks of the anchor's frame

    // Loss state of the frame being assembled. A frame that may have lost a packet is never
    // delivered: `lost` drops it whole when its timestamp ends, and nothing more is appended to
    // it; `headUnknown` says that packets were lost right before its first packet, so it is
    // dropped unless the class sees that its first picture unit starts the picture
    // (ConfirmFrameHead). ResetFrame(true) sets `lost`; ResetFrame(false) clears both.
    bool lost = false;
    bool headUnknown = false;

protected:
    // Appends to the frame, or, when the frame would pass kMaxFrameSize, drops it whole with a
    // diagnostic (once per session) and marks the stream broken. 0 or -15.
    int32_t AppendFrame(const void* bytes, uint32_t n);
    // One Annex B NAL unit: start code, header bytes, data; all of it or nothing. 0 or -15.
    int32_t AppendNal(const uint8_t* header, uint32_t headerLength, const uint8_t* data,
                      uint32_t n);
    // Called with the first picture unit of a frame that began after a loss: keeps the frame
    // when that unit starts the picture, drops it otherwise. 0 or -15.
    int32_t ConfirmFrameHead(bool startsPicture);
    // The delivery steps shared by the video classes: the frame's own packet, with prefixLength
    // bytes written by WriteFramePrefix in front of the frame and 32 zero bytes after it,
    // queued on the track. With rtpTime the packet carries the frame time, otherwise the
    // current time.
    int32_t DeliverVideoFrame(uint8_t type, uint8_t codec, uint16_t w, uint16_t h, bool rtpTime,
                              uint32_t prefixLength);
    // Writes the bytes in front of a delivered frame; returns their count. Default: none.
    virtual int32_t WriteFramePrefix(uint8_t* target, uint32_t room);
    // Reports an oversized frame (once per session) and drops it, marked broken. -15.
    int32_t DropOversizeFrame();
    // Moves the frame clock on to the frame being delivered.
    void AdvanceFrameClock();

    // The frame-type hints of the track's "a=ZrFrame:" attribute: the first 16-bit field of a
    // packet's header extension names its frame VI or PB; the last match of a frame wins.
    void ApplyFrameHints(const CRTPParser* packet);
    // A fragmentation unit (RFC 6184 FU-A, RFC 7798 FU) whose start and end bits are read. The
    // first fragment begins the unit through beginUnit(fragment, n), the class's OnRecvRTPNal
    // with the rebuilt NAL header; later ones are appended as they are, up to the one with the
    // end bit (CloseFragment). A fragment with no open unit means fragments were lost: the
    // frame is dropped. 0 or a negative code.
    //
    // Some recorders cut their encoder's byte stream, start codes included, into FU-A / FU:
    // the fragment begins with a start code (the FU header naming the type of the unit behind
    // it), or the rebuilt header and the fragment together begin with one (the stream's first
    // zero bytes were taken for the NAL header: type 0). Such a unit is begun as it is, header
    // left out in the first form, and split at its start codes when it closes.
    //
    // A unit of the first fragment's header (header, headerLength) is read whole only when it
    // closes: beginUnit sees openingFragment set while more fragments are to come, and parameter
    // sets are then parsed at CloseFragment, never from the first fragment alone (some encoders
    // split even the SPS, with a first fragment of a few bytes).
    template <class BeginUnit>
    int32_t OnRecvFragment(bool start, bool end, const uint8_t* header, uint32_t headerLength,
                           const uint8_t* fragment, uint32_t n, BeginUnit&& beginUnit);
    // Ends the unit begun last (the open fragmented one). Some encoders never set the FU end
    // bit: their unit ends where the next unit or timestamp begins, which the classes call this
    // for too; a lost fragment would have dropped the frame before. A unit that holds start
    // codes (Annex B inside the FU), or whose reading was put off to its close (unitDeferred),
    // is taken out of the frame and added again unit by unit. Trailing zero bytes
    // (trailing_zero_8bits of a byte stream cut into fragments) are dropped first.
    // 0, or a negative code when that failed.
    int32_t CloseFragment();
    // A unit that begins an access unit (H.264: AUD, SPS, PPS; H.265: AUD, VPS, SPS, PPS)
    // after the frame's picture (ITU-T H.264 7.4.1.2.3, H.265 7.4.2.4.4). One widespread
    // camera line sends its SPS, PPS and SEI right after the last packet of a P frame, with
    // that frame's timestamp, then the IDR with the next: the picture is delivered now, and
    // the units from this one on begin the next access unit (FRAME_AHEAD), whatever their
    // timestamp. SEI units between the picture and this unit (from heldStart) go with it.
    // 0, or -15 when the frame is left lost.
    int32_t BeginNextAccessUnit();
    // Frame offset of the first SEI (H.265: prefix SEI) after the frame's last picture unit,
    // 0 when none. Such an SEI stays with the picture unless a unit that begins the next
    // access unit follows it with the same timestamp.
    uint32_t heldStart = 0;
    // Whether the first NAL unit of a payload begins an access unit (as BeginNextAccessUnit
    // takes it); read for a packet that comes after a frame delivered on its marker, with that
    // frame's timestamp. Default false.
    virtual bool StartsAccessUnit(const uint8_t* payload, uint32_t n) const;
    // The count of the n bytes of a NAL unit after its header that are left without their
    // trailing zero bytes (trailing_zero_8bits), one byte at least. Encoders that cut their
    // byte stream before its four-byte start codes leave the code's zero byte on the unit.
    static uint32_t TrimTrailingZeros(const uint8_t* data, uint32_t n);
    // Adds the NAL units of an Annex B byte stream (rtpannexb.h) one by one through OnRecvUnit.
    // A unit that fails is left out and the others are still added, unless its failure dropped
    // the frame. 0, or the first failure.
    int32_t OnRecvAnnexB(const uint8_t* bytes, uint32_t n);
    // One NAL unit, header included, as the class's OnRecvRTPNal takes it. Default -10.
    virtual int32_t OnRecvUnit(const uint8_t* unit, uint32_t n);
    // The end of PackFrame for H.264 and H.265, once the frame is complete and the head valid.
    // After a loss only a key frame is delivered, and it clears `broken`. A key frame carries
    // keyPrefixLength bytes of parameter sets in front (WriteFramePrefix). The type is the
    // hinted one, else that of keyFrame; the codec is the track's codec number when it lies
    // from firstHintCodec to lastHintCodec, else `codec`.
    int32_t DeliverAccessUnit(uint32_t keyPrefixLength, uint8_t codec, uint16_t firstHintCodec,
                              uint16_t lastHintCodec);

    // Looks for a start code in the bytes of the open unit appended since the last look (and
    // the two before them, for a code split between fragments), while they are in the cache.
    // BeginUnitScan starts over with the unit just begun.
    void ScanUnitTail();
    void BeginUnitScan();

    bool oversizeReported = false;
    uint32_t unitStart = 0;  // frame offset of the start code of the unit appended last
    // The open fragmented unit is looked through up to this frame offset; unitHasCode: a start
    // code was seen in it.
    uint32_t unitScanned = 0;
    bool unitHasCode = false;
    CZrString unitCopy{0, 5};  // a unit split again by CloseFragment, kept for reuse
    CZrString heldUnits{0, 5};  // the units BeginNextAccessUnit carries over, kept for reuse
    // A first fragment is being begun, and more are to come: the class leaves the reading of
    // what needs the whole unit (parameter sets) to its close, setting unitDeferred.
    bool openingFragment = false;
    bool unitDeferred = false;
    uint32_t nalHeaderLength = 1;  // bytes of the codec's NAL unit header

private:
    // Begins a fragmented unit that is an Annex B byte stream (see OnRecvFragment). 0 or -15.
    int32_t BeginByteStreamUnit(const uint8_t* header, uint32_t headerLength,
                                const uint8_t* fragment, uint32_t n);
    // Whether header and fragment begin such a unit.
    static bool OpensByteStream(const uint8_t* header, uint32_t headerLength,
                                const uint8_t* fragment, uint32_t n);
};

template <class BeginUnit>
int32_t CRTPMediaVideo::OnRecvFragment(bool start, bool end, const uint8_t* header,
                                       uint32_t headerLength, const uint8_t* fragment, uint32_t n,
                                       BeginUnit&& beginUnit) {
    if (start) {
        if ((flags & FRAME_FRAGMENT) && CloseFragment() != 0 && lost) return -15;
        unitDeferred = false;
        int32_t r;
        if (OpensByteStream(header, headerLength, fragment, n)) {
            r = BeginByteStreamUnit(header, headerLength, fragment, n);
        } else {
            openingFragment = !end;
            r = beginUnit(fragment, n);
            openingFragment = false;
        }
        if (r != 0) {
            // The unit was not begun, so its later fragments have nothing to join.
            if (!lost) ResetFrame(true);
            return r;
        }
        BeginUnitScan();
        if (!end) {
            flags |= FRAME_FRAGMENT;
            return 0;
        }
        return CloseFragment();
    }
    if (!(flags & FRAME_FRAGMENT)) {
        ResetFrame(true);
        return -15;
    }
    if (AppendFrame(fragment, n) != 0) return -15;
    ScanUnitTail();
    return end ? CloseFragment() : 0;
}

#endif
