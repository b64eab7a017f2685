// The passes of a connected UDP session. With every handle asked at once (Poll: the pass of a
// timer's visit, and of tests that drive a session by hand) each track reads what its sockets
// hold, and the control connection is written and read in the same pass; a visit one track
// socket woke reads that socket alone; a track's deadline hands on what it held.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rtp/rtpreorder.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtsptracks.h"
#include "rtsp/rtsptransport.h"
#include "support/rtp_recorder.h"
#include "support/rtsp_session.h"
#include "support/track_fixture.h"
#include "support/zrthreadpool.h"
#include "support/zrtime.h"

namespace {

// A UDP track of the client, set up against two loopback "server" sockets and playing.
struct UdpTrack {
    UdpTrack(CRTSPClient* client, int32_t kind) {
        track = new CRTPSocket();
        track->server = TrackContextOf(*client).server;
        track->mediaType = kind;
        recorder = new CRTPRecorder(track);
        track->media = recorder;
        serverRtp = BoundUdpSocket();
        serverRtcp = BoundUdpSocket();
        CZrString request(0, 5);
        EXPECT_EQ(AskTrackTransport(*track, TRANSPORT_UDP, &request), 0);
        std::string value = "RTP/AVP;unicast;server_port=" + std::to_string(LocalPort(serverRtp)) +
                            "-" + std::to_string(LocalPort(serverRtcp));
        PrintCapture quiet;
        EXPECT_EQ(ApplyTrackTransport(*track, value.c_str()), 0);
        track->server.Parse("127.0.0.1");
        track->state = TRACK_PLAYING;
    }
    ~UdpTrack() {
        close(serverRtp);
        close(serverRtcp);
    }
    void SendRtp(uint8_t sequence) {
        EXPECT_TRUE(SendDatagram(serverRtp, "127.0.0.1", track->clientRtpPort, SmallRtp(sequence)));
    }
    void SendRtcp(uint8_t sequence) {
        EXPECT_TRUE(
            SendDatagram(serverRtcp, "127.0.0.1", track->clientRtcpPort, SmallRtp(sequence)));
    }
    std::vector<uint16_t> Sequences() const {
        std::vector<uint16_t> out;
        for (const RecordedRtp& p : recorder->packets)
            out.push_back(p.sequence);
        return out;
    }
    CRTPSocket* track;  // owned by the client
    CRTPRecorder* recorder;
    int serverRtp = -1, serverRtcp = -1;
};

class SessionPoll : public ::testing::Test {
protected:
    void SetUp() override {
        // A zero duration disarms the timer, which keeps a data timeout out of these passes.
        c.client->dataTimer.duration = 0;
        c.client->videoTrack = video.track;
        c.client->audioTrack = audio.track;
    }
    // Must stay declared before the tracks: their initialisers use c.client, and members are built
    // in declaration order and destroyed in reverse.
    zrtest::PairedClient c{"rtspu://127.0.0.1:8554/live", TRANSPORT_UDP};
    UdpTrack video{c.client, MEDIA_VIDEO};
    UdpTrack audio{c.client, MEDIA_AUDIO};
};

TEST_F(SessionPoll, OnePassReadsWhatEachSocketHoldsAndServesTheControlConnection) {
    for (uint8_t s = 1; s <= 3; ++s)
        video.SendRtp(s);
    video.SendRtcp(1);
    audio.SendRtp(7);
    audio.SendRtcp(1);
    audio.SendRtcp(2);
    c.client->GetSendBuf().Append("OPTIONS * RTSP/1.0\r\n");
    // Breaks off inside the second header line, so no complete response can be parsed and the
    // bytes must stay buffered as they came.
    const std::string partial = "RTSP/1.0 200 OK\r\nCSeq";
    ASSERT_EQ(send(c.peer, partial.data(), partial.size(), 0), ssize_t(partial.size()));

    // Seven datagrams and some control bytes are waiting, yet the result is 1: it signals activity
    // and does not count it. The three video numbers expected below show that one pass drains a
    // socket.
    ASSERT_EQ(c.client->Poll(), 1);
    EXPECT_EQ(video.Sequences(), (std::vector<uint16_t>{1, 2, 3}));
    EXPECT_EQ(audio.Sequences(), (std::vector<uint16_t>{7}));
    EXPECT_FALSE(c.client->IsSending()) << "the queued request went out in the same pass";
    EXPECT_EQ(c.ReadPeer(), "OPTIONS * RTSP/1.0\r\n");
    EXPECT_EQ(c.Buffered(), partial);

    // Every socket was emptied, RTCP included: the next passes find nothing.
    std::vector<int32_t> results;
    for (int pass = 0; pass < 2; ++pass)
        results.push_back(c.client->Poll());
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0}));
    EXPECT_EQ(video.Sequences(), (std::vector<uint16_t>{1, 2, 3}));
}

TEST_F(SessionPoll, OnlyPlayingTracksAreWaitedOn) {
    video.SendRtp(1);
    audio.SendRtp(2);
    // The datagrams sent above stay queued in the kernel through all three states, because nothing
    // reads those sockets.
    for (int32_t state : {TRACK_IDLE, TRACK_SETUP_SENT, TRACK_CONFIGURED}) {
        SCOPED_TRACE(state);
        video.track->state = state;
        audio.track->state = state;
        EXPECT_EQ(c.client->Poll(), 0);
        EXPECT_TRUE(video.recorder->packets.empty());
        EXPECT_TRUE(audio.recorder->packets.empty());
    }
    // Only audio changes state. Its datagram from the start of the test is read now, while the
    // video one stays unread.
    audio.track->state = TRACK_PLAYING;
    EXPECT_EQ(c.client->Poll(), 1);
    EXPECT_TRUE(video.recorder->packets.empty());
    EXPECT_EQ(audio.Sequences(), (std::vector<uint16_t>{2}));
}

// The session watches each socket of a playing track with its own handler; a visit that one
// of them woke reads that socket alone: the other sockets and the control connection wait for
// their own reports.
TEST_F(SessionPoll, EachTrackSocketIsWatchedAndItsVisitReadsOnlyIt) {
    c.client->SetPhase(PHASE_PLAYING);
    CRTSPClient::WatchSlot wanted[CRTSPClient::kWatchRoles];
    c.client->WantedWatches(wanted, true);
    const int expected[] = {video.track->rtpSocket, video.track->rtcpSocket,
                            audio.track->rtpSocket, audio.track->rtcpSocket};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(wanted[CRTSPClient::WATCH_VIDEO_RTP + k].fd, expected[k]) << k;
        EXPECT_EQ(wanted[CRTSPClient::WATCH_VIDEO_RTP + k].events,
                  short(POLLIN | CZrThreadPool::kNoGather))
            << k;
    }

    video.SendRtp(4);
    video.SendRtcp(1);
    audio.SendRtp(7);
    const std::string partial = "RTSP/1.0 200 OK\r\nCSeq";
    ASSERT_EQ(send(c.peer, partial.data(), partial.size(), 0), ssize_t(partial.size()));
    ASSERT_EQ(c.client->Pass(video.track->rtpSocket, POLLIN), 1);
    EXPECT_EQ(video.Sequences(), (std::vector<uint16_t>{4}));
    EXPECT_TRUE(audio.recorder->packets.empty());
    EXPECT_TRUE(HoldsData(video.track->rtcpSocket));
    EXPECT_EQ(c.Buffered(), "") << "the control connection waits for its own report";
    ASSERT_EQ(c.client->Pass(video.track->rtcpSocket, POLLIN), 1);
    EXPECT_FALSE(HoldsData(video.track->rtcpSocket));
    ASSERT_EQ(c.client->Pass(audio.track->rtpSocket, POLLIN), 1);
    EXPECT_EQ(audio.Sequences(), (std::vector<uint16_t>{7}));

    // A track that stopped playing is no longer watched.
    video.track->state = TRACK_CONFIGURED;
    CRTSPClient::WatchSlot after[CRTSPClient::kWatchRoles];
    c.client->WantedWatches(after, true);
    EXPECT_EQ(after[CRTSPClient::WATCH_VIDEO_RTP].fd, -1);
    EXPECT_EQ(after[CRTSPClient::WATCH_VIDEO_RTCP].fd, -1);
    EXPECT_EQ(after[CRTSPClient::WATCH_AUDIO_RTP].fd, audio.track->rtpSocket);
}

// Packets a track holds behind a hole set its timer; the timer's visit hands them on once the
// wait is over, although no datagram came since.
TEST_F(SessionPoll, HeldPacketsGoOnAtTheTracksDeadline) {
    c.client->SetPhase(PHASE_PLAYING);
    video.SendRtp(1);
    video.SendRtp(3);
    const uint64_t before = CZrTime::GetTimeMS();
    ASSERT_EQ(c.client->Pass(video.track->rtpSocket, POLLIN), 1);
    EXPECT_EQ(video.Sequences(), (std::vector<uint16_t>{1}));
    const uint64_t due = video.track->NextDueMs();
    EXPECT_GE(due, before + CRTPReorder::kMaxWaitMs);
    EXPECT_LE(due, CZrTime::GetTimeMS() + CRTPReorder::kMaxWaitMs);
    EXPECT_EQ(audio.track->NextDueMs(), 0u);
    uint64_t timers[CRTSPClient::kTimerRoles] = {};
    c.client->WantedTimers(timers);
    EXPECT_EQ(timers[CRTSPClient::TIMER_VIDEO_HOLD], due);
    EXPECT_EQ(timers[CRTSPClient::TIMER_AUDIO_HOLD], 0u);

    if (CZrTime::GetTimeMS() + 5 < due) {  // not on a machine that stalled meanwhile
        EXPECT_EQ(c.client->Poll(), 0) << "nothing came, and the wait is not over";
        EXPECT_EQ(video.Sequences(), (std::vector<uint16_t>{1}));
    }
    CZrTime::AdvanceForTest(CRTPReorder::kMaxWaitMs);
    EXPECT_GE(c.client->Poll(), 0);
    EXPECT_EQ(video.Sequences(), (std::vector<uint16_t>{1, 3}));
    EXPECT_EQ(video.track->NextDueMs(), 0u);
}

// A depacketizer that ends a frame with every packet.
class FramePerPacket : public CRTPRecorder {
public:
    using CRTPRecorder::CRTPRecorder;
    int32_t OnRecvRTP(CRTPParser* p) override {
        CRTPRecorder::OnRecvRTP(p);
        CPacket* packet = CPacket::Acquire(64, 0);
        if (packet == nullptr) return 0;
        packet->FrameInit();
        packet->FrameSetLength(1);
        track->QueueFrame(packet);
        return 0;
    }
};

// A timer's visit that comes late reads what the track sockets hold before it judges the data
// timer: a datagram that arrived in time ends a frame, not the stream. With nothing waiting the
// same late visit times out.
TEST_F(SessionPoll, LateTimerVisitReadsTheSocketsBeforeItJudgesTheDataTimer) {
    delete video.track->media;
    video.recorder = new FramePerPacket(video.track);
    video.track->media = video.recorder;
    for (bool sent : {true, false}) {
        SCOPED_TRACE(sent);
        c.client->dataTimer.Setup(CRTSPClient::kConnectDataTimeoutMs);
        if (sent) video.SendRtp(1);
        CZrTime::AdvanceForTest(CRTSPClient::kConnectDataTimeoutMs + 1);
        PrintCapture quiet;
        if (sent) {
            EXPECT_EQ(c.client->Poll(), 1);
            EXPECT_EQ(c.events.Frames(), 1);
            EXPECT_FALSE(c.events.Has(STREAM_EVENT_STATE, ZR_STATE_TIMEOUT));
        } else {
            EXPECT_EQ(c.client->Poll(), ZR_ETIMEOUT);
            EXPECT_TRUE(c.events.Has(STREAM_EVENT_STATE, ZR_STATE_TIMEOUT));
        }
    }
}

}  // namespace
