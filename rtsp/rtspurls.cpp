// URL bases of a session (RFC 2326 appendix C.1.1): a track's a=control joined to its base, and
// the URL the session-wide requests name.
#include <string>

#include "rtsp/rtspclient.h"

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
    if (CZrUrl::IsAbsolute(sessionControl)) return JoinUrl(sessionControl, value);
    return JoinUrl(baseUrl.empty() ? url.GetRequestUrl() : baseUrl.c_str(), value);
}

const char* CRTSPClient::SessionUrl() const {
    return aggregateUrl.empty() ? url.GetRequestUrl() : aggregateUrl.c_str();
}
