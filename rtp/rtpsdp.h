// SDP reader (RFC 4566): the body of a DESCRIBE reply turned into a description, and nothing
// else. No URL is joined and no depacketizer is made here: the session resolves the controls
// and asks the factory (rtpfactory.h) for each section's depacketizer.
#ifndef RTP_SDP_H
#define RTP_SDP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum : int32_t { MEDIA_VIDEO = 1, MEDIA_AUDIO = 2 };

// An rtpmap or fmtp line of a section's payload type, in the order the section writes them:
// a later rtpmap of a known encoding replaces the depacketizer of an earlier one, and an fmtp
// line reaches only the depacketizer an earlier rtpmap line made.
struct CSdpPayloadLine {
    enum Kind : uint8_t { kRtpmap, kFmtp };
    Kind kind = kRtpmap;
    std::string text;           // rtpmap: "NAME/RATE[/CHANNELS]"; fmtp: the parameters
    bool afterControl = false;  // the section's a=control line came before this line
};

// One "m=" section.
struct CSdpMedia {
    int32_t kind = 0;  // MEDIA_VIDEO, MEDIA_AUDIO, or 0 for a section this module cannot play
    uint16_t port = 0;
    uint16_t payloadType = 65535;  // the first payload type of the m= line
    std::string line;              // the m= line, for diagnostics
    std::vector<CSdpPayloadLine> payloadLines;
    bool hasControl = false;
    std::string control;     // the last a=control value, as written
    double frameRate = 0.0;  // a=framerate; 0 when none
    // "a=ZrFrame:VI=5;PB=6;codec=20": the extension identifiers of the VI and PB frames and the
    // codec number that replaces the video codec.
    bool hasFrameHints = false;
    uint16_t frameHintVI = 0;
    uint16_t frameHintPB = 0;
    uint16_t frameHintCodec = 0;
};

struct CSdpDescription {
    // The address of the last "c=IN IP4 " or "c=IN IP6 " line anywhere, without its "/TTL" or
    // "/count" suffix.
    bool hasConnection = false;
    std::string connectionAddress;
    // The last session-level "a=control:" line.
    bool hasSessionControl = false;
    std::string sessionControl;
    std::vector<CSdpMedia> media;
};

// Reads n bytes of an SDP body. Returns 0, or -15 when no "m=" line follows the session level.
int32_t ParseSdp(const char* body, size_t n, CSdpDescription& out);

#endif
