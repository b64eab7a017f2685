// zrrtsp-dump --probe: what one URL turned out to be, gathered by the observer from the
// stream's events (the ZrStreamFacts of its state events, its frames) and its media
// description, then printed as one JSON object.
#ifndef TOOLS_DUMP_PROBE_H
#define TOOLS_DUMP_PROBE_H

#include <cstdint>
#include <string>
#include <vector>

struct ProbeResult {
    std::string url;  // without user and password
    // From the last state or broken event's facts.
    bool hasFacts = false;
    int32_t status = 0;
    std::string transport, auth, server, publicMethods, sdp;
    // The outcome.
    // The module refused the URL: -4 when its factory gave no stream, else what Open returned.
    int32_t openError = 0;
    bool playing = false;     // a state event said 0
    int32_t stateError = 0;   // the first failing state event's error value, 0 for none
    bool broken = false;      // a broken event came before the probe ended
    double firstFrameMs = -1;  // from Open to the first frame of either kind, -1 for none
    double seconds = 0;        // the probe's limit
    // Video: from the first key frame (for JPEG, the first frame) and the last frame's rate.
    bool hasVideo = false;
    uint8_t videoCodec = 0;
    uint16_t width = 0, height = 0;
    float fps = 0;
    std::vector<uint8_t> keyHead;  // the first bytes of that key frame (its parameter sets)
    // Audio: the description's head, else the first audio frame.
    bool hasAudio = false;
    uint8_t audioCodec = 0;
    uint32_t freq = 0;
    uint16_t channels = 0;

    bool Played() const { return firstFrameMs >= 0; }
};

// What the SDP's m= lines offer ("m=video ...", "m=audio ...").
bool SdpOffers(const std::string& sdp, const char* media);

// Profile and level as a decoder names them, read from the SPS found among the Annex B units
// of an H.264 (codec 1) or H.265 (codec 2) key frame: "High" and "4.1", "Main" and "3.1".
// False when no SPS is there or its first bytes are cut.
bool ReadProfileLevel(uint8_t codec, const uint8_t* data, size_t n, std::string& profile,
                      std::string& level);

const char* VideoCodecName(uint8_t codec);
const char* AudioCodecName(uint8_t codec);

// The one JSON object of a URL, on one line, without its newline.
std::string ProbeJson(const ProbeResult& r);
// A JSON string literal (quotes included) of arbitrary bytes.
std::string JsonString(const std::string& text);

#endif  // TOOLS_DUMP_PROBE_H
