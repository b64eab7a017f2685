// Track transport: the Transport line a track writes into SETUP, the reply's Transport value, and
// the UDP unicast sockets on loopback (connected, filtered, read in bounded batches).
// Port-range and multicast cases run in a private network namespace (test_rtp_multicast.cpp).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "rtp/rtpsocket.h"
#include "rtsp/rtspcommand.h"
#include "rtsp/rtsptracks.h"
#include "rtsp/rtsptransport.h"
#include "support/loopback_port.h"
#include "support/quirk_fixture.h"
#include "support/rtp_recorder.h"
#include "support/track_fixture.h"

namespace {

typedef TrackTestClient TestClient;

// A track of the given kind with a recording depacketizer.
struct Track {
    // A track of client's session: its server is the one the session gives its tracks.
    explicit Track(const CRTSPClient* client, int32_t kind = MEDIA_VIDEO) {
        track.server = TrackContextOf(*client).server;
        track.mediaType = kind;
        recorder = new CRTPRecorder(&track);
        track.media = recorder;
    }
    CRTPSocket track;
    CRTPRecorder* recorder;
};

int LoopbackSocket() {
    return BoundUdpSocket("127.0.0.1", 0);
}

void SendTo(int from, uint16_t port, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(SendDatagram(from, "127.0.0.1", port, bytes));
}

std::vector<uint8_t> Rtp(uint8_t sequence) {
    return SmallRtp(sequence);
}

TEST(RtpBuildTransport, InterleavedAndMulticastLines) {
    struct {
        int32_t mode;
        int32_t kind;
        const char* line;
    } rows[] = {
        {TRANSPORT_TCP, MEDIA_VIDEO, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"},
        {TRANSPORT_TCP, MEDIA_AUDIO, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"},
        {TRANSPORT_HTTP, MEDIA_VIDEO, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"},
        {TRANSPORT_HTTP, MEDIA_AUDIO, "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"},
        {TRANSPORT_MULTICAST, MEDIA_VIDEO, "Transport: RTP/AVP;multicast\r\n"},
        {7, MEDIA_VIDEO, ""},
    };
    for (const auto& row : rows) {
        TestClient client("rtsp://10.0.0.5/live");
        Track t(&client, row.kind);
        CZrString request(0, 5);
        request = "SETUP rtsp://10.0.0.5/live/track1 RTSP/1.0\r\n";
        EXPECT_EQ(AskTrackTransport(t.track, row.mode, &request), 0);
        EXPECT_EQ(std::string(request.c_str()),
                  std::string("SETUP rtsp://10.0.0.5/live/track1 RTSP/1.0\r\n") + row.line)
            << row.mode << " " << row.kind;
        EXPECT_EQ(t.track.state, TRACK_SETUP_SENT);
        EXPECT_EQ(t.track.rtpSocket, -1);
        EXPECT_EQ(t.track.rtcpSocket, -1);
    }
}

TEST(RtpBuildTransport, TrackWithoutDepacketizerIsRefused) {
    CRTPSocket track;
    CZrString request(0, 5);
    for (int32_t mode : {TRANSPORT_UDP, TRANSPORT_TCP, TRANSPORT_MULTICAST}) {
        EXPECT_EQ(AskTrackTransport(track, mode, &request), -7);
        EXPECT_EQ(request.length, 0u);
        EXPECT_EQ(track.state, TRACK_IDLE);
        EXPECT_EQ(track.rtpSocket, -1);
    }
    EXPECT_EQ(ApplyTrackTransport(track, "RTP/AVP;unicast;server_port=6970-6971"), -7);
    EXPECT_EQ(track.state, TRACK_IDLE);
    EXPECT_EQ(track.transport, 0);
    EXPECT_EQ(track.serverRtpPort, 0);
}

TEST(RtpBuildTransport, UdpAsksForAnEvenOddPairItHolds) {
    TestClient client("rtspu://127.0.0.1/live");
    Track t(&client);
    CZrString request(0, 5);
    ASSERT_EQ(AskTrackTransport(t.track, TRANSPORT_UDP, &request), 0);
    int rtp = 0, rtcp = 0;
    ASSERT_EQ(std::sscanf(request.c_str(), "Transport: RTP/AVP;unicast;client_port=%d-%d\r\n", &rtp,
                          &rtcp),
              2)
        << request.c_str();
    EXPECT_EQ(std::string(request.c_str()),
              "Transport: RTP/AVP;unicast;client_port=" + std::to_string(rtp) + "-" +
                  std::to_string(rtcp) + "\r\n");
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(rtcp, rtp + 1);
    EXPECT_EQ(t.track.clientRtpPort, rtp);
    EXPECT_EQ(t.track.clientRtcpPort, rtcp);
    ASSERT_GE(t.track.rtpSocket, 0);
    ASSERT_GE(t.track.rtcpSocket, 0);
    EXPECT_EQ(LocalPort(t.track.rtpSocket), rtp);
    EXPECT_EQ(LocalPort(t.track.rtcpSocket), rtcp);
    EXPECT_EQ(t.track.state, TRACK_SETUP_SENT);
}

struct TransportCase {
    const char* value;
    int32_t transport;
    uint16_t rtpPort;
    uint16_t rtcpPort;
    uint32_t ssrc;
};

const TransportCase kTransports[] = {
    {"RTP/AVP;unicast;client_port=50002-50003;server_port=6970-6971;ssrc=1A2B3C4D", TRANSPORT_UDP,
     6970, 6971, 0x1A2B3C4D},
    {"RTP/AVP;unicast;server_port=6970", TRANSPORT_UDP, 6970, 6971, 0},
    // Blanks around the tokens, as some servers write them.
    {"RTP/AVP; unicast; server_port=6970-6971", TRANSPORT_UDP, 6970, 6971, 0},
    {"  RTP/AVP ;\tunicast ; server_port=6970-6971 ; ssrc=0000BEEF  ", TRANSPORT_UDP, 6970, 6971,
     0xBEEF},
    {"RTP/AVP/TCP;unicast;interleaved=2-3", TRANSPORT_TCP, 2, 3, 0},
    {"rtp/avp/tcp;unicast;interleaved=0-1", TRANSPORT_TCP, 0, 1, 0},
    {"RTP/AVP/TCP;unicast;interleaved=5", TRANSPORT_TCP, 5, 1, 0},  // the second number stays 1
    {"RTP/AVP;unicast;port=5000", TRANSPORT_UDP, 5000, 1, 0},
    {"RTP/AVP;unicast;mode=play;source=10.0.0.9;ttl=3;server_port=7000-7001;destination=10.0.0.1",
     TRANSPORT_UDP, 7000, 7001, 0},
    {"RTP/AVP;unicast;server_port=70000-70001", TRANSPORT_UDP, 4464, 4465, 0},  // cut to 16 bits
    {"RTP/AVP/TCP;interleaved=2-3;ssrc=zz", TRANSPORT_TCP, 2, 3, 0},
    // VLC names the lower transport.
    {"RTP/AVP/UDP;unicast;server_port=6970-6971", TRANSPORT_UDP, 6970, 6971, 0},
    {"rtp/avp/udp;unicast;server_port=6970-6971", TRANSPORT_UDP, 6970, 6971, 0},
    {"RTP/SAVP;unicast;server_port=6970-6971", 0, 6970, 6971, 0},
    {"RTP/AVP;unicast", TRANSPORT_UDP, 0, 1, 0},
    {"", 0, 0, 1, 0},
    {nullptr, 0, 0, 1, 0},
};

TEST(RtpParseTransport, ReadsTheRepliesTokens) {
    for (const TransportCase& c : kTransports) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(no Transport)");
        TestClient client("rtspu://10.0.0.5/live");
        Track t(&client);
        t.track.state = TRACK_SETUP_SENT;
        t.recorder->ssrc = 0x55555555;
        const char* reply = c.value;
        EXPECT_EQ(ApplyTrackTransport(t.track, reply), 0);
        EXPECT_EQ(t.track.transport, c.transport);
        EXPECT_EQ(t.track.serverRtpPort, c.rtpPort);
        EXPECT_EQ(t.track.serverRtcpPort, c.rtcpPort);
        EXPECT_EQ(t.recorder->ssrc, c.ssrc);
        EXPECT_EQ(t.track.state, TRACK_CONFIGURED);
        if (c.transport == TRANSPORT_UDP) {
            EXPECT_STREQ(t.track.destination, "10.0.0.5");  // the reply's destination is not used
            EXPECT_GE(t.track.rtpBuffer.capacity, CRTPSocket::kRecvStorage);
        } else {
            EXPECT_STREQ(t.track.destination, "");
            EXPECT_LT(t.track.rtpBuffer.capacity, CRTPSocket::kRecvStorage);
        }
    }
}

// A reply to an interleaved SETUP without interleaved= (some cameras write only the profile)
// keeps the channels asked for: the audio track stays on 2, not 0.
TEST(RtpParseTransport, InterleavedReplyWithoutChannelsKeepsTheAskedOnes) {
    struct {
        int32_t kind;
        const char* value;
        int32_t transport;
        uint16_t rtpPort, rtcpPort;
    } rows[] = {
        {MEDIA_AUDIO, "RTP/AVP/TCP;unicast", TRANSPORT_TCP, 2, 3},
        {MEDIA_VIDEO, "RTP/AVP/TCP;unicast;ssrc=1A2B3C4D", TRANSPORT_TCP, 0, 1},
        {MEDIA_AUDIO, nullptr, 0, 2, 3},  // no Transport header at all
        {MEDIA_AUDIO, "RTP/AVP/TCP;unicast;interleaved=4-5", TRANSPORT_TCP, 4, 5},
        {MEDIA_AUDIO, "RTP/AVP/TCP;interleaved=6", TRANSPORT_TCP, 6, 1},
        {MEDIA_AUDIO, "RTP/AVP;unicast;server_port=6970-6971", TRANSPORT_UDP, 6970, 6971},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "(no Transport)");
        TestClient client("rtsp://10.0.0.5/live");
        Track t(&client, row.kind);
        ASSERT_EQ(AskTrackTransport(t.track, TRANSPORT_TCP, nullptr), 0);
        const char* reply = row.value;
        ASSERT_EQ(ApplyTrackTransport(t.track, reply), 0);
        EXPECT_EQ(t.track.transport, row.transport);
        EXPECT_EQ(t.track.serverRtpPort, row.rtpPort);
        EXPECT_EQ(t.track.serverRtcpPort, row.rtcpPort);
    }
}

// A track set up over a transport it can never read says so, naming its control URL.
TEST(RtpParseTransport, ATransportThatCannotCarryDataIsNamed) {
    struct {
        int32_t mode;
        const char* value;
        bool named;
    } rows[] = {
        {TRANSPORT_UDP, "RTP/AVP;unicast;server_port=6970-6971", false},
        {TRANSPORT_UDP, "RTP/AVP/UDP;unicast;server_port=6970-6971", false},
        {TRANSPORT_UDP, "RTP/SAVP;unicast;server_port=6970-6971", true},
        {TRANSPORT_UDP, nullptr, true},
        {TRANSPORT_TCP, "RTP/AVP/TCP;unicast;interleaved=0-1", false},
        {TRANSPORT_TCP, nullptr, false},  // frames still come on the channels asked for
        {TRANSPORT_TCP, "RTP/AVP;unicast;server_port=6970-6971", true},  // no socket to read
        {TRANSPORT_UDP, "RTP/AVP/TCP;unicast;interleaved=0-1", false},   // frames come interleaved
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value != nullptr ? row.value : "(no Transport)");
        TestClient client("rtspu://127.0.0.1/live");
        Track t(&client, MEDIA_AUDIO);
        t.track.controlUrl = strdup("rtsp://127.0.0.1/live/trackID=1");
        ASSERT_EQ(AskTrackTransport(t.track, row.mode, nullptr), 0);
        const char* reply = row.value;
        PrintCapture capture;
        ASSERT_EQ(ApplyTrackTransport(t.track, reply), 0);
        std::string named = std::string(
                                "CRTPSocket::ParseTransport(rtsp://127.0.0.1/live/"
                                "trackID=1): no data can arrive over Transport \"") +
                            (row.value != nullptr ? row.value : "") + "\".\n";
        EXPECT_EQ(PrintCapture::Text().find(named) != std::string::npos, row.named)
            << PrintCapture::Text();
    }
}

// VLC's own SETUP reply, parsed as the session parses it.
TEST(RtpParseTransport, VlcReplyGivesAConnectedUdpTrack) {
    std::string bytes = ReadQuirk("vlc-3.0.24-setup.rtsp");
    CRTSPCommand reply;
    ASSERT_EQ(reply.ParseResponse(bytes.data(), int32_t(bytes.size())), int32_t(bytes.size()));
    ASSERT_TRUE(reply.IsCompleted());
    TestClient client("rtspu://127.0.0.1:18554/live");
    Track t(&client, MEDIA_VIDEO);
    ASSERT_EQ(AskTrackTransport(t.track, TRANSPORT_UDP, nullptr), 0);
    ASSERT_EQ(ApplyTrackTransport(t.track, reply.transport), 0);
    EXPECT_EQ(t.track.transport, TRANSPORT_UDP);
    EXPECT_EQ(t.track.serverRtpPort, 45492);
    EXPECT_EQ(t.track.serverRtcpPort, 45493);
    EXPECT_EQ(t.recorder->ssrc, 0xEC4F0D28u);
    EXPECT_STREQ(t.track.destination, "127.0.0.1");
    EXPECT_GE(t.track.rtpBuffer.capacity, CRTPSocket::kRecvStorage);
}

// A long host name the session has no address for yet: the track gets no server, connects
// nothing, and its destination stays empty rather than holding a cut name.
TEST(RtpParseTransport, LongHostNameWithoutAnAddressConnectsNothing) {
    std::string host(80, 'h');
    TestClient client(("rtspu://" + host + "/live").c_str());
    Track t(&client);
    EXPECT_TRUE(t.track.server.IsEmpty());
    PrintCapture capture;
    ASSERT_EQ(ApplyTrackTransport(t.track, "RTP/AVP;unicast;server_port=6970-6971"), 0);
    EXPECT_STREQ(t.track.destination, "");
    EXPECT_EQ(PrintCapture::Text().find("UDP connect"), std::string::npos);
}

// A unicast track set up against two "server" sockets on loopback.
class RtpUnicast : public ::testing::Test {
protected:
    void SetUp() override {
        serverRtp = LoopbackSocket();
        serverRtcp = LoopbackSocket();
        ASSERT_GE(serverRtp, 0);
        ASSERT_GE(serverRtcp, 0);
        CZrString request(0, 5);
        ASSERT_EQ(AskTrackTransport(t.track, TRANSPORT_UDP, &request), 0);
        ASSERT_GE(t.track.rtpSocket, 0);
        std::string value = "RTP/AVP;unicast;client_port=" + std::to_string(t.track.clientRtpPort) +
                            "-" + std::to_string(t.track.clientRtcpPort) +
                            ";server_port=" + std::to_string(LocalPort(serverRtp)) + "-" +
                            std::to_string(LocalPort(serverRtcp)) + ";ssrc=1A2B3C4D";
        const char* reply = value.c_str();
        PrintCapture capture;
        ASSERT_EQ(ApplyTrackTransport(t.track, reply), 0);
        connectLines = PrintCapture::Text();
        t.track.server.Parse("127.0.0.1");
        t.track.state = TRACK_PLAYING;
    }
    void TearDown() override {
        close(serverRtp);
        close(serverRtcp);
    }
    TestClient client{"rtspu://127.0.0.1/live"};
    Track t{&client, MEDIA_AUDIO};
    int serverRtp = -1, serverRtcp = -1;
    std::string connectLines;
};

TEST_F(RtpUnicast, ConnectsBothSocketsToTheServer) {
    EXPECT_EQ(t.track.transport, TRANSPORT_UDP);
    EXPECT_EQ(t.recorder->ssrc, 0x1A2B3C4Du);
    EXPECT_STREQ(t.track.destination, "127.0.0.1");
    EXPECT_EQ(connectLines, "UDP connect [127.0.0.1: " + std::to_string(LocalPort(serverRtp)) +
                                "] success!\nUDP connect [127.0.0.1: " +
                                std::to_string(LocalPort(serverRtcp)) + "] success!\n");
}

// A playing UDP track reads its two sockets; a read of a socket that turned readable takes
// every datagram queued, in order, up to the batch bound, so that one busy camera cannot hold
// the worker; the rest waits for the next read. RTCP is read and dropped.
TEST_F(RtpUnicast, ReadsTheQueuedDatagramsUpToTheBatchBound) {
    int handles[CRTPSocket::kMaxHandles] = {-1, -1};
    ASSERT_EQ(t.track.Handles(handles, 1), 0) << "both sockets or none";
    ASSERT_EQ(t.track.Handles(handles, CRTPSocket::kMaxHandles), 2);
    EXPECT_EQ(handles[0], t.track.rtpSocket);
    EXPECT_EQ(handles[1], t.track.rtcpSocket);

    const uint32_t sent = CZrUdpBatch::kMaxBatch + 8;
    for (uint32_t s = 1; s <= sent; ++s)
        SendTo(serverRtp, t.track.clientRtpPort, Rtp(uint8_t(s)));
    for (uint8_t s = 1; s <= 2; ++s)
        SendTo(serverRtcp, t.track.clientRtcpPort, Rtp(s));
    std::vector<int32_t> results;
    std::vector<size_t> counts;
    for (int read = 0; read < 2; ++read) {
        results.push_back(t.track.OnReadable(t.track.rtpSocket));
        counts.push_back(t.recorder->packets.size());
    }
    EXPECT_EQ(results, (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(counts, (std::vector<size_t>{CZrUdpBatch::kMaxBatch, sent}));
    EXPECT_FALSE(HoldsData(t.track.rtpSocket));
    EXPECT_TRUE(HoldsData(t.track.rtcpSocket));
    EXPECT_EQ(t.track.OnReadable(t.track.rtcpSocket), 1);
    EXPECT_FALSE(HoldsData(t.track.rtcpSocket)) << "both RTCP datagrams in one read";
    EXPECT_EQ(ReadTrackNow(t.track), 0) << "nothing left on either socket";
    // A handle that is none of the track's reads nothing.
    EXPECT_EQ(t.track.OnReadable(serverRtp), 0);
    ASSERT_EQ(t.recorder->packets.size(), size_t(sent));
    for (uint32_t s = 1; s <= sent; ++s) {
        EXPECT_EQ(t.recorder->packets[s - 1].sequence, s);
        EXPECT_EQ(t.recorder->packets[s - 1].payload, std::vector<uint8_t>{uint8_t(s)});
    }
}

// A batch read to the bound leaves the rest queued and the socket readable, so that its watch
// reports it again in the next round at once; a socket the read emptied reports nothing, or
// the worker would spin until the next datagram.
TEST_F(RtpUnicast, FullBatchLeavesTheRestForTheNextRoundOnly) {
    for (uint32_t s = 1; s <= CZrUdpBatch::kMaxBatch + 1; ++s)
        SendTo(serverRtp, t.track.clientRtpPort, Rtp(uint8_t(s)));
    ASSERT_EQ(t.track.OnReadable(t.track.rtpSocket), 1);
    ASSERT_EQ(t.recorder->packets.size(), size_t(CZrUdpBatch::kMaxBatch));
    EXPECT_TRUE(HoldsData(t.track.rtpSocket));
    ASSERT_EQ(t.track.OnReadable(t.track.rtpSocket), 1);
    EXPECT_EQ(t.recorder->packets.size(), size_t(CZrUdpBatch::kMaxBatch + 1));
    EXPECT_FALSE(HoldsData(t.track.rtpSocket));
    // A batch of exactly the bound empties the socket: nothing asks for another round.
    for (uint32_t s = 1; s <= CZrUdpBatch::kMaxBatch; ++s)
        SendTo(serverRtp, t.track.clientRtpPort, Rtp(uint8_t(CZrUdpBatch::kMaxBatch + 1 + s)));
    ASSERT_EQ(t.track.OnReadable(t.track.rtpSocket), 1);
    EXPECT_EQ(t.recorder->packets.size(), size_t(2 * CZrUdpBatch::kMaxBatch + 1));
    EXPECT_FALSE(HoldsData(t.track.rtpSocket));
}

// Datagrams of every size up to the largest UDP carries, several large ones in one batch: each
// reaches the depacketizer whole.
TEST_F(RtpUnicast, LargeDatagramsInABatchArriveWhole) {
    // Payload sizes; the datagrams are 12 bytes longer (65507 is the most UDP over IPv4 carries).
    const size_t sizes[] = {1, 2036, 2037, 5000, 100, 65507 - 12, 2049, 9000};
    std::vector<std::vector<uint8_t>> sent;
    for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
        std::vector<uint8_t> d = Rtp(uint8_t(i + 1));
        d.resize(12 + sizes[i]);
        for (size_t k = 12; k < d.size(); ++k)
            d[k] = uint8_t(k * 7 + i);
        sent.push_back(d);
        SendTo(serverRtp, t.track.clientRtpPort, d);
    }
    EXPECT_EQ(t.track.OnReadable(t.track.rtpSocket), 1);
    ASSERT_EQ(t.recorder->packets.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        EXPECT_EQ(t.recorder->packets[i].payload,
                  std::vector<uint8_t>(sent[i].begin() + 12, sent[i].end()));
    }
}

TEST_F(RtpUnicast, ConnectedSocketRefusesAnotherSource) {
    int stranger = LoopbackSocket();
    ASSERT_GE(stranger, 0);
    SendTo(stranger, t.track.clientRtpPort, Rtp(9));
    SendTo(stranger, t.track.clientRtcpPort, Rtp(9));
    EXPECT_FALSE(HoldsData(t.track.rtpSocket));
    EXPECT_FALSE(HoldsData(t.track.rtcpSocket));
    EXPECT_EQ(ReadTrackNow(t.track), 0);
    SendTo(serverRtp, t.track.clientRtpPort, Rtp(1));
    EXPECT_EQ(ReadTrackNow(t.track), 1);
    ASSERT_EQ(t.recorder->packets.size(), 1u);
    EXPECT_EQ(t.recorder->packets[0].sequence, 1);
    close(stranger);
}

TEST_F(RtpUnicast, DatagramFromAnotherAddressThanTheServerIsDropped) {
    t.track.server.Parse("127.0.0.2");
    SendTo(serverRtp, t.track.clientRtpPort, Rtp(1));
    EXPECT_EQ(t.track.OnReadable(t.track.rtpSocket), 1);
    EXPECT_TRUE(t.recorder->packets.empty());
    EXPECT_FALSE(HoldsData(t.track.rtpSocket)) << "read and dropped";
}

TEST_F(RtpUnicast, EmptyDatagramIsNotHandedOn) {
    SendTo(serverRtp, t.track.clientRtpPort, {});
    EXPECT_EQ(t.track.OnReadable(t.track.rtpSocket), 1);
    EXPECT_TRUE(t.recorder->packets.empty());
    EXPECT_FALSE(HoldsData(t.track.rtpSocket)) << "read and dropped";
}

// Only a playing track has sockets to watch, and only it reads them.
TEST_F(RtpUnicast, OnlyAPlayingTrackReads) {
    SendTo(serverRtp, t.track.clientRtpPort, Rtp(1));
    int handles[CRTPSocket::kMaxHandles];
    for (int32_t state : {TRACK_IDLE, TRACK_SETUP_SENT, TRACK_CONFIGURED}) {
        t.track.state = state;
        EXPECT_EQ(t.track.Handles(handles, CRTPSocket::kMaxHandles), 0) << state;
        EXPECT_EQ(t.track.OnReadable(t.track.rtpSocket), 0) << state;
        EXPECT_TRUE(t.recorder->packets.empty()) << state;
    }
    t.track.state = TRACK_PLAYING;
    EXPECT_EQ(t.track.Handles(handles, CRTPSocket::kMaxHandles), 2);
    EXPECT_EQ(t.track.OnReadable(t.track.rtpSocket), 1);
    EXPECT_EQ(t.recorder->packets.size(), 1u);
}

// rtspu://localhost/live: the name resolves on the control connection, and the track takes that
// peer's address both to connect its sockets and to filter what it receives.
TEST(RtpUnicastByName, UsesTheControlConnectionsPeer) {
    zrtest::LoopbackPort server(true);
    int control = server.Connect();
    ASSERT_GE(control, 0);

    TestClient client("rtspu://localhost/live");
    client.control.handle = control;
    SdpTracks made(client, "v=0\r\nm=audio 0 RTP/AVP 0\r\n");
    ASSERT_EQ(made.results, std::vector<int32_t>{0});
    CRTPSocket& track = *made.tracks[0];
    EXPECT_EQ(track.server.GetV4(), htonl(INADDR_LOOPBACK));
    delete track.media;
    CRTPRecorder* recorder = new CRTPRecorder(&track);
    track.media = recorder;

    int serverRtp = LoopbackSocket(), serverRtcp = LoopbackSocket();
    CZrString request(0, 5);
    ASSERT_EQ(AskTrackTransport(track, TRANSPORT_UDP, &request), 0);
    std::string value = "RTP/AVP;unicast;server_port=" + std::to_string(LocalPort(serverRtp)) +
                        "-" + std::to_string(LocalPort(serverRtcp));
    const char* reply = value.c_str();
    {
        PrintCapture capture;
        ASSERT_EQ(ApplyTrackTransport(track, reply), 0);
        EXPECT_EQ(PrintCapture::Text(),
                  "UDP connect [127.0.0.1: " + std::to_string(LocalPort(serverRtp)) +
                      "] success!\nUDP connect [127.0.0.1: " +
                      std::to_string(LocalPort(serverRtcp)) + "] success!\n");
    }
    EXPECT_STREQ(track.destination, "127.0.0.1");
    track.state = TRACK_PLAYING;
    SendTo(serverRtp, track.clientRtpPort, Rtp(7));
    EXPECT_EQ(ReadTrackNow(track), 1);
    ASSERT_EQ(recorder->packets.size(), 1u);
    EXPECT_EQ(recorder->packets[0].sequence, 7);

    client.control.handle = -1;
    close(control);
    close(serverRtp);
    close(serverRtcp);
}

// A port that another session's socket holds is not taken a second time, so two sessions never
// share the datagrams of one port.
TEST(RtpUdpHelpers, PortHeldByAnotherSocketIsNotShared) {
    sockaddr_in first{};
    first.sin_family = AF_INET;
    int held = OpenUdpSocket(&first);
    ASSERT_GE(held, 0);
    sockaddr_in again{};
    again.sin_family = AF_INET;
    again.sin_port = first.sin_port;
    int second = OpenUdpSocket(&again);
    EXPECT_EQ(second, -1) << "port " << ntohs(first.sin_port) << " bound twice";
    if (second >= 0) close(second);
    close(held);
}

TEST(RtpUdpHelpers, RefuseMissingArguments) {
    EXPECT_EQ(OpenUdpSocket(nullptr), -1);
    EXPECT_EQ(ConnectUdpSocket(-1, "127.0.0.1", 5000), -4);
    int handle = LoopbackSocket();
    EXPECT_EQ(ConnectUdpSocket(handle, nullptr, 5000), -4);
    EXPECT_EQ(ConnectUdpSocket(handle, "camera.local", 5000), -1);
    close(handle);
    PrintCapture capture;
    EXPECT_EQ(MulticastOpen(5000, nullptr, 5000), -1);
}

}  // namespace
