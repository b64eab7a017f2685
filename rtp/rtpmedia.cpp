// Depacketizer bases: the header checks every packet passes, the playback range of the URL, and
// the frame assembly, timing and delivery shared by the video classes.
#include "rtp/rtpmedia.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "rtp/rtpannexb.h"
#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
#include "support/zrprintf.h"

namespace {

const uint8_t kStartCode[4] = {0, 0, 0, 1};
// Zero bytes after every delivered frame, so that a decoder may read a little past its end.
const uint32_t kFrameTail = 32;
// Room the packet needs besides its data (its own header as the support layer counts it).
const uint32_t kPacketOverhead = 20;

// The text from p to the end of s is at least n characters long.
bool HasChars(const char* p, size_t n) {
    return std::strlen(p) >= n;
}

// Digits at p read as seconds since 1970 (at most 18 digits; a leading '-' gives a negative
// value, which no playback range uses).
long long ReadSeconds(const char* p) {
    bool negative = false;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '-' || *p == '+') negative = *p++ == '-';
    long long v = 0;
    for (int i = 0; i < 18 && *p >= '0' && *p <= '9'; ++i, ++p)
        v = v * 10 + (*p - '0');
    return negative ? -v : v;
}

// Local time of Unix seconds, or null when the value has no local time: negative values and
// values past the year 3000 are refused, as the recorders that write these URLs do.
CZrTime* LocalTimeOf(long long seconds) {
    if (seconds < 0 || seconds > 32503680000LL) return nullptr;
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (localtime_r(&t, &parts) == nullptr) return nullptr;
    CZrTime* out = new CZrTime(nullptr, 0);
    out->SetTime(&parts);
    return out;
}

// "2024_01_05_12_00_00" (the 19 characters at p) into a new time, or null.
CZrTime* ParseUnderscoreTime(const char* p) {
    char text[20];
    std::memcpy(text, p, 19);
    text[19] = 0;
    int y, mo, d, h, mi, s;
    if (std::sscanf(text, "%04d_%02d_%02d_%02d_%02d_%02d", &y, &mo, &d, &h, &mi, &s) != 6)
        return nullptr;
    CZrTime* out = new CZrTime(nullptr, 0);
    out->SetYear(y - 2000);
    out->SetMonth(mo);
    out->SetDay(d);
    out->SetHour(h);
    out->SetMinute(mi);
    out->SetSecond(s);
    return out;
}

// "20240105T120000" (the 15 characters at p) into a new time; the time is made even when the
// text does not parse.
CZrTime* ParseBasicTime(const char* p) {
    char text[16];
    std::memcpy(text, p, 15);
    text[15] = 0;
    CZrTime* out = new CZrTime(nullptr, 0);
    out->ParseISO8601(text);
    return out;
}

void Replace(CZrTime*& slot, CZrTime* value) {
    if (value == nullptr) return;
    delete slot;
    slot = value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CRTPMedia

CRTPMedia::CRTPMedia(CRTPSocket* t) {
    if (t == nullptr)
        ZrPrintf("%s====>(Func = %s, line = %d)\n", "rtpmedia", "CRTPMedia::CRTPMedia", 8);
    track = t;
    ssrc = 0;
    payloadType = 0;
    seq = prevSeq = 0;
    timestamp = prevTimestamp = 0;
    clockRate = 0;
    firstTimestamp = 0;
    startTime = endTime = nullptr;
}

CRTPMedia::~CRTPMedia() {
    delete startTime;
    delete endTime;
    startTime = endTime = nullptr;
}

int32_t CRTPMedia::ParseFmtp(const char*) {
    return -10;
}
int32_t CRTPMedia::OnRecvRTP(CRTPParser*) {
    return -10;
}
CZrVideoHead* CRTPMedia::GetVideoHead() {
    return nullptr;
}
int32_t CRTPMedia::PackFrame() {
    return -10;
}

int32_t CRTPMedia::CheckHeader(const CRTPParser* packet, const char* kind, HeaderCheck& check) {
    check = HeaderCheck();
    if (packet == nullptr) return -4;
    // A packet of another payload type is not this track's media: it neither adds payload nor
    // moves the history.
    if (packet->payloadType != payloadType) return -10;
    if (!started && packet->ssrc != ssrc) {
        if (ssrc != 0 && !ssrcHintReported) {
            ZrPrintf("%s SSRC: the stream sends 0x%08x, Transport named 0x%08x\n", kind,
                     packet->ssrc, ssrc);
            ssrcHintReported = true;
        }
        ssrc = packet->ssrc;
    }
    if (packet->ssrc != ssrc) {
        if (!CountsAsNewSource(packet)) {
            if (!ssrcReported) {
                ZrPrintf("%s SSRC Error: curr-ssrc = 0x%08x, prev-ssrc = 0x%08x\n", kind,
                         packet->ssrc, ssrc);
                ssrcReported = true;
            }
            return -15;
        }
        if (!ssrcSwitchReported) {
            ZrPrintf("%s SSRC: the stream moved from 0x%08x to 0x%08x\n", kind, ssrc,
                     packet->ssrc);
            ssrcSwitchReported = true;
        }
        ssrc = packet->ssrc;
        started = false;
        lastMarker = false;
        check.newSource = true;
    }
    runPackets = 0;
    check.gap = started && packet->sequence != static_cast<uint16_t>(seq + 1);
    check.newTimestamp = started && packet->timestamp != timestamp;
    check.endedWithMarker = lastMarker;
    prevSeq = seq;
    prevTimestamp = timestamp;
    seq = packet->sequence;
    timestamp = packet->timestamp;
    lastMarker = packet->marker != 0;
    started = true;
    return 0;
}

bool CRTPMedia::CountsAsNewSource(const CRTPParser* packet) {
    if (runPackets == 0 || packet->ssrc != runSsrc) {
        runSsrc = packet->ssrc;
        runPackets = runTimestamps = 1;
        runTimestamp = packet->timestamp;
        return false;
    }
    ++runPackets;
    if (packet->timestamp != runTimestamp) {
        ++runTimestamps;
        runTimestamp = packet->timestamp;
    }
    return runPackets >= kSsrcSwitchPackets && runTimestamps >= kSsrcSwitchTimestamps;
}

void CRTPMedia::ReportGap() {
    if (gapCount++ == 0) ZrPrintf("SN Error: cur-sn = %u, prev-sn = %u\n", seq, prevSeq);
}

const uint8_t CRTPMedia::kMarkerMatches;

int32_t CRTPMedia::Receive(CRTPParser* packet) {
    endOnMarker = false;
    int32_t r = OnRecvRTP(packet);
    if (endOnMarker) {
        endOnMarker = false;
        // A marker in the middle of a fragmented unit cannot end the frame.
        if (FrameIsOpen())
            RefuseMarker();
        else
            FinishFrame(false);
    }
    return r;
}

void CRTPMedia::FinishFrame(bool) {}

void CRTPMedia::DeliverFrame(CPacket* packet) {
    if (track != nullptr)
        track->QueueFrame(packet);
    else
        packet->Release();
}

bool CRTPMedia::FrameIsOpen() const {
    return false;
}

void CRTPMedia::RefuseMarker() {
    if (markerRule == MARKER_TRUSTED || markerMatches > 0)
        ZrPrintf("RTP marker not trusted (payload type %u): frames end on the next timestamp.\n",
                 unsigned(payloadType));
    markerRule = MARKER_REFUSED;
}

//  RFC 6184, 7798, 2435 and 3640 set the marker on the last packet of a frame, but not every
//  sender does (G.711 marks the first packet of a talkspurt; some cameras never set it, some
//  set it on every packet). Across a gap nothing is judged: the packet that would tell may be
//  the lost one.
bool CRTPMedia::LearnMarker(const CRTPParser* packet, const HeaderCheck& check) {
    bool delivered = markerRule == MARKER_TRUSTED && check.endedWithMarker;
    if (markerRule != MARKER_REFUSED && !check.gap) {
        if (check.newTimestamp != check.endedWithMarker)
            RefuseMarker();
        else if (check.newTimestamp && markerRule == MARKER_LEARNING &&
                   ++markerMatches >= kMarkerMatches) {
            markerRule = MARKER_TRUSTED;
        }
    }
    endOnMarker = markerRule == MARKER_TRUSTED && packet->marker != 0;
    return delivered && !check.newTimestamp;
}

// Playback range written into the URL by recorders, in one of three forms:
//   .../tracks/101?starttime=20240105T120000Z&endtime=20240105T130000Z
//   .../playback?starttime=2024_01_05_12_00_00&endtime=2024_01_05_13_00_00
//   rtsp://host/replay/ch1/b1704456000/e1704459600       (Unix seconds)
// The first form whose keyword occurs in the URL is read.
void CRTPMedia::ParseTimeRange(const char* url) {
    if (url == nullptr) return;

    if (CZrString::Find("tracks", url) != nullptr) {
        const char* p = CZrString::Find("starttime", url);
        if (p != nullptr && HasChars(p, 26)) Replace(startTime, ParseBasicTime(p + 10));
        p = CZrString::Find("endtime", url);
        if (p != nullptr && HasChars(p, 26)) Replace(endTime, ParseBasicTime(p + 8));
        return;
    }
    if (CZrString::Find("playback", url) != nullptr) {
        const char* p = CZrString::Find("starttime", url);
        if (p != nullptr && HasChars(p, 30)) Replace(startTime, ParseUnderscoreTime(p + 10));
        p = CZrString::Find("endtime", url);
        if (p != nullptr && HasChars(p, 30)) Replace(endTime, ParseUnderscoreTime(p + 8));
        return;
    }
    if (CZrString::Find("replay", url) != nullptr) {
        if (!HasChars(url, 5)) return;
        const char* host = CZrString::Find("//", url + 4);
        if (host == nullptr) return;
        const char* path = CZrString::Find("/", host + 2);
        if (path == nullptr) return;
        const char* begin = CZrString::Find("/b", path);
        if (begin == nullptr) return;
        const char* end = CZrString::Find("/e", begin + 2);
        if (end == nullptr) return;
        if (end - (begin + 2) < 4) return;
        Replace(startTime, LocalTimeOf(ReadSeconds(begin + 2)));
        Replace(endTime, LocalTimeOf(ReadSeconds(end + 2)));
    }
}

// ---------------------------------------------------------------------------------------------
// CRTPMediaVideo

const uint32_t CRTPMediaVideo::kMaxFrameSize;
const uint32_t CRTPMediaVideo::kFrameReserve;
const uint32_t CRTPMediaAudio::kFrameReserve;

CRTPMediaVideo::CRTPMediaVideo(CRTPSocket* t) : CRTPMedia(t), frame(0, 5) {
    head = nullptr;
    width = height = 0;
    fps = 0.0;
    flags = 0;
    keyFrame = frameType = 255;
    frame.Init(kFrameReserve);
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
    // the pictures after it wait for a key frame.
    if (LearnMarker(packet, check)) ResetFrame(true);

    if (check.newTimestamp) {
        FinishFrame(check.gap && !check.endedWithMarker);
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
    else
        PackFrame();
    ResetFrame(false);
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

int32_t CRTPMediaVideo::CloseFragment() {
    flags &= uint16_t(~FRAME_FRAGMENT);
    uint32_t from = unitStart + sizeof(kStartCode);
    if (from >= frame.length) return 0;
    // Every fragment was looked through as it came; what was not is looked through now.
    ScanUnitTail();
    if (!unitHasCode) return 0;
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
    uint32_t n = prefixLength + frame.length;
    CPacket* packet = CPacket::Acquire(n + kFrameTail + kPacketOverhead, 0);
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
        GetFrameTime(t, packet->FrameIsKey());
        ZrTimeRecord record;
        t.GetTime(record);
        packet->FrameSetTime(record, t.GetMillisecond());
    } else {
        packet->FrameSetTime(nullptr);
    }
    uint8_t* out = packet->FrameGetData();
    uint32_t written = 0;
    if (prefixLength > 0) {
        int32_t r = WriteFramePrefix(out, prefixLength);
        written = r > 0 ? uint32_t(r) : 0;
        if (written != prefixLength) {
            // The prefix came out other than announced: the length follows what was written.
            if (written > prefixLength) written = prefixLength;
            n = written + frame.length;
            packet->FrameSetLength(n);
        }
    }
    if (frame.length > 0) std::memcpy(out + written, frame.data, frame.length);
    std::memset(out + n, 0, kFrameTail);
    DeliverFrame(packet);
    return 0;
}

// ---------------------------------------------------------------------------------------------
// CRTPMediaAudio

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
        return 0;
    }
    if (check.gap) {
        ReportGap();
        if (frame.length > 0) ResetFrame();
        lost = true;
    }
    if (afterDelivered) lost = true;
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
