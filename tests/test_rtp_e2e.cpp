// Tracks end to end against the scripted server: DESCRIBE, SETUP of the video and the audio
// track, PLAY, then RTP reaching each track's depacketizer, over interleaved TCP (rtsp), UDP
// unicast (rtspu) and UDP multicast (rtspm, in a private network namespace).
//
// The video track's depacketizer is swapped for a recorder once playing, to see the exact records
// it is handed; the audio track keeps its real G.711 depacketizer, whose frames reach the
// observers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "rtp/rtpsocket.h"
#include "support/netns.h"
#include "support/rtp_recorder.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/track_fixture.h"

namespace {

// The longest a single wait may take, in milliseconds.
const int kWaitMs = 5000;

// Polled from right after Connect, when the tracks may not exist yet, so the pointers are tested
// before the states.
bool BothPlaying(CRTSPClient* c) {
    return c->videoTrack != nullptr && c->audioTrack != nullptr &&
           c->videoTrack->state == TRACK_PLAYING && c->audioTrack->state == TRACK_PLAYING;
}

// Replaces a playing track's depacketizer with a recorder.
CRTPRecorder* RecordTrack(CRTPSocket* track) {
    CRTPRecorder* recorder = new CRTPRecorder(track);
    // The source must be copied before the old depacketizer is deleted; with it the recorder
    // carries on from the same SSRC.
    recorder->ssrc = track->media->ssrc;
    delete track->media;
    track->media = recorder;
    return recorder;
}

// Makes payloads comparable with string literals. The literal used below holds no zero byte, so it
// is compared in full.
std::string Bytes(const std::vector<uint8_t>& v) {
    return std::string(v.begin(), v.end());
}

// The timestamp follows from the sequence: packet 2 carries 18000. ExpectVideoRecords checks the
// same type, timestamp step, marker, payload and SSRC, so the two must be changed together.
std::string VideoRtp(uint16_t sequence) {
    return zrtest::RtpPacket(96, sequence, 9000u * sequence, true, "\x65\x88\x84", 0x0A0B0C0D);
}

// Three G.711 A-law packets of 160 samples each; the first two end as frames when the next
// timestamp arrives.
std::vector<std::string> AudioRtp() {
    std::vector<std::string> packets;
    // Gives sequences 100 to 102 at timestamps 0, 160 and 320. The third packet is there to end
    // the second frame, which is why the tests wait for two audio frames.
    for (uint16_t s = 0; s < 3; ++s)
        packets.push_back(
            zrtest::RtpPacket(8, uint16_t(100 + s), 160u * s, false, std::string(160, '\xD5')));
    return packets;
}

// The fixture shared by the three transports. A test gives the server its script and starts it,
// calls Play, sends RTP in its own way, then waits with VideoPackets and AudioFrames before
// checking the records.
class RtpEndToEnd : public ::testing::Test {
protected:
    void Play(const std::string& url) {
        ASSERT_EQ(session.Connect(url), 0);
        ASSERT_TRUE(session.PollUntil([&] { return BothPlaying(session.client); }, kWaitMs))
            << "last pass " << session.lastPoll;
        // Video must be set up first and audio second. The two Transport headers are kept because
        // what they should contain differs with the transport of each test.
        std::vector<zrtest::Request> setups = server.RequestsOf("SETUP");
        ASSERT_EQ(setups.size(), 2u);
        EXPECT_EQ(setups[0].url, server.Url("/live/trackID=0"));
        EXPECT_EQ(setups[1].url, server.Url("/live/trackID=1"));
        videoTransport = setups[0].Header("Transport");
        audioTransport = setups[1].Header("Transport");
        EXPECT_EQ(server.RequestsOf("PLAY").size(), 1u);
        // Swapped in only after both tracks play, so SETUP and PLAY ran with the real
        // depacketizer, and before the test sends its first RTP packet.
        video = RecordTrack(session.client->videoTrack);
    }
    bool VideoPackets(size_t n) {
        // The session is polled while waiting, so the packets are taken in during this call.
        return session.PollUntil([&] { return video->packets.size() >= n; }, kWaitMs);
    }
    bool AudioFrames(int n) {
        return session.PollUntil([&] { return session.events.Frames() >= n; }, kWaitMs);
    }
    // Asks for exactly two records, so a packet that strayed into the video track shows up as a
    // wrong count or a wrong sequence. Record s - 1 must hold sequence s.
    void ExpectVideoRecords() {
        ASSERT_EQ(video->packets.size(), 2u);
        for (uint16_t s = 1; s <= 2; ++s) {
            const RecordedRtp& r = video->packets[s - 1];
            EXPECT_EQ(r.sequence, s);
            EXPECT_EQ(r.timestamp, 9000u * s);
            EXPECT_EQ(r.payloadType, 96);
            EXPECT_EQ(r.marker, 1);
            EXPECT_EQ(r.ssrc, 0x0A0B0C0Du);
            EXPECT_EQ(Bytes(r.payload), "\x65\x88\x84");
        }
    }

    // Declared before the session and so destroyed after it: the server is still there while the
    // session is torn down.
    zrtest::ScriptedServer server;
    zrtest::SessionDriver session;
    // Points at the video track's own media object, set by Play; it is usable while that track
    // keeps it.
    CRTPRecorder* video = nullptr;
    std::string videoTransport, audioTransport;
};

TEST_F(RtpEndToEnd, InterleavedFramesReachTheTrackOfTheirChannel) {
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    ASSERT_EQ(server.Start(), 0);
    Play(server.Url("/live"));
    EXPECT_EQ(videoTransport, "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_EQ(audioTransport, "RTP/AVP/TCP;unicast;interleaved=2-3");
    EXPECT_EQ(session.client->videoTrack->transport, TRANSPORT_TCP);
    // Over TCP this field holds the interleaved channel instead of a port: 0 for video and 2 for
    // audio, the first of each pair in the Transport headers.
    EXPECT_EQ(session.client->videoTrack->serverRtpPort, 0);
    EXPECT_EQ(session.client->audioTrack->serverRtpPort, 2);

    // The channel number alone says which track a packet is for: 0 here, 2 for the audio below.
    for (uint16_t s = 1; s <= 2; ++s)
        ASSERT_TRUE(server.SendInterleaved(0, VideoRtp(s)));
    for (const std::string& p : AudioRtp())
        ASSERT_TRUE(server.SendInterleaved(2, p));
    // Not an RTP packet, and sent on the channel next to the video's; it must not appear among the
    // video records.
    ASSERT_TRUE(server.SendInterleaved(1, "RTCP on the video's second channel"));
    ASSERT_TRUE(VideoPackets(2));
    ASSERT_TRUE(AudioFrames(2));
    ExpectVideoRecords();
}

TEST_F(RtpEndToEnd, UdpDatagramsFromTheServerPortReachTheTracks) {
    // Port 0 lets the system pick a free port. The socket is bound before the script is made,
    // because the script has to announce that port in its SETUP reply.
    int serverRtp = BoundUdpSocket("127.0.0.1", 0);
    ASSERT_GE(serverRtp, 0);
    zrtest::ScriptOptions options;
    options.serverRtpPort = LocalPort(serverRtp);
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true), options));
    ASSERT_EQ(server.Start(), 0);
    Play(server.Url("/live", "rtspu"));

    CRTPSocket* v = session.client->videoTrack;
    CRTPSocket* a = session.client->audioTrack;
    // The client picks its ports at run time, so the expected header is built from the track's own
    // fields.
    EXPECT_EQ(videoTransport, "RTP/AVP;unicast;client_port=" + std::to_string(v->clientRtpPort) +
                                  "-" + std::to_string(v->clientRtcpPort));
    EXPECT_EQ(audioTransport, "RTP/AVP;unicast;client_port=" + std::to_string(a->clientRtpPort) +
                                  "-" + std::to_string(a->clientRtcpPort));
    // By RTP convention the RTP port is even and RTCP takes the odd one after it.
    EXPECT_EQ(v->clientRtpPort % 2, 0);
    EXPECT_EQ(v->transport, TRANSPORT_UDP);
    EXPECT_EQ(v->serverRtpPort, options.serverRtpPort);
    EXPECT_EQ(v->serverRtcpPort, options.serverRtpPort + 1);

    // A stranger's datagram to the video port is refused by the connected socket.
    int stranger = BoundUdpSocket("127.0.0.1", 0);
    // Sent ahead of the genuine packets: if it got through, it would be the first record and upset
    // the checks at the end.
    ASSERT_TRUE(SendDatagram(stranger, "127.0.0.1", v->clientRtpPort, SmallRtp(50)));
    for (uint16_t s = 1; s <= 2; ++s) {
        std::string p = VideoRtp(s);
        ASSERT_TRUE(SendDatagram(serverRtp, "127.0.0.1", v->clientRtpPort,
                                 std::vector<uint8_t>(p.begin(), p.end())));
    }
    // Sent from the same server socket as the video; the client port alone separates the tracks.
    for (const std::string& p : AudioRtp())
        ASSERT_TRUE(SendDatagram(serverRtp, "127.0.0.1", a->clientRtpPort,
                                 std::vector<uint8_t>(p.begin(), p.end())));
    ASSERT_TRUE(VideoPackets(2));
    ASSERT_TRUE(AudioFrames(2));
    ExpectVideoRecords();
    close(stranger);
    close(serverRtp);
}

// The scripted server answers each SETUP with a group and a port pair of its own.
zrtest::Handler MulticastScript() {
    // The returned handler captures this one by value, so it stays usable after the function has
    // returned. Requests other than SETUP are passed on to it.
    zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(true));
    return [standard](const zrtest::Request& r) {
        if (r.method != "SETUP") return standard(r);
        // Both tracks get the same group and differ in their ports: 5002 for video, 5004 for
        // audio.
        bool audio = r.url.find("trackID=1") != std::string::npos;
        return zrtest::Reply(r, 200,
                             std::string("Session: 12345678;timeout=60\r\nTransport: RTP/AVP;"
                                         "multicast;destination=239.1.2.3;port=") +
                                 (audio ? "5004-5005" : "5002-5003") + ";ttl=1\r\n");
    };
}

TEST_F(RtpEndToEnd, MulticastDatagramsReachTheJoinedTracks) {
    // The ports are fixed, so a private namespace keeps them and the group traffic apart from
    // whatever else runs on the machine.
    ZR_IN_PRIVATE_NETNS();
    server.OnRequest(MulticastScript());
    ASSERT_EQ(server.Start(), 0);
    Play(server.Url("/live", "rtspm"));
    // The client names no ports in its request; the group and the ports come from the server's
    // reply.
    EXPECT_EQ(videoTransport, "RTP/AVP;multicast");
    EXPECT_EQ(audioTransport, "RTP/AVP;multicast");
    CRTPSocket* v = session.client->videoTrack;
    CRTPSocket* a = session.client->audioTrack;
    EXPECT_EQ(v->transport, TRANSPORT_MULTICAST);
    EXPECT_STREQ(v->destination, "239.1.2.3");
    // Shows that each track has bound the port from its own SETUP reply.
    EXPECT_EQ(LocalPort(v->rtpSocket), 5002);
    EXPECT_EQ(LocalPort(a->rtpSocket), 5004);

    // The sender's port is any free one, unrelated to the SETUP exchange, and its datagrams must
    // still be accepted.
    int sender = BoundUdpSocket("127.0.0.1", 0);
    in_addr out;
    inet_aton("127.0.0.1", &out);
    // Sends the group traffic out through loopback; otherwise the routing table would choose the
    // interface.
    setsockopt(sender, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
    for (uint16_t s = 1; s <= 2; ++s) {
        std::string p = VideoRtp(s);
        ASSERT_TRUE(
            SendDatagram(sender, "239.1.2.3", 5002, std::vector<uint8_t>(p.begin(), p.end())));
    }
    for (const std::string& p : AudioRtp())
        ASSERT_TRUE(
            SendDatagram(sender, "239.1.2.3", 5004, std::vector<uint8_t>(p.begin(), p.end())));
    ASSERT_TRUE(VideoPackets(2));
    ASSERT_TRUE(AudioFrames(2));
    ExpectVideoRecords();
    close(sender);
}

}  // namespace
