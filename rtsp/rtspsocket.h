// A session as the worker pool sees it: the object it attaches, and the delay before its next
// connect attempt.
#ifndef RTSP_SOCKET_H
#define RTSP_SOCKET_H

#include "ZrRtsp.h"
#include "support/zrthreadpool.h"
#include "support/zrtimeout.h"

class CRTSPSocket : public CZrObject {
public:
    CRTSPSocket();
    ~CRTSPSocket() override;
    // Called by the worker pool over and over; this base does nothing.
    virtual int32_t OnPoolCallback(CZrMessageT* message, uint32_t number, uint32_t& wait);

    bool running = false;        // registered with the worker pool
    CZrTimeout reconnectTimer;   // delay before the next connect attempt
};

#endif
