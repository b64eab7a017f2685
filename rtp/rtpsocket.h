// CRTPSocket: one media track of a session (video or audio): its depacketizer, its control URL,
// the transport the server agreed to and, for UDP and multicast, its RTP and RTCP sockets.
//
// The track knows its session only through values: it is made from its SDP section, the
// control URL the session resolved and a CRTPTrackContext, and it hands finished frames back
// through a queue the session drains after every read (TakeFrame). It includes nothing of
// rtsp/ and calls nothing there.
#ifndef RTP_SOCKET_H
#define RTP_SOCKET_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ZrRtsp.h"
#include "rtp/rtpcontext.h"
#include "rtp/rtpreorder.h"
#include "rtp/rtpsdp.h"
#include "rtp/rtptransport.h"
#include "support/zraddress.h"
#include "support/zrstring.h"
#include "support/zrudp.h"

class CRTPMedia;

enum : int32_t {
    TRACK_IDLE = 0,
    TRACK_SETUP_SENT = 3,
    TRACK_CONFIGURED = 4,
    TRACK_PLAYING = 6,
};

class CRTPSocket : public CZrObject {
public:
    // Storage of each UDP socket's batch reads.
    static const uint32_t kRecvStorage = CZrUdpBatch::kStorage;

    CRTPSocket();
    ~CRTPSocket() override;

    // Sets the track up from its SDP section: kind, ports, frame hints, the control URL the
    // session resolved (null: the context's request URL) and the depacketizer the factory
    // makes. 0, or -10 for a section this module cannot play (named in a diagnostic when it is
    // a video or audio section without a known encoding).
    int32_t ParseMediaSection(const CSdpMedia& section, const char* control,
                              const CRTPTrackContext& context);

    // Transport. BuildTransport opens what mode needs (an even/odd UDP pair) and fills in the
    // value the SETUP asks for (profile 0: no Transport line); -7 without a depacketizer.
    // ParseTransport takes the reply's value: it connects the unicast pair to the server or
    // joins the multicast group. 0, -7, or -15 for a group that is not an address.
    int32_t BuildTransport(int32_t mode, CRTPTransportValue& asked);
    int32_t ParseTransport(const CRTPTransportValue& value);
    // After ParseTransport: data can reach the track (interleaved, or a datagram socket open).
    bool CanReceive() const;

    // The sockets the track reads now, for its session to watch (readable): the RTP and RTCP
    // sockets of a playing UDP or multicast track, none otherwise (interleaved data comes
    // through OnRecvPacket). Fills up to max handles (both or none) and returns how many.
    static const int kMaxHandles = 2;
    int Handles(int* out, int max) const;
    // One of those sockets turned readable (an error or hang-up too: the read clears it).
    // First the datagrams held for reordering whose wait is over go on; then RTP: up to
    // CZrUdpBatch::kMaxBatch datagrams read, each from the server into the reorder buffer and
    // on to OnRecvPacket; RTCP: read and dropped. 1 when the socket was read, 0 when the track
    // reads nothing now or fd is none of its sockets. A full batch leaves the rest queued: the
    // socket stays readable and its watch reports it again in the next round.
    int32_t OnReadable(int fd);
    // The track's next deadline (CZrTime ms, 0: none while it reads nothing) and its expiry:
    // the wait of the datagrams held behind a hole, whose end OnDue hands them on (it returns
    // 0, as a read that found nothing does). The time of the next receiver report joins here.
    uint64_t NextDueMs() const;
    int32_t OnDue();

    // RTP header parsing and dispatch (rtpparser.cpp).
    int32_t OnRecvPacket(const uint8_t* packet, uint32_t length);

    // Finished frames, in the order they were completed. The depacketizer queues each frame
    // with its reference; TakeFrame hands the oldest one over with that reference (the caller
    // releases it), null when none is left. The session drains the queue after every read.
    void QueueFrame(CPacket* packet);
    CPacket* TakeFrame();
    // Frames queued and not taken yet.
    size_t QueuedFrames() const { return frames.size() - framesTaken; }
    // Room reserved once for the frames of one read (a batch may end many audio frames).
    static const size_t kFrameQueueReserve = 256;

    int32_t state = TRACK_IDLE;
    // Beside the state and the sockets: a visit's first look at the track reads all three.
    int32_t transport = 0;
    int32_t mediaType = 0;
    uint16_t clientRtpPort = 0;
    uint16_t serverRtpPort = 0;
    uint16_t clientRtcpPort = 1;
    uint16_t serverRtcpPort = 1;
    int rtpSocket = -1;
    int rtcpSocket = -1;
    CZrString rtpBuffer{0, 5};  // RTCP datagrams are read without storage and dropped
    CZrUdpBatch rtpBatch;
    CZrUdpBatch rtcpBatch;
    // Datagrams from the server read on the RTP and RTCP sockets: the session's sign that UDP
    // gets through.
    uint32_t datagramsReceived = 0;
    uint16_t payloadType = 65535;
    char* controlUrl = nullptr;
    int32_t askedChannel = -1;  // RTP channel of the interleaved SETUP; -1: none was asked
    CZrSockAddr server;         // datagrams from any other host are dropped
    char destination[64] = {};
    bool hasFrameHints = false;
    uint16_t frameHintVI = 0;
    uint16_t frameHintPB = 0;
    uint16_t frameHintCodec = 0;
    CRTPMedia* media = nullptr;
    CRTPReorder reorder;  // UDP and multicast datagrams, before OnRecvPacket

private:
    bool IsReading() const;
    // Hands on the datagrams held for reordering whose wait is over.
    void ReleaseDue();
    // Hands on what the reorder buffer gives out now, in sequence order.
    void DeliverInOrder();
    void CloseSockets();
    std::vector<CPacket*> frames;
    size_t framesTaken = 0;
};

#endif
