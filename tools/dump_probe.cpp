/*
 * Turns a filled ProbeResult into one JSON object. ProbeJson appends the keys in a fixed order and
 * leans on the helpers: JsonString quotes arbitrary bytes, PublicJson splits the method list,
 * ErrorJson picks a single code and text, and ReadProfileLevel walks the Annex B units of the
 * stored key frame head, unescapes the SPS and reads it at fixed byte offsets. Empty strings and
 * media without a known codec come out as null, whereas the profile and level keys are left out
 * when no SPS can be read. No state is kept between calls.
 */
#include "dump_probe.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "dump_writer.h"

namespace {

// The RBSP of a unit's first bytes: emulation prevention bytes (00 00 03) removed.
std::vector<uint8_t> Unescape(const uint8_t* p, size_t n, size_t want) {
    // want limits the bytes put out, not those read, so removed bytes do not shorten the result.
    std::vector<uint8_t> out;
    int zeros = 0;
    for (size_t i = 0; i < n && out.size() < want; ++i) {
        // Clearing zeros at a removed byte lets the count start afresh: 00 00 03 00 00 03 01
        // becomes 00 00 00 00 01, with both 03 bytes gone.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out.push_back(p[i]);
    }
    return out;
}

// Each Annex B unit of data in turn: [begin, end) without its start code.
template <typename F>
void ForEachUnit(const uint8_t* p, size_t n, F&& f) {
    // SIZE_MAX means that no start code has been seen yet, so bytes in front of the first one are
    // not handed to f.
    size_t i = 0, begin = SIZE_MAX;
    while (i + 2 < n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            if (begin != SIZE_MAX) {
                // A four-byte start code is matched at its second zero, which leaves the first one
                // at the tail of the unit before. In 00 00 01 67 AA 00 00 00 01 the second match
                // is at index 6, and end steps back to 5, giving 67 AA.
                size_t end = i;
                while (end > begin && p[end - 1] == 0)
                    --end;
                // A true result from f ends the walk.
                if (f(p + begin, end - begin)) return;
            }
            i += 3;
            begin = i;
            continue;
        }
        ++i;
    }
    // The last unit has no start code after it and runs to the end of the data, so it may be cut
    // short and keeps its trailing zeros.
    if (begin != SIZE_MAX && begin < n) f(p + begin, n - begin);
}

// Integer division splits the idc: 41 with 10 and 1 gives "4.1", 93 with 30 and 3 gives 3 and 3 /
// 3, so "3.1". A zero minor is dropped: 120 with 30 and 3 gives "4".
std::string LevelText(unsigned idc, unsigned perMajor, unsigned perMinor) {
    char text[16];
    unsigned major = idc / perMajor, minor = (idc % perMajor) / perMinor;
    if (minor == 0)
        std::snprintf(text, sizeof text, "%u", major);
    else
        std::snprintf(text, sizeof text, "%u.%u", major, minor);
    return text;
}

// ITU-T H.264 Annex A: profile_idc, the constraint flags, level_idc (idc = 10 x level).
bool H264ProfileLevel(const std::vector<uint8_t>& sps, std::string& profile, std::string& level) {
    // Byte 0 is the unit header, so the three bytes that matter end at index 3.
    if (sps.size() < 4) return false;
    const unsigned idc = sps[1], flags = sps[2], levelIdc = sps[3];
    switch (idc) {
        case 66:
            // The constraint flags start at the top bit, so 0x40 is constraint_set1 and the 0x10
            // tested below is constraint_set3.
            profile = (flags & 0x40) != 0 ? "Constrained Baseline" : "Baseline";
            break;
        case 77:
            profile = "Main";
            break;
        case 88:
            profile = "Extended";
            break;
        case 100:
            profile = "High";
            break;
        case 110:
            profile = "High 10";
            break;
        case 122:
            profile = "High 4:2:2";
            break;
        case 244:
            profile = "High 4:4:4 Predictive";
            break;
        default:
            // A profile without a name here is reported by its number, and the call still
            // succeeds.
            profile = std::to_string(idc);
    }
    // Level 1b: level_idc 11 with constraint_set3 in the Baseline and Main profiles, or 9.
    if (levelIdc == 9 || (levelIdc == 11 && (flags & 0x10) != 0 && (idc == 66 || idc == 77)))
        level = "1b";
    else
        level = LevelText(levelIdc, 10, 1);
    return true;
}

// ITU-T H.265 7.3.2.2 and 7.3.3: after the two header bytes and one byte of ids, the profile
// space, tier and profile_idc, 32 compatibility flags, 48 constraint bits, then
// general_level_idc (idc = 30 x level).
bool H265ProfileLevel(const std::vector<uint8_t>& sps, std::string& profile, std::string& level) {
    // The level sits behind 2 + 1 + 1 + 4 + 6 = 14 bytes, at index 14, hence at least 15 bytes.
    if (sps.size() < 15) return false;
    // The mask drops the two profile space bits and the tier bit that share this byte.
    const unsigned idc = sps[3] & 0x1f, levelIdc = sps[14];
    static const char* const kNames[] = {nullptr, "Main", "Main 10", "Main Still Picture", "Rext"};
    profile = idc < 5 && kNames[idc] != nullptr ? kNames[idc] : std::to_string(idc);
    level = LevelText(levelIdc, 30, 3);
    return true;
}

}  // namespace

// Compares only at line starts, so "m=video " inside another line does not count. The space at the
// end of the key keeps a longer media name from matching. Searching for '\n' alone also handles
// lines that end in CR LF.
bool SdpOffers(const std::string& sdp, const char* media) {
    const std::string line = std::string("m=") + media + " ";
    for (size_t at = 0; at < sdp.size();) {
        if (sdp.compare(at, line.size(), line) == 0) return true;
        size_t next = sdp.find('\n', at);
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return false;
}

// Any codec other than 1 is read as H.265, so the caller must pass only 1 or 2. The walk ends at
// the first SPS even when that one is too short, and the result is then false.
bool ReadProfileLevel(uint8_t codec, const uint8_t* data, size_t n, std::string& profile,
                      std::string& level) {
    bool found = false;
    ForEachUnit(data, n, [&](const uint8_t* u, size_t len) {
        if (len == 0) return false;
        // H.264 keeps the unit type in the low five bits (0x67 gives 7), H.265 in the six bits
        // above the lowest (0x42 gives 33).
        const bool isSps = codec == 1 ? (u[0] & 0x1f) == 7 : ((u[0] >> 1) & 0x3f) == 33;
        if (!isSps) return false;
        // Sixteen unescaped bytes cover the 15 that the H.265 reader needs and the 4 of the H.264
        // one.
        std::vector<uint8_t> rbsp = Unescape(u, len, 16);
        found = codec == 1 ? H264ProfileLevel(rbsp, profile, level)
                           : H265ProfileLevel(rbsp, profile, level);
        return true;
    });
    return found;
}

// nullptr means "not a video codec"; AudioCodecName and ProbeJson both rely on that.
const char* VideoCodecName(uint8_t codec) {
    switch (codec) {
        case 1:
            return "h264";
        case 2:
            return "h265";
        case 3:
            return "jpeg";
        default:
            return nullptr;
    }
}

// The audio codecs are named as their files are.
const char* AudioCodecName(uint8_t codec) {
    // ExtensionForCodec knows video codecs too, so without this test codec 1 would pass as audio
    // named "h264".
    if (VideoCodecName(codec) != nullptr) return nullptr;
    return CDumpWriter::ExtensionForCodec(codec);
}

namespace {

// Length of the well-formed UTF-8 sequence at p (RFC 3629: no overlong forms, no surrogates,
// nothing past U+10FFFF), or 0.
size_t Utf8Length(const unsigned char* p, size_t n) {
    // The first byte is read unchecked: n must be at least 1.
    const unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    // C0 and C1 could only begin overlong forms, so they fall through to 0. The narrower
    // second-byte ranges below do the same work for longer forms; ED A0 80, a surrogate, fails
    // because A0 is above 9F.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    // The length is compared first, so a sequence cut off by the end of the text is refused before
    // its missing bytes are read.
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (p[i] < 0x80 || p[i] > 0xbf) return 0;
    return len;
}

}  // namespace

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            // UTF-8 passes as it is; any other byte (a server need not send UTF-8) becomes the
            // code point of the same number, so that the line stays valid JSON.
            size_t len = Utf8Length(bytes + i, text.size() - i);
            if (len != 0) {
                out.append(text, i, len);
                // The loop's own ++i takes the last step, so a three-byte sequence adds only 2
                // here.
                i += len - 1;
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(c));
                out += esc;
            }
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", unsigned(c));
                    out += esc;
                } else {
                    out += char(c);
                }
        }
    }
    return out + "\"";
}

namespace {

std::string TextOrNull(const std::string& s) {
    return s.empty() ? "null" : JsonString(s);
}

// Blanks around a name and empty entries are dropped: "OPTIONS, PLAY,," gives ["OPTIONS","PLAY"].
// A list of nothing but commas gives [] rather than null.
std::string PublicJson(const std::string& methods) {
    if (methods.empty()) return "null";
    std::string out = "[";
    size_t at = 0;
    bool first = true;
    // at may equal the size after a trailing comma, which yields one empty piece. The last piece
    // sets at to size + 1, and that ends the loop.
    while (at <= methods.size()) {
        size_t comma = methods.find(',', at);
        if (comma == std::string::npos) comma = methods.size();
        size_t b = at, e = comma;
        while (b < e && (methods[b] == ' ' || methods[b] == '\t'))
            ++b;
        while (e > b && (methods[e - 1] == ' ' || methods[e - 1] == '\t'))
            --e;
        if (e > b) {
            out += (first ? "" : ",") + JsonString(methods.substr(b, e - b));
            first = false;
        }
        at = comma + 1;
    }
    return out + "]";
}

// A frame that came outweighs any error recorded besides it. Otherwise a refused open is reported
// first, then the state error, then the plain lack of a frame.
std::string ErrorJson(const ProbeResult& r) {
    if (r.Played()) return "null";
    int32_t code = r.stateError;
    std::string text;
    if (r.openError != 0) {
        code = r.openError;
        text = code == -4 ? "the module takes no stream for this URL"
                          : "the module refused to open the URL (" + std::to_string(code) + ")";
        return "{\"code\":" + std::to_string(code) + ",\"text\":" + JsonString(text) + "}";
    }
    // The state events' error values; -28 says more from the last reply's status.
    static const struct {
        int32_t code;
        const char* text;
    } kStateTexts[] = {
        {-29, "authentication refused"},
        {-30, "the server's TLS certificate was refused"},
        {-2, "no frame in time"},
    };
    // No state error was reported, yet no frame came: the code for "no frame in time" is used, and
    // the text tells a broken session from a limit that ran out.
    if (code == 0) {
        code = -2;
        char limit[64];
        std::snprintf(limit, sizeof limit, "no frame in %g s", r.seconds);
        text = r.broken ? "the session broke before a frame came" : limit;
    } else if (code == -28) {
        // Status 454 gives "(RTSP 454)", while 0 means that no reply was recorded. Without facts,
        // or with a status from 1 to 299, only the general text is left.
        text = r.hasFacts && r.status >= 300
                   ? "the server refused a request (RTSP " + std::to_string(r.status) + ")"
                   : r.hasFacts && r.status == 0 ? "no connection or no reply"
                                                 : "connect or request failed";
    } else {
        // The general text stands unless the table has the code.
        text = "state error " + std::to_string(code);
        for (const auto& t : kStateTexts)
            if (t.code == code) text = t.text;
    }
    return "{\"code\":" + std::to_string(code) + ",\"text\":" + JsonString(text) + "}";
}

}  // namespace

std::string ProbeJson(const ProbeResult& r) {
    std::string out = "{\"url\":" + JsonString(r.url);
    out += ",\"server\":" + TextOrNull(r.server);
    out += ",\"public\":" + PublicJson(r.publicMethods);
    out += ",\"transport\":" + TextOrNull(r.transport);
    out += ",\"auth\":" + TextOrNull(r.auth);
    char number[64];
    if (r.Played()) {
        std::snprintf(number, sizeof number, "%.0f", r.firstFrameMs);
        out += ",\"first_frame_ms\":" + std::string(number);
    } else {
        out += ",\"first_frame_ms\":null";
    }
    const char* video = r.hasVideo ? VideoCodecName(r.videoCodec) : nullptr;
    if (video != nullptr) {
        // JSON has no NaN or infinity, so such rates, and negative ones, are written as 0. Others
        // are rounded to two decimals: 29.97003 gives 2997 / 100, printed as 29.97.
        double fps = std::isfinite(r.fps) && r.fps > 0 ? std::round(double(r.fps) * 100) / 100 : 0;
        std::snprintf(number, sizeof number, "%g", fps);
        out += ",\"video\":{\"codec\":\"" + std::string(video) +
               "\",\"width\":" + std::to_string(r.width) +
               ",\"height\":" + std::to_string(r.height) + ",\"fps\":" + number;
        // The codec test keeps JPEG away from ReadProfileLevel, which would take its bytes for
        // H.265.
        std::string profile, level;
        if ((r.videoCodec == 1 || r.videoCodec == 2) &&
            ReadProfileLevel(r.videoCodec, r.keyHead.data(), r.keyHead.size(), profile, level))
            out += ",\"profile\":" + JsonString(profile) + ",\"level\":" + JsonString(level);
        out += "}";
    } else {
        out += ",\"video\":null";
    }
    const char* audio = r.hasAudio ? AudioCodecName(r.audioCodec) : nullptr;
    if (audio != nullptr)
        out += ",\"audio\":{\"codec\":\"" + std::string(audio) +
               "\",\"freq\":" + std::to_string(r.freq) +
               ",\"channels\":" + std::to_string(r.channels) + "}";
    else
        out += ",\"audio\":null";
    // JsonString escapes the line breaks of the description, which keeps the whole object on one
    // line.
    out += ",\"sdp\":" + TextOrNull(r.sdp);
    out += ",\"error\":" + ErrorJson(r);
    return out + "}";
}
