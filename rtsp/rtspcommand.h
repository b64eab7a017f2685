// Parser of the replies on the control connection: head, then a body of the announced length.
#ifndef RTSP_COMMAND_H
#define RTSP_COMMAND_H

#include "support/zrhttpcommand.h"

class CRTSPCommand : public CZrHTTPCommand {
public:
    CRTSPCommand();
    ~CRTSPCommand() override;
    // Bytes of this message consumed by this call (head and/or body), 0 while the head is
    // incomplete, or a negative code.
    int32_t ParseResponse(const char* text, int32_t n) override;
    int32_t Reset() override;
    CRTSPCommand(const CRTSPCommand&) = delete;
    CRTSPCommand& operator=(const CRTSPCommand&) = delete;
    bool ParseHeadLine(const char* line) override;
    bool BuildHeadLine(CZrString& out) override;

    char* rtpInfo = nullptr;  // value of the last RTP-Info line of the current reply
    // URL headers of the current reply: the bases of a DESCRIBE reply's relative URLs, and
    // where a redirect points.
    char* contentBase = nullptr;
    char* contentLocation = nullptr;
    char* location = nullptr;
    // What the server says of itself, kept for the host (CRTSPFacts).
    char* server = nullptr;
    char* publicMethods = nullptr;
    bool hasCSeq = false;  // the current head carried a CSeq line

private:
    void ReleaseOwnValues();
};

#endif
