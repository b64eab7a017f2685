// The control connection's I/O: requests out, replies and interleaved frames in; and the plain
// TCP connection's watches and closing drain.
//
// Interleaved frame (RFC 2326 section 10.12), parsed in place in the receive buffer:
//
//    0                   1                   2                   3
//   +---------------+---------------+-------------------------------+
//   |      '$'      |    channel    |      length (big-endian)      |
//   +---------------+---------------+-------------------------------+
//   |                 RTP or RTCP packet (length bytes)  ...
#include "rtsp/rtspclient.h"

#include "rtp/rtpsocket.h"
#include "support/zrprintf.h"

namespace {

// Room kept free at the end of the receive buffer.
const uint32_t kRecvSlack = 2;

}  // namespace

CRTSPConnection::Watch CRTSPTcpConnection::WatchOf(const CZrSocketTCP& socket, short events) {
    Watch w;
    if (socket.IsConnecting()) {
        bool writable = false;
        w.fd = socket.GetConnectHandle(writable);
        w.events = writable ? POLLOUT : POLLIN;
    } else if (socket.GetHandle() >= 0 && events != 0) {
        w.fd = socket.GetHandle();
        w.events = events;
    }
    return w;
}

void CRTSPTcpConnection::CloseAfterSend(CZrString& pending, uint32_t limitMs) {
    // The session's pending bytes are this socket's send buffer; anything else joins them.
    if (&pending != &sendBuffer) {
        if (pending.length != 0) sendBuffer.AppendDAT(pending.data, pending.length);
        pending.Empty(false);
    }
    CZrSocketTCP::CloseAfterSend(limitMs);
}

int32_t CRTSPClient::OnRecv(const ZrPollSet* set) {
    if (set == nullptr || control.handle == -1) return -4;
    CZrString& received = control.recvBuffer;
    if (received.capacity == 0 && received.Init(kRecvBufferSize) != 0) return -1;
    // Nothing at the front could be consumed and the buffer is full: a message larger than the
    // buffer would otherwise stall the connection for ever. Checked before the receive too, so
    // that its room never goes below zero.
    auto full = [this, &received] {
        if (received.GetSpace() > kRecvSlack) return false;
        ZrPrintf("RTSP Client(%s): Receive buffer full (%u bytes).\n", url.GetRequestUrl(),
                 received.length);
        return true;
    };
    if (full()) return -15;
    if (set != nullptr && !set->Has(control.handle)) return 0;
    int32_t n = connection().Read(received.data + received.length,
                                  received.GetSpace() - kRecvSlack);
    if (n <= 0) return n;
    received.Add(uint32_t(n));

    // A server that sends requests and does not read the answers fills what waits for it.
    auto sendFull = [this] {
        // What the connection holds itself counts too (the tunnel's POST side).
        const uint32_t queued = control.sendBuffer.length + connection().QueuedBytes();
        if (queued <= kMaxSendQueue) return false;
        ZrPrintf("RTSP Client(%s): Send buffer full (%u bytes).\n", url.GetRequestUrl(), queued);
        return true;
    };
    const char* p = received.data;
    int32_t rest = int32_t(received.length);
    int32_t done = 0;
    while (rest > 0 && !stopPending) {
        // Some cameras write a CR LF after every interleaved frame and before a reply: between
        // two messages a line end is nothing.
        if (command.status == 0 && (p[done] == '\r' || p[done] == '\n')) {
            ++done;
            --rest;
            continue;
        }
        int32_t r;
        // A '$' opens a frame only between messages: inside a body it is body text.
        if (p[done] == '$' && command.status == 0)
            r = OnInterleavedData(reinterpret_cast<const uint8_t*>(p + done), rest);
        else
            r = OnRtspData(p + done, rest);
        if (r < 0) return r;
        if (r == 0) break;
        done += r;
        rest -= r;
        if (sendFull()) return -15;
    }
    received.Flush(uint32_t(done));
    if (stopPending) return 0;
    if (full()) return -15;
    // Bytes the connection took from its socket already (TLS) wake nothing: they are read now.
    return connection().HasBuffered() ? OnRecv(set) : 0;
}

int32_t CRTSPClient::OnSend(const ZrPollSet* set) {
    if (control.sendBuffer.length == 0 || control.sendBuffer.data == nullptr) return 0;
    if (control.handle < 0) return ZR_ERROR;
    if (set != nullptr && !set->Has(control.handle)) return 0;
    int32_t r = connection().Write(control.sendBuffer.data, control.sendBuffer.length);
    if (r < 0) return r;
    if (r > 0) control.sendBuffer.Flush(uint32_t(r));
    return 0;
}

int32_t CRTSPClient::OnInterleavedData(const uint8_t* p, int32_t n) {
    if (p == nullptr || n < 4) return 0;
    int32_t length = (int32_t(p[2]) << 8) | p[3];
    if (length + 4 > n) return 0;
    uint8_t channel = p[1];
    if (channel & 1) {
        // RTCP of the track whose odd channel it is; a BYE of the last source ends the session.
        for (CRTPSocket* track : {videoTrack, audioTrack}) {
            if (track == nullptr || track->ReportChannel() != channel) continue;
            track->OnRtcpPacket(p + 4, uint32_t(length));
            if (EndedByBye()) {
                ZrPrintf("RTSP Client(%s): Every source said BYE.\n", url.GetRequestUrl());
                return ZR_ERROR;
            }
            break;
        }
        return length + 4;
    }
    CRTPSocket* track = nullptr;
    if (videoTrack != nullptr && videoTrack->serverRtpPort == channel)
        track = videoTrack;
    else if (audioTrack != nullptr && audioTrack->serverRtpPort == channel)
        track = audioTrack;
    if (track == nullptr) return length + 4;
    int32_t r = track->OnRecvPacket(p + 4, uint32_t(length));
    DrainFrames(track);
    if (r < 0) ZrPrintf("Parse RTP/RTCP Data Error(ret = %d).\n", r);
    return length + 4;
}
