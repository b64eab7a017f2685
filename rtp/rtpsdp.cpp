// SDP media sections: one "m=" section fills one track and chooses its depacketizer.
//
// ParseRtpmap holds the module's only table from an rtpmap encoding to a depacketizer class;
// the static payload types of RFC 3551 that need no rtpmap line are the fallback below it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtp/rtpaac.h"
#include "rtp/rtpaudio.h"
#include "rtp/rtph264.h"
#include "rtp/rtph265.h"
#include "rtp/rtpjpeg.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "support/zrh264head.h"
#include "support/zrh265head.h"
#include "support/zrhttpparser.h"
#include "support/zrprintf.h"

namespace {

// atoi of the text, reduced to one byte; strtol keeps an overlong number defined.
uint8_t LeadingNumberByte(const char* text) {
    return static_cast<uint8_t>(static_cast<unsigned long>(std::strtol(text, nullptr, 10)) & 0xFF);
}

// Packs a dotted host text into the bytes of an IPv4 address field: the leading number, then the
// number after each dot, byte by byte; dots past the third wrap round and OR into the bytes again.
uint32_t PackDottedHost(const char* host) {
    uint8_t bytes[4] = {0, 0, 0, 0};
    bytes[0] = LeadingNumberByte(host);
    uint32_t index = 1;
    for (const char* p = std::strchr(host, '.'); p != nullptr; p = std::strchr(p, '.')) {
        ++p;
        bytes[index % 4] |= LeadingNumberByte(p);
        ++index;
    }
    uint32_t address = 0;
    std::memcpy(&address, bytes, sizeof(address));
    return address;
}

bool IsDottedQuad(const char* host) {
    in_addr address;
    return inet_pton(AF_INET, host, &address) == 1;
}

bool StartsWith(const char* line, const char* prefix) {
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

bool StartsWithNoCase(const char* line, const char* prefix) {
    return strncasecmp(line, prefix, std::strlen(prefix)) == 0;
}

// The text after the first blank, with further blanks skipped; null when there is none.
const char* AfterFirstBlank(const char* line) {
    const char* blank = std::strpbrk(line, " \t");
    if (blank == nullptr) return nullptr;
    return CZrString::TrimL(blank + 1);
}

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

}  // namespace

int32_t CRTPSocket::ParseMediaSection(CRTSPClient* owner, CHTTPParser* parser) {
    const char* line = parser != nullptr ? parser->GetCurrent() : nullptr;
    if (line == nullptr || owner == nullptr) return -4;

    client = owner;
    free(controlUrl);
    // Without an "a=control:" line the section is set up on the session URL, which carries no
    // user name or password.
    controlUrl = CZrString::Clone(client->GetUrl().GetRequestUrl());

    // A host name packs to nothing useful, so take the address the control connection reached.
    const char* host = client->GetUrl().GetHostText();
    serverAddr = PackDottedHost(host);
    if (!IsDottedQuad(host) && client->GetPeerAddrV4() != 0) serverAddr = client->GetPeerAddrV4();

    unsigned port = 0, type = 0;
    int32_t kind = 0;
    if (std::sscanf(line, "m=video %u RTP/AVP %u", &port, &type) == 2) {
        kind = MEDIA_VIDEO;
    } else if (std::sscanf(line, "m=audio %u RTP/AVP %u", &port, &type) == 2) {
        kind = MEDIA_AUDIO;
    } else {
        // Not a section we can play (application data, RTP/AVP/TCP, RTP/SAVP): step over it.
        while ((line = parser->ParseNext()) != nullptr && !StartsWith(line, "m=")) {
        }
        return -10;
    }
    serverRtpPort = static_cast<uint16_t>(port);
    payloadType = static_cast<uint16_t>(type);
    mediaType = kind;
    char section[64];
    std::snprintf(section, sizeof(section), "%s", line);
    double declaredFrameRate = 0.0;

    for (;;) {
        line = parser->ParseNext();
        if (line == nullptr || StartsWith(line, "m=")) break;
        if (StartsWithNoCase(line, "a=control:")) {
            ParseControl(line + 10);
        } else if (ParseRtpmap(line)) {
            // rtpmap line, used or not
        } else if (unsigned fmtpType = 0; std::sscanf(line, "a=fmtp:%u", &fmtpType) == 1) {
            // Parameters apply only to a depacketizer made by an earlier rtpmap line.
            const char* parameters = AfterFirstBlank(line);
            if (fmtpType == payloadType && parameters != nullptr && media != nullptr)
                media->ParseFmtp(parameters);
        } else if (StartsWithNoCase(line, "a=ZrFrame:")) {
            ParseFrameHints(line);
        } else if (StartsWithNoCase(line, "a=framerate:")) {
            declaredFrameRate = std::strtod(line + 12, nullptr);
        }
    }

    if (media == nullptr) {
        for (const StaticEntry& entry : kStaticTable) {
            if (entry.payloadType != payloadType) continue;
            if (entry.onlyMedia != 0 && entry.onlyMedia != mediaType) break;
            media = entry.create(this);
            media->payloadType = payloadType;
            media->clockRate = entry.clockRate;
            break;
        }
    }
    if (media == nullptr) {
        // A medium the session will lack: say so, or the stream just plays without it.
        ZrPrintf("CRTPSocket::ParseMediaSection: \"%s\": no known encoding; section left out.\n",
                 section);
        return -10;
    }
    // The first frames of a stream with B-frames show only a step of several intervals.
    CRTPMediaVideo* video = dynamic_cast<CRTPMediaVideo*>(media);
    if (video != nullptr && declaredFrameRate > 0.0 && declaredFrameRate <= 1000.0)
        video->frameRate.Seed(declaredFrameRate);
    CZrVideoHead* head = media->GetVideoHead();
    if (head != nullptr) client->OnVideoHead(head);
    return 0;
}

// A track's "a=control:" value: absolute as it is, otherwise joined to its base (the session's
// URL bases, CRTSPClient::ResolveControl).
void CRTPSocket::ParseControl(const char* value) {
    free(controlUrl);
    controlUrl = CZrString::Clone(client->ResolveControl(value).c_str());
}

// "a=ZrFrame:VI=5;PB=6;codec=20": the extension identifiers of the VI and PB frames and the codec
// number that replaces the video codec. Each number is found wherever it stands in the line.
void CRTPSocket::ParseFrameHints(const char* line) {
    unsigned value = 0;
    const char* hit = std::strstr(line, "VI");
    if (hit != nullptr && std::sscanf(hit, "VI=%u", &value) == 1)
        frameHintVI = static_cast<uint16_t>(value);
    hit = std::strstr(line, "PB");
    if (hit != nullptr && std::sscanf(hit, "PB=%u", &value) == 1)
        frameHintPB = static_cast<uint16_t>(value);
    hit = std::strstr(line, "codec");
    if (hit != nullptr && std::sscanf(hit, "codec=%u", &value) == 1)
        frameHintCodec = static_cast<uint16_t>(value);
    if (frameHintVI != 0 || frameHintPB != 0) hasFrameHints = true;
}

bool CRTPSocket::ParseRtpmap(const char* line) {
    unsigned type = 0;
    if (std::sscanf(line, "a=rtpmap:%u", &type) != 1) return false;
    if (type != payloadType) return true;
    const char* encoding = AfterFirstBlank(line);
    if (CZrString::IsEmpty(encoding)) return true;

    unsigned rate = 0;
    const RtpmapEntry* entry = FindRtpmapEntry(encoding, &rate);
    if (entry == nullptr || (entry->onlyMedia != 0 && entry->onlyMedia != mediaType)) return true;
    delete media;
    media = entry->create(this);
    media->payloadType = payloadType;
    media->clockRate = rate;
    // Audio entries may name their channels: "MPEG4-GENERIC/44100/2".
    const char* more = std::strchr(std::strchr(encoding, '/') + 1, '/');
    unsigned count = 0;
    if (more != nullptr && std::sscanf(more, "/%u", &count) == 1 && count < 256)
        media->channels = uint16_t(count);
    return true;
}
