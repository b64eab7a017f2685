// Line tokenizer over an SDP body.
#ifndef RTSP_SDPPARSER_H
#define RTSP_SDPPARSER_H

#include "support/zrhttpparser.h"

class CSDPParser : public CHTTPParser {
public:
    ~CSDPParser() override {}
};

#endif
