// CRTPSocket: one media track of a session (video or audio): its depacketizer, its control URL,
// the transport the server agreed to and, for UDP and multicast, its RTP and RTCP sockets.
#ifndef RTP_SOCKET_H
#define RTP_SOCKET_H

#include <cstddef>
#include <cstdint>

#include "ZrRtsp.h"
#include "rtp/rtpreorder.h"
#include "support/zrstring.h"
#include "support/zrudp.h"

class CRTSPClient;
class CRTSPCommand;
class CRTPMedia;
class CHTTPParser;
struct sockaddr_in;
struct pollfd;

enum : int32_t { MEDIA_VIDEO = 1, MEDIA_AUDIO = 2 };

enum : int32_t {
    TRACK_IDLE = 0,
    TRACK_SETUP_SENT = 3,
    TRACK_CONFIGURED = 4,
    TRACK_PLAYING = 6,
};

// The Transport value of a SETUP reply, as read (RFC 2326 section 12.39).
struct CRTPTransportValue {
    int32_t profile = 0;          // TRANSPORT_UDP, TRANSPORT_TCP, TRANSPORT_MULTICAST, or 0
    unsigned first = 0;           // interleaved channel, server port or multicast port
    unsigned second = 1;          // the RTCP one
    bool hasInterleaved = false;  // an interleaved= parameter was present
    unsigned ssrc = 0;
    char destination[64] = {};
};

// Reads a Transport value of size bytes; nothing is opened or changed.
CRTPTransportValue ParseTransportValue(const char* text, size_t size);

class CRTPSocket : public CZrObject {
public:
    // Storage of each UDP socket's batch reads.
    static const uint32_t kRecvStorage = CZrUdpBatch::kStorage;

    CRTPSocket();
    ~CRTPSocket() override;

    // SDP media section and factory (rtpsdp.cpp).
    int32_t ParseMediaSection(CRTSPClient* client, CHTTPParser* parser);
    bool ParseRtpmap(const char* line);

    // Transport (rtpsocket.cpp).
    int32_t BuildTransport(CZrString* request, int32_t mode);
    int32_t ParseTransport(CRTSPCommand* reply);
    int32_t PollRecv();
    // The session polls all of its handles at once: AddPollFds fills up to max entries (at
    // most kMaxPollFds) with the sockets PollRecv would wait on and returns how many, 0 when the
    // track reads nothing now; OnPollReady takes those entries back after the wait and reads
    // what is queued on each, up to CZrUdpBatch::kMaxBatch datagrams per socket. Same result as
    // PollRecv.
    static const int32_t kMaxPollFds = 2;
    int32_t AddPollFds(struct pollfd* fds, int32_t max) const;
    int32_t OnPollReady(const struct pollfd* fds, int32_t count);
    // The last read filled a batch and the track still reads: its next pass should come at once.
    bool ReadsAgainAtOnce() const;

    // RTP header parsing and dispatch (rtpparser.cpp).
    int32_t OnRecvPacket(const uint8_t* packet, uint32_t length);

    CRTSPClient* client = nullptr;
    int32_t state = TRACK_IDLE;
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
    // The last read filled a whole batch: more datagrams are probably waiting. Cleared by the
    // next pass that finds the socket not ready.
    bool moreQueued = false;
    uint16_t payloadType = 65535;
    char* controlUrl = nullptr;
    int32_t transport = 0;
    int32_t askedChannel = -1;  // RTP channel of the interleaved SETUP; -1: none was asked
    uint32_t serverAddr = 0;
    char destination[64] = {};
    bool hasFrameHints = false;
    uint16_t frameHintVI = 0;
    uint16_t frameHintPB = 0;
    uint16_t frameHintCodec = 0;
    CRTPMedia* media = nullptr;
    CRTPReorder reorder;  // UDP and multicast datagrams, before OnRecvPacket

private:
    bool IsReading() const;
    void ParseControl(const char* value);
    void ParseFrameHints(const char* line);
    void ServerHostText(char* out, size_t size) const;
    void CloseSockets();
};

#endif
