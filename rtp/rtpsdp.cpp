// SDP reader: the session level (connection address, aggregate control) and one CSdpMedia per
// "m=" section. Lines are taken as CHTTPParser splits them, so that every reader of the body
// sees the same lines.
#include "rtp/rtpsdp.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/zrhttpparser.h"
#include "support/zrstring.h"

namespace {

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

// "a=ZrFrame:VI=5;PB=6;codec=20": each number is found wherever it stands in the line, and a
// later line changes only the numbers it names.
void ParseFrameHints(const char* line, CSdpMedia& media) {
    unsigned value = 0;
    const char* hit = std::strstr(line, "VI");
    if (hit != nullptr && std::sscanf(hit, "VI=%u", &value) == 1)
        media.frameHintVI = static_cast<uint16_t>(value);
    hit = std::strstr(line, "PB");
    if (hit != nullptr && std::sscanf(hit, "PB=%u", &value) == 1)
        media.frameHintPB = static_cast<uint16_t>(value);
    hit = std::strstr(line, "codec");
    if (hit != nullptr && std::sscanf(hit, "codec=%u", &value) == 1)
        media.frameHintCodec = static_cast<uint16_t>(value);
    if (media.frameHintVI != 0 || media.frameHintPB != 0) media.hasFrameHints = true;
}

// One attribute line of a section.
void ParseMediaLine(const char* line, CSdpMedia& media) {
    unsigned type = 0;
    if (StartsWithNoCase(line, "a=control:")) {
        media.hasControl = true;
        media.control = line + 10;
    } else if (std::sscanf(line, "a=rtpmap:%u", &type) == 1) {
        // An rtpmap line of another payload type, or one without an encoding, says nothing.
        const char* encoding = AfterFirstBlank(line);
        if (type != media.payloadType || CZrString::IsEmpty(encoding)) return;
        media.payloadLines.push_back({CSdpPayloadLine::kRtpmap, encoding, media.hasControl});
    } else if (std::sscanf(line, "a=fmtp:%u", &type) == 1) {
        const char* parameters = AfterFirstBlank(line);
        if (type != media.payloadType || parameters == nullptr) return;
        media.payloadLines.push_back({CSdpPayloadLine::kFmtp, parameters, media.hasControl});
    } else if (StartsWithNoCase(line, "a=ZrFrame:")) {
        ParseFrameHints(line, media);
    } else if (StartsWithNoCase(line, "a=framerate:")) {
        media.frameRate = std::strtod(line + 12, nullptr);
    }
}

}  // namespace

int32_t ParseSdp(const char* body, size_t n, CSdpDescription& out) {
    out = CSdpDescription();
    CHTTPParser parser;
    parser.Reset(true);
    parser.Setup(body, uint32_t(n));

    // Connection address: the last "c=IN IP4 " or "c=IN IP6 " line anywhere, without a "/TTL"
    // (or, for IPv6 multicast, "/count") suffix.
    for (const char* line = parser.ParseNext(); line != nullptr; line = parser.ParseNext()) {
        if (!StartsWith(line, "c=IN IP4 ") && !StartsWith(line, "c=IN IP6 ")) continue;
        const char* address = line + 9;
        out.hasConnection = true;
        out.connectionAddress.assign(address, std::strcspn(address, "/"));
    }
    parser.Reset(false);

    // Session level: everything before the first "m=" line.
    const char* line = parser.ParseNext();
    while (line != nullptr && !StartsWith(line, "m=")) {
        if (StartsWith(line, "a=control:")) {
            out.hasSessionControl = true;
            out.sessionControl = line + 10;
        }
        line = parser.ParseNext();
    }
    if (line == nullptr) return -15;

    // Sections: only "m=video" and "m=audio" over RTP/AVP can be played; any other (application
    // data, RTP/AVP/TCP, RTP/SAVP) is kept with kind 0 and nothing read from it.
    while (line != nullptr) {
        out.media.emplace_back();
        CSdpMedia& media = out.media.back();
        media.line = line;
        unsigned port = 0, type = 0;
        if (std::sscanf(line, "m=video %u RTP/AVP %u", &port, &type) == 2)
            media.kind = MEDIA_VIDEO;
        else if (std::sscanf(line, "m=audio %u RTP/AVP %u", &port, &type) == 2)
            media.kind = MEDIA_AUDIO;
        if (media.kind != 0) {
            media.port = static_cast<uint16_t>(port);
            media.payloadType = static_cast<uint16_t>(type);
        }
        while ((line = parser.ParseNext()) != nullptr && !StartsWith(line, "m=")) {
            if (media.kind != 0) ParseMediaLine(line, media);
        }
    }
    return 0;
}
