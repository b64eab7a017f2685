// Depacketizer factory. kRtpmapTable is the module's only table from an rtpmap encoding to a
// depacketizer class; the static payload types of RFC 3551 that need no rtpmap line are the
// fallback below it.
#include "rtp/rtpfactory.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "rtp/rtpaac.h"
#include "rtp/rtpaudio.h"
#include "rtp/rtph264.h"
#include "rtp/rtph265.h"
#include "rtp/rtpjpeg.h"
#include "rtp/rtpsocket.h"
#include "support/zrh264head.h"
#include "support/zrh265head.h"

namespace {

CRTPMedia* MakeH264(CRTPSocket* track) {
    CRTPH264* media = new CRTPH264(track);
    media->head = new CZrH264Head();
    media->packetizationMode = 1;
    media->profileLevelId = 0;
    return media;
}

CRTPMedia* MakeH265(CRTPSocket* track) {
    CRTPH265* media = new CRTPH265(track);
    media->head = new CZrH265Head();
    media->packetizationMode = 1;
    media->profileLevelId = 0;
    return media;
}

template <class T>
CRTPMedia* Make(CRTPSocket* track) {
    return new T(track);
}

struct RtpmapEntry {
    const char* name;   // encoding name before the "/" of the clock rate
    int32_t onlyMedia;  // 0: any track; otherwise the track kind that may use it
    CRTPMedia* (*create)(CRTPSocket* track);
};

// Tried in order. Encoding names match without regard to case (RFC 4566 section 6): cameras
// write "h264", VLC writes "mpeg4-generic". G.711 and G.726 are known by name on any payload
// type (GStreamer's default is 98, cameras use 97 to 127).
const RtpmapEntry kRtpmapTable[] = {
    {"H264", 0, MakeH264},
    {"H265", 0, MakeH265},
    {"PCMU", 0, Make<CRTPPCMU>},
    {"PCMA", 0, Make<CRTPPCMA>},
    {"G726-32", 0, Make<CRTPADPCM>},
    {"G726-40", 0, Make<CRTPADPCMLE>},
    {"AAL2-G726-32", 0, Make<CRTPADPCMAAL2>},
    {"JPEG", 0, Make<CRTPMJPEG>},
    {"MPEG4-GENERIC", MEDIA_AUDIO, Make<CRTPAAC>},
};

// The entry whose name the encoding "NAME/RATE[/CHANNELS]" carries, with the clock rate read
// right after the "/"; null when the name is unknown or no rate follows it.
const RtpmapEntry* FindRtpmapEntry(const char* encoding, unsigned* rate) {
    const char* slash = std::strchr(encoding, '/');
    if (slash == nullptr || std::sscanf(slash + 1, "%u", rate) != 1) return nullptr;
    size_t length = size_t(slash - encoding);
    for (const RtpmapEntry& entry : kRtpmapTable) {
        if (std::strlen(entry.name) == length && strncasecmp(encoding, entry.name, length) == 0)
            return &entry;
    }
    return nullptr;
}

struct StaticEntry {
    uint16_t payloadType;
    int32_t onlyMedia;
    uint32_t clockRate;
    CRTPMedia* (*create)(CRTPSocket* track);
};

// Static payload types (RFC 3551 section 6) that choose a class without an rtpmap line, in any
// section of the body; ffmpeg announces JPEG as 26 alone. 104 and 105 are the G.726 types of
// recorders that announce no rtpmap.
const StaticEntry kStaticTable[] = {
    {0, 0, 8000, Make<CRTPPCMU>},
    {8, 0, 8000, Make<CRTPPCMA>},
    {26, MEDIA_VIDEO, 90000, Make<CRTPMJPEG>},
    {104, 0, 8000, Make<CRTPADPCM>},
    {105, 0, 8000, Make<CRTPADPCMLE>},
};

// The class of an rtpmap line of the section's payload type, or null when its encoding is
// unknown or not for this kind of track.
CRTPMedia* MakeFromRtpmap(const CSdpMedia& section, const char* encoding, CRTPSocket* track) {
    unsigned rate = 0;
    const RtpmapEntry* entry = FindRtpmapEntry(encoding, &rate);
    if (entry == nullptr || (entry->onlyMedia != 0 && entry->onlyMedia != section.kind))
        return nullptr;
    CRTPMedia* media = entry->create(track);
    media->payloadType = section.payloadType;
    media->clockRate = rate;
    // Audio entries may name their channels: "MPEG4-GENERIC/44100/2".
    const char* more = std::strchr(std::strchr(encoding, '/') + 1, '/');
    unsigned count = 0;
    if (more != nullptr && std::sscanf(more, "/%u", &count) == 1 && count < 256)
        media->channels = uint16_t(count);
    return media;
}

}  // namespace

CRTPMedia* MakeDepacketizer(const CSdpMedia& section, const CRTPTrackContext& context,
                            const char* controlUrl, CRTPSocket* track) {
    if (section.kind == 0) return nullptr;
    CRTPMedia* media = nullptr;
    const char* rangeUrl = nullptr;
    // The lines in their order: a later known rtpmap replaces the class, and fmtp parameters
    // reach the class made last.
    for (const CSdpPayloadLine& line : section.payloadLines) {
        if (line.kind == CSdpPayloadLine::kFmtp) {
            if (media != nullptr) media->ParseFmtp(line.text.c_str());
            continue;
        }
        CRTPMedia* made = MakeFromRtpmap(section, line.text.c_str(), track);
        if (made == nullptr) continue;
        delete media;
        media = made;
        rangeUrl = line.afterControl ? controlUrl : context.requestUrl;
    }
    if (media == nullptr) {
        for (const StaticEntry& entry : kStaticTable) {
            if (entry.payloadType != section.payloadType) continue;
            if (entry.onlyMedia != 0 && entry.onlyMedia != section.kind) break;
            media = entry.create(track);
            media->payloadType = section.payloadType;
            media->clockRate = entry.clockRate;
            rangeUrl = controlUrl;
            break;
        }
    }
    if (media != nullptr) media->ParseTimeRange(rangeUrl);
    return media;
}
