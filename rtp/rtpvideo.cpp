// Video frame assembly: the frame buffer, its loss state, Annex B units and fragments, the
// frame clock and the delivery shared by the video classes.
#include "rtp/rtpvideo.h"

#include <cstring>

#include "rtp/rtpannexb.h"
#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
#include "support/zrprintf.h"

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};

}  // namespace

const uint32_t CRTPMediaVideo::kMaxFrameSize;
const uint32_t CRTPMediaVideo::kFrameReserve;

CRTPMediaVideo::CRTPMediaVideo(CRTPSocket* t) : CRTPMedia(t), frame(kFrameReserve) {
    head = nullptr;
    width = height = 0;
    fps = 0.0;
    flags = 0;
    keyFrame = frameType = 255;
    firstTimestamp = 0;
    refTimestamp = 0;
    refTime.Empty();
    broken = 0;
}

CRTPMediaVideo::~CRTPMediaVideo() {}

//  Every packet: payload type, SSRC, history; then, on a new timestamp, the end of the frame
//  before it. The frame is delivered only if no packet of it can have been lost:
//   - a gap inside it has already set `lost`;
//   - a gap right before the new timestamp may have taken its tail, unless its last packet
//     carried the marker bit, which ends an access unit;
//   - a frame that began after a gap and never showed that its head arrived.
//  A gap also marks the stream broken: frames lost whole break the references of those after.
int32_t CRTPMediaVideo::OnRecvRTP(CRTPParser* packet) {
    HeaderCheck check;
    const bool first = !started;
    int32_t r = CheckHeader(packet, "video", check);
    if (r != 0) return r;
    if (check.newSource) {
        // The frame being built belongs to the old source, and the new one is joined at some
        // packet of a frame: both are dropped, and delivery resumes at a key frame.
        ResetFrame(true);
        return -15;
    }
    if (first) {
        firstTimestamp = frameTimestamp = packet->timestamp;
        frameSsrc = packet->ssrc;
    }
    // A packet of a frame already delivered on its marker: what follows of it is dropped, and
    // the pictures after it wait for a key frame. Unless it begins the next access unit (the
    // parameter sets some cameras send after a picture, with its timestamp): then it begins
    // the next frame.
    if (LearnMarker(packet, check)) {
        const bool ahead = packet->data != nullptr && packet->length > packet->payloadOffset &&
                           frame.length == 0 && !lost &&
                           StartsAccessUnit(packet->Payload(), packet->PayloadLength());
        if (ahead)
            flags |= FRAME_AHEAD;
        else
            ResetFrame(true);
    }

    if (check.newTimestamp) {
        FinishFrame(check.gap && !check.endedWithMarker);
        // Units carried over by BeginNextAccessUnit now belong to this timestamp's picture.
        flags &= uint16_t(~FRAME_AHEAD);
        frameTimestamp = packet->timestamp;
        frameSsrc = packet->ssrc;
        if (check.gap) {
            ReportGap();
            broken = 1;
            headUnknown = true;
        }
        return 0;
    }
    if (check.gap) {
        ReportGap();
        ResetFrame(true);
    }
    return lost ? -15 : 0;
}

bool CRTPMediaVideo::FrameIsOpen() const {
    return (flags & FRAME_FRAGMENT) != 0;
}

void CRTPMediaVideo::FinishFrame(bool tailMayBeLost) {
    if (frame.length == 0 && !lost) return;
    if (lost || headUnknown || tailMayBeLost)
        ResetFrame(true);
    else if (!(flags & FRAME_AHEAD))
        PackFrame();
    // Units that begin the next access unit wait for its picture (PackFrame too may leave
    // such units, when closing the last unit delivered the picture before them).
    if (!(flags & FRAME_AHEAD)) ResetFrame(false);
}

int32_t CRTPMediaVideo::SetupDesc(CZrMediaDesc* desc) {
    if (head == nullptr) return -7;
    if (desc == nullptr) return -4;
    return desc->SetVideoHead(head);
}

CZrVideoHead* CRTPMediaVideo::GetVideoHead() {
    return head;
}

void CRTPMediaVideo::ResetFrame(bool isBroken) {
    if (isBroken) {
        broken = 1;
        lost = true;
    } else {
        lost = false;
        headUnknown = false;
    }
    keyFrame = 255;
    frameType = 255;
    flags = 0;
    frame.Empty(false);
    unitScanned = 0;
    unitHasCode = false;
    unitDeferred = false;
    heldStart = 0;
}

// The history may already hold the first packet of the next frame: its timestamp joins this
// estimate, so that the first frame has a rate.
int32_t CRTPMediaVideo::UpdateFrameRate() {
    if (discontinuity) frameRate.Reset();
    double estimate =
        frameRate.AddFrame(frameTimestamp, timestamp != frameTimestamp ? &timestamp : nullptr);
    if (estimate > 0.0) fps = estimate;
    return 0;
}

void CRTPMediaVideo::AdvanceFrameClock() {
    int64_t step = 0;
    if (!clockStarted)
        step = int32_t(frameTimestamp - firstTimestamp);
    else if (frameSsrc == clockSsrc)
        step = int32_t(frameTimestamp - clockTimestamp);
    discontinuity = !clockStarted || frameSsrc != clockSsrc || step > CRTPFrameRate::kMaxStep ||
                    step < -CRTPFrameRate::kMaxStep;
    frameTicks += step;
    clockStarted = true;
    clockTimestamp = frameTimestamp;
    clockSsrc = frameSsrc;
}

int32_t CRTPMediaVideo::GetLiveFrameTime(CZrTime& out, bool) {
    if (!anchored || discontinuity) {
        refTime.FillCurrentTime(false);
        refTimestamp = frameTimestamp;
        refTicks = frameTicks;
        anchored = true;
    }
    out.clone(refTime);
    out.AddMs((frameTicks - refTicks) / 90);
    return 0;
}

void CRTPMediaVideo::GetFrameTime(CZrTime& out, bool key) {
    if (startTime != nullptr) {
        out.clone(*startTime);
        out.AddMs(frameTicks / 90);
    } else {
        GetLiveFrameTime(out, key);
    }
}

int32_t CRTPMediaVideo::DropOversizeFrame() {
    if (!oversizeReported) {
        ZrPrintf("CRTPMediaVideo::AppendFrame: frame larger than %u bytes dropped.\n",
                 kMaxFrameSize);
        oversizeReported = true;
    }
    ResetFrame(true);
    return -15;
}

int32_t CRTPMediaVideo::AppendFrame(const void* bytes, uint32_t n) {
    if (n == 0) return 0;
    if (n > kMaxFrameSize || frame.length > kMaxFrameSize - n) return DropOversizeFrame();
    if (frame.AppendDAT(bytes, n) < 0) return DropOversizeFrame();
    return 0;
}

int32_t CRTPMediaVideo::AppendNal(const uint8_t* header, uint32_t headerLength, const uint8_t* data,
                                  uint32_t n) {
    uint64_t total = uint64_t(sizeof(kStartCode)) + headerLength + n;
    if (total > kMaxFrameSize || frame.length > kMaxFrameSize - total) return DropOversizeFrame();
    unitStart = frame.length;
    if (AppendFrame(kStartCode, sizeof(kStartCode)) != 0) return -15;
    if (AppendFrame(header, headerLength) != 0) return -15;
    return AppendFrame(data, n);
}

void CRTPMediaVideo::BeginUnitScan() {
    unitScanned = unitStart + sizeof(kStartCode);
    unitHasCode = false;
    ScanUnitTail();
}

void CRTPMediaVideo::ScanUnitTail() {
    const uint32_t from = unitStart + sizeof(kStartCode);
    if (unitHasCode || frame.length <= from) return;
    // A mark outside the open unit's bytes is no account of them: the unit is looked at whole.
    const bool marked = unitScanned >= from + 2 && unitScanned <= frame.length;
    const uint32_t at = marked ? unitScanned - 2 : from;
    const uint32_t n = frame.length - at;
    unitHasCode = FindStartCode(reinterpret_cast<const uint8_t*>(frame.data) + at, n) < n;
    unitScanned = frame.length;
}

uint32_t CRTPMediaVideo::TrimTrailingZeros(const uint8_t* data, uint32_t n) {
    while (n > 1 && data[n - 1] == 0)
        --n;
    return n;
}

bool CRTPMediaVideo::OpensByteStream(const uint8_t* header, uint32_t headerLength,
                                     const uint8_t* fragment, uint32_t n) {
    if (StartCodeLength(fragment, n) != 0) return true;
    uint8_t front[4];
    uint32_t k = 0;
    for (uint32_t i = 0; i < headerLength && k < sizeof(front); ++i)
        front[k++] = header[i];
    for (uint32_t i = 0; i < n && k < sizeof(front); ++i)
        front[k++] = fragment[i];
    return StartCodeLength(front, k) != 0;
}

int32_t CRTPMediaVideo::BeginByteStreamUnit(const uint8_t* header, uint32_t headerLength,
                                            const uint8_t* fragment, uint32_t n) {
    if (StartCodeLength(fragment, n) != 0) headerLength = 0;
    if (AppendNal(header, headerLength, fragment, n) != 0) return -15;
    unitDeferred = true;
    return 0;
}

int32_t CRTPMediaVideo::BeginNextAccessUnit() {
    const uint32_t held = heldStart < frame.length ? heldStart : 0;
    // The held units are taken out before the picture is delivered, its area with it.
    if (held != 0) {
        heldUnits.Empty(false);
        if (heldUnits.AppendDAT(frame.data + held, frame.length - held) < 0) {
            ResetFrame(true);
            return -15;
        }
        frame.length = held;
    }
    FinishFrame(false);
    if (lost) return -15;
    if (held != 0 && AppendFrame(heldUnits.data, heldUnits.length) != 0) return -15;
    flags |= FRAME_AHEAD;
    return 0;
}

bool CRTPMediaVideo::StartsAccessUnit(const uint8_t*, uint32_t) const {
    return false;
}

int32_t CRTPMediaVideo::CloseFragment() {
    flags &= uint16_t(~FRAME_FRAGMENT);
    const bool deferred = unitDeferred;
    unitDeferred = false;
    uint32_t from = unitStart + sizeof(kStartCode);
    if (from >= frame.length) return 0;
    // Every fragment was looked through as it came; what was not is looked through now.
    ScanUnitTail();
    const uint32_t data = from + nalHeaderLength;
    if (data < frame.length) {
        frame.length = data + TrimTrailingZeros(reinterpret_cast<const uint8_t*>(frame.data) + data,
                                                frame.length - data);
        frame.data[frame.length] = 0;
    }
    if (!unitHasCode && !deferred) return 0;
    const uint8_t* unit = reinterpret_cast<const uint8_t*>(frame.data) + from;
    uint32_t n = frame.length - from;
    unitCopy.Empty(false);
    if (unitCopy.AppendDAT(unit, n) < 0) {
        ResetFrame(true);
        return -15;
    }
    frame.length = unitStart;
    frame.data[unitStart] = 0;
    return OnRecvAnnexB(reinterpret_cast<const uint8_t*>(unitCopy.data), unitCopy.length);
}

int32_t CRTPMediaVideo::OnRecvAnnexB(const uint8_t* bytes, uint32_t n) {
    int32_t result = 0;
    ForEachAnnexBUnit(bytes, n, [this, &result](const uint8_t* unit, uint32_t length) {
        int32_t r = OnRecvUnit(unit, length);
        if (r != 0 && result == 0) result = r;
        return !lost;
    });
    return lost ? -15 : result;
}

int32_t CRTPMediaVideo::OnRecvUnit(const uint8_t*, uint32_t) {
    return -10;
}

int32_t CRTPMediaVideo::ConfirmFrameHead(bool startsPicture) {
    if (!headUnknown) return 0;
    if (startsPicture) {
        headUnknown = false;
        return 0;
    }
    ResetFrame(true);
    return -15;
}

void CRTPMediaVideo::ApplyFrameHints(const CRTPParser* packet) {
    if (!packet->extension || track == nullptr || !track->hasFrameHints) return;
    if (track->frameHintVI != 0 && packet->extProfile == track->frameHintVI)
        frameType = FRAME_TYPE_VI;
    else if (track->frameHintPB != 0 && packet->extProfile == track->frameHintPB)
        frameType = FRAME_TYPE_PB;
}

int32_t CRTPMediaVideo::DeliverAccessUnit(uint32_t keyPrefixLength, uint8_t codec,
                                          uint16_t firstHintCodec, uint16_t lastHintCodec) {
    uint32_t prefix = 0;
    if (keyFrame == 1) {
        prefix = keyPrefixLength;
    } else if (broken) {
        // After a loss, pictures that may refer to what was lost wait for the next key frame.
        ResetFrame(true);
        return 0;
    }
    broken = 0;
    uint16_t hint = track != nullptr ? track->frameHintCodec : 0;
    if (hint >= firstHintCodec && hint <= lastHintCodec) codec = uint8_t(hint);
    uint8_t type = uint8_t(frameType != 255 ? frameType : keyFrame);
    DeliverVideoFrame(type, codec, head->GetWidth(), head->GetHeight(), true, prefix);
    frameType = 255;
    return 0;
}

int32_t CRTPMediaVideo::WriteFramePrefix(uint8_t*, uint32_t) {
    return 0;
}

int32_t CRTPMediaVideo::DeliverVideoFrame(uint8_t type, uint8_t codec, uint16_t w, uint16_t h,
                                          bool rtpTime, uint32_t prefixLength) {
    AdvanceFrameClock();
    UpdateFrameRate();
    // The prefix goes into the headroom in front of the frame. Parameter sets larger than the
    // headroom move the frame up instead.
    uint8_t* front = frame.Front(prefixLength);
    const bool moved = front == nullptr && prefixLength > 0;
    if (moved) {
        const uint32_t n = frame.length;
        if (frame.Init(n + prefixLength) != 0) return -1;
        std::memmove(frame.data + prefixLength, frame.data, n);
        frame.length = n + prefixLength;
        front = reinterpret_cast<uint8_t*>(frame.data);
    }
    if (front == nullptr) return -1;
    uint32_t written = 0;
    if (prefixLength > 0) {
        const int32_t r = WriteFramePrefix(front, prefixLength);
        written = r > 0 ? uint32_t(r) : 0;
        if (written > prefixLength) written = prefixLength;
    }
    // A prefix that came out shorter than announced closes up on the frame.
    uint32_t prefix = written;
    if (moved) {
        if (written < prefixLength) {
            std::memmove(front + written, front + prefixLength, frame.length - prefixLength);
            frame.length -= prefixLength - written;
        }
        prefix = 0;
    } else if (written < prefixLength) {
        std::memmove(front + (prefixLength - written), front, written);
    }
    const uint32_t n = prefix + frame.length;
    CPacket* packet = frame.Take(prefix);
    if (packet == nullptr) return -1;
    packet->FrameInit();
    packet->FrameSetType(type);
    packet->FrameSetLength(n);
    packet->FrameSetCodec(codec);
    packet->FrameSetFPS(static_cast<float>(fps));
    packet->FrameSetWidth(w);
    packet->FrameSetHeight(h);
    if (rtpTime) {
        CZrTime t(nullptr, 0);
        if (!TimelineTime(frameTimestamp, frameSsrc, t)) GetFrameTime(t, packet->FrameIsKey());
        ZrTimeRecord record;
        t.GetTime(record);
        packet->FrameSetTime(record, t.GetMillisecond());
    } else {
        packet->FrameSetTime(nullptr);
    }
    DeliverFrame(packet);
    return 0;
}
