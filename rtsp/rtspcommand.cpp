// CRTSPCommand: one reply (or one request of the server) at a time, head first, then the body
// of the announced length. The head is parsed afresh by the base on every call until it is
// complete, so the caller may hand the same growing text again.
#include "rtsp/rtspcommand.h"

#include <strings.h>

#include <cstdlib>

CRTSPCommand::CRTSPCommand() {}

namespace {

void Release(char*& field) {
    free(field);
    field = nullptr;
}

}  // namespace

void CRTSPCommand::ReleaseOwnValues() {
    Release(rtpInfo);
    Release(contentBase);
    Release(contentLocation);
    Release(location);
    Release(server);
    Release(publicMethods);
    hasCSeq = false;
}

CRTSPCommand::~CRTSPCommand() {
    ReleaseOwnValues();
    CZrHTTPCommand::Reset();
}

int32_t CRTSPCommand::ParseResponse(const char* text, int32_t n) {
    if (text == nullptr || n <= 0) return 0;
    // A parsed head leaves the status code non-zero: what follows is body, whatever its bytes.
    if (status != 0) return ParseContent(text, n, body);
    // The base starts the head afresh; values of an earlier, incomplete attempt are dropped.
    ReleaseOwnValues();
    int32_t head = CZrHTTPCommand::ParseResponse(text, n);
    if (head <= 0) return head;
    int32_t taken = ParseContent(text + head, n - head, body);
    if (taken < 0) return taken;
    return head + taken;
}

int32_t CRTSPCommand::Reset() {
    ReleaseOwnValues();
    return CZrHTTPCommand::Reset();
}

bool CRTSPCommand::ParseHeadLine(const char* line) {
    if (ParseLine(rtpInfo, line, "RTP-info: ")) return true;
    if (ParseLine(contentBase, line, "Content-Base: ")) return true;
    if (ParseLine(contentLocation, line, "Content-Location: ")) return true;
    if (ParseLine(location, line, "Location: ")) return true;
    if (ParseLine(server, line, "Server: ")) return true;
    if (ParseLine(publicMethods, line, "Public: ")) return true;
    if (line != nullptr && strncasecmp(line, "CSeq", 4) == 0 &&
        (line[4] == ':' || line[4] == ' ' || line[4] == '\t'))
        hasCSeq = true;
    return CZrHTTPCommand::ParseHeadLine(line);
}

bool CRTSPCommand::BuildHeadLine(CZrString& out) {
    CZrHTTPCommand::BuildHeadLine(out);
    BuildLine(out, "CSeq: ", cseq);
    return true;
}
