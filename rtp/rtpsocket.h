// CRTPSocket: one media track of a session (video or audio): its depacketizer, its control URL,
// the transport the server agreed to, its RTCP receiver side and, for UDP and multicast, its RTP
// and RTCP sockets.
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
#include "rtp/rtcptrack.h"
#include "rtp/rtpcontext.h"
#include "rtp/rtpreorder.h"
#include "rtp/rtpsdp.h"
#include "rtp/rtptransport.h"
#include "support/zraddress.h"
#include "support/zrstring.h"
#include "support/zrudp.h"

class CRTPMedia;
class CZrTime;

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
    // CZrUdpBatch::kMaxBatch datagrams read, each from the server counted (CRTCPTrack::OnRtp),
    // into the reorder buffer and on to the depacketizer; RTCP: up to kRtcpBatch datagrams from
    // the server read (OnRtcpPacket). 1 when the socket was read, 0 when the track
    // reads nothing now or fd is none of its sockets. A full batch leaves the rest queued: the
    // socket stays readable and its watch reports it again in the next round.
    int32_t OnReadable(int fd);
    // The track's next deadline (CZrTime ms, 0: none while it reads nothing) and its expiry:
    // the wait of the datagrams held behind a hole, whose end OnDue hands them on (it returns
    // 0, as a read that found nothing does). The time of the next receiver report joins here.
    uint64_t NextDueMs() const;
    int32_t OnDue();

    // An interleaved RTP packet: counted as it arrived (the reactor round's time), then its
    // header parsed and the payload handed to the depacketizer (rtpparser.cpp).
    int32_t OnRecvPacket(const uint8_t* packet, uint32_t length);
    // An RTCP packet (interleaved, or one datagram): sender reports and BYEs noted.
    void OnRtcpPacket(const uint8_t* packet, uint32_t length);
    static const int kRtcpBatch = 8;

    // Receiver reports. BuildReport writes this track's compound RR + SDES CNAME (at most
    // CRTCPTrack::kMaxReport bytes) as of nowUs. For a datagram track, SendReport sends it from
    // the RTCP port to the server's RTCP port (unicast, when the reply named one) or to the
    // group's; SendOpening sends, from the RTP port to the server's, an RTP header with no
    // payload, so that a firewall or NAT in front of us lets the server's media in. False when
    // nothing went out. A playing interleaved track's RTCP, both ways, is on ReportChannel (-1:
    // none); the session queues its reports.
    uint32_t BuildReport(uint8_t* out, uint64_t nowUs);
    bool SendReport(uint64_t nowUs);
    bool SendOpening();
    int ReportChannel() const;
    // The time of a frame of source ssrc at rtpTimestamp on the session's timeline; false while
    // the frame keeps its local time.
    bool SyncedTime(uint32_t ssrc, uint32_t rtpTimestamp, CZrTime& out) const;
    const CRTCPTrack& Rtcp() const { return rtcp; }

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
    CZrString rtpBuffer{0, 5};
    CZrUdpBatch rtpBatch;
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
    CRTPReorder reorder;  // UDP and multicast datagrams, before the depacketizer

private:
    // The header parsed and the payload handed on, without counting (rtpparser.cpp).
    int32_t Depacketize(const uint8_t* packet, uint32_t length);
    void ReadRtcp();
    bool IsReading() const;
    // Hands on the datagrams held for reordering whose wait is over.
    void ReleaseDue();
    // Hands on what the reorder buffer gives out now, in sequence order.
    void DeliverInOrder();
    void CloseSockets();
    std::vector<CPacket*> frames;
    size_t framesTaken = 0;
    CRTCPTrack rtcp;
    CRTPSync* sync = nullptr;
    int syncSlot = -1;
    uint32_t reportSsrc = 0;
    char cname[65] = {};
};

#endif
