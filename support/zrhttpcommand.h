// Parser of one RTSP/1.0 or HTTP/1.x message head and its body.
//
// ParseResponse parses a complete head afresh on every call (0 while incomplete, keeping
// nothing), so the caller can hand the same growing text again. Header names are compared
// without regard to case. A request line ("METHOD URL RTSP/1.0") is accepted too: the message is
// then marked as a request of the peer (IsRequest, GetMethod).
#ifndef ZR_HTTPCOMMAND_H
#define ZR_HTTPCOMMAND_H

#include <cstdint>

#include "ZrRtsp.h"
#include "zrstring.h"

class CZrHTTPCommand : public CZrObject {
public:
    static const uint32_t kMaxHead = 65536;      // a longer head is malformed (-15)
    static const uint32_t kMaxContent = 262144;  // a larger Content-Length is malformed (-15)

    CZrHTTPCommand();
    ~CZrHTTPCommand() override;

    // Head length when the head is complete, 0 while incomplete, negative when malformed.
    virtual int32_t ParseResponse(const char* text, int32_t n);
    virtual int32_t Reset();
    // One header line (without its end). The base handles CSeq, Session, Content-Type,
    // Content-Length, WWW-Authenticate and Transport. True when the line was used.
    virtual bool ParseHeadLine(const char* line);
    // Appends the head lines of a message this object builds; the base adds nothing.
    virtual bool BuildHeadLine(CZrString& out);

    // Takes at most the remainder of the announced body into body. Returns the bytes taken.
    int32_t ParseContent(const char* text, int32_t n, CZrString& body);
    bool IsCompleted() const;
    // When line starts with key (without regard to case), stores a heap copy of the value with
    // leading and trailing blanks removed in capture (freeing an earlier one) and returns true.
    static bool ParseLine(char*& capture, const char* line, const char* key);
    static void BuildLine(CZrString& out, const char* key, uint32_t number);

    int32_t status = 0;  // status code; 0 until a head was parsed
    uint16_t cseq = 0;
    uint16_t sessionTimeout = 0;  // seconds, from "Session: id;timeout=N"; 0 when absent
    char* sessionId = nullptr;    // without its parameters
    char* contentType = nullptr;
    // WWW-Authenticate value: Digest SHA-256 preferred over Digest MD5, Digest over Basic.
    char* challenge = nullptr;
    // The Digest MD5 value offered beside a preferred SHA-256 one (null: none), for the one MD5
    // retry after a refused SHA-256 answer.
    char* md5Challenge = nullptr;
    char* transport = nullptr;
    uint32_t contentLength = 0;
    CZrString body;
    bool isRequest = false;  // the head began with a request line
    char* method = nullptr;  // its method, for a request

protected:
    bool headDone = false;
    uint32_t headScanned = 0;  // bytes of an incomplete head already scanned for its end
    void ClearValues();
};

#endif
