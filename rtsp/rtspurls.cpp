// URL bases of a session (RFC 2326 appendix C.1.1): a track's a=control joined to its base, and
// the URL the session-wide requests name.
#include <string>

#include "rtsp/rtspclient.h"

// Joins by appending: nothing is cut from the base path, so a value that starts with "/" is added
// after the whole base path. An absolute value, or any value when the base is null, comes back
// alone.
std::string CRTSPClient::JoinUrl(const char* base, const char* value) {
    if (value == nullptr) value = "";
    if (CZrUrl::IsAbsolute(value) || base == nullptr) return value;
    std::string joined = base;
    const size_t query = joined.find('?');
    std::string tail;
    if (query != std::string::npos && joined.back() != '/') {
        // "rtsp://cam/live?channel=1" + "trackID=1": "rtsp://cam/live/trackID=1?channel=1".
        tail = joined.substr(query);
        joined.resize(query);
    }
    if ((joined.empty() || joined.back() != '/') && value[0] != '/') joined += '/';
    return joined + value + tail;
}

std::string CRTSPClient::ResolveControl(const char* value) const {
    // The base is chosen in order: an absolute sessionControl, then baseUrl, then the request URL.
    // A relative sessionControl takes no part here.
    if (CZrUrl::IsAbsolute(sessionControl)) return JoinUrl(sessionControl, value);
    return JoinUrl(baseUrl.empty() ? url.GetRequestUrl() : baseUrl.c_str(), value);
}

const char* CRTSPClient::SessionUrl() const {
    return aggregateUrl.empty() ? url.GetRequestUrl() : aggregateUrl.c_str();
}

namespace {

// "AB:cd:..." or "abcd..." as 64 lower-case hex digits, or "" when it is not 32 bytes of hex.
std::string ReadFingerprint(const std::string& value) {
    std::string hex;
    for (char c : value) {
        if (c == ':') continue;
        if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
        hex += c;
    }
    // Counted after the colons are dropped, so where they stand does not matter.
    return hex.size() == 64 ? hex : "";
}

}  // namespace

// Reads "name=value" items and returns one message for each item it had to ignore. A bad value
// leaves its option as it was; of repeated readable ones the last wins. "time=camera&&x=1" sets
// cameraTime, skips the empty item and returns one fault, for x.
std::vector<std::string> ReadUrlOptions(const char* fragment, CRTSPUrlOptions& options) {
    std::vector<std::string> faults;
    const std::string text = fragment == nullptr ? "" : fragment;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('&', at);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(at, end - at);
        at = end + 1;
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        // Without "=", eq is npos and the whole item becomes the name; its value is then empty,
        // which none of the known options accepts.
        const std::string name = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        bool known = true, readable = true;
        if (name == "time") {
            readable = value == "camera" || value == "local";
            if (readable) options.cameraTime = value == "camera";
        } else if (name == "transport") {
            readable = value == "fixed" || value == "auto";
            if (readable) options.fixedTransport = value == "fixed";
        } else if (name == "sha256") {
            const std::string pin = ReadFingerprint(value);
            readable = !pin.empty();
            if (readable) options.pinSha256 = pin;
        } else if (name == "tls-verify") {
            readable = value == "none" || value == "peer";
            if (readable) options.verifyTls = value == "peer";
        } else {
            known = false;
        }
        if (!known)
            faults.push_back("Unknown URL option \"" + name + "\" ignored.");
        else if (!readable)
            faults.push_back("URL option \"" + name + "\" has an unreadable value \"" + value +
                             "\"; ignored.");
    }
    return faults;
}
