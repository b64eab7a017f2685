// Depacketizer base: the header checks every packet passes, the learning of the marker bit, the
// playback range of the URL, and the hand-over of finished frames to the track.
#include "rtp/rtpmedia.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
#include "support/zrprintf.h"

namespace {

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

bool CRTPMedia::TimelineTime(uint32_t rtpTimestamp, uint32_t frameSsrc, CZrTime& out) const {
    return startTime == nullptr && track != nullptr &&
           track->SyncedTime(frameSsrc, rtpTimestamp, out);
}

void CRTPMedia::StampAudioTime(CPacket* packet, uint32_t rtpTimestamp) const {
    CZrTime t;
    if (!TimelineTime(rtpTimestamp, ssrc, t)) t.FillCurrentTime(false);
    ZrTimeRecord record;
    t.GetTime(record);
    packet->FrameSetTime(record, t.GetMillisecond());
}
