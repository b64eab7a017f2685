// Transport fallback against scripted cameras: a UDP SETUP refused with 461 goes again as TCP
// interleaved on the same connection; UDP that brings nothing within 3 s of PLAY ends the
// session and reconnects at once over TCP (with Digest, no second 401 where the camera keeps
// its nonce); an interleaved SETUP refused with 461 goes again over UDP. What played is tried
// first at later reconnects and forgotten at Start; #transport=fixed and rtsph never switch.
// A healthy stream on the same worker loses nothing while 100 streams fall back at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/camera_rig.h"
#include "support/fault_rig.h"
#include "support/rtsp_session.h"

using zrtest::Camera;
using zrtest::WatchedClient;

namespace {

const char kBlackholeLine[] = "reconnecting over TCP interleaved";

bool IsTcp(const Camera::Seen& setup) {
    return setup.transport.find("RTP/AVP/TCP") != std::string::npos;
}

std::vector<Camera::Seen> SetupsOn(const Camera& camera, int connection) {
    std::vector<Camera::Seen> out;
    for (const Camera::Seen& s : camera.LogOf("SETUP"))
        if (s.connection == connection) out.push_back(s);
    return out;
}

}  // namespace

// The refusals of a SETUP that lead to the other transport, and those that do not: each row a
// SETUP reply to the first track's SETUP and the request that follows on the same connection.
TEST(TransportFallback, SetupRefusalTable) {
    struct Row {
        const char* name;
        int32_t scheme;  // the transport Start chose from the scheme
        bool fixed;      // #transport=fixed
        std::string reply;
        const char* next;  // the next SETUP's Transport begins so; null: none, the attempt fails
    } rows[] = {
        {"UDP, 461", TRANSPORT_UDP, false, zrtest::ReplyCSeq(2, 461),
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"},
        {"UDP, 400 naming TCP", TRANSPORT_UDP, false,
         zrtest::ReplyCSeq(2, 400, "Transport: RTP/AVP/TCP;unicast\r\n"),
         "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"},
        {"UDP, 400", TRANSPORT_UDP, false, zrtest::ReplyCSeq(2, 400), nullptr},
        {"UDP, 454", TRANSPORT_UDP, false, zrtest::ReplyCSeq(2, 454), nullptr},
        {"TCP, 461", TRANSPORT_TCP, false, zrtest::ReplyCSeq(2, 461),
         "Transport: RTP/AVP;unicast;client_port="},
        {"TCP, 400", TRANSPORT_TCP, false, zrtest::ReplyCSeq(2, 400), nullptr},
        {"UDP, 461, transport=fixed", TRANSPORT_UDP, true, zrtest::ReplyCSeq(2, 461), nullptr},
        {"multicast, 461", TRANSPORT_MULTICAST, false, zrtest::ReplyCSeq(2, 461), nullptr},
        {"tunnel, 461", TRANSPORT_HTTP, false, zrtest::ReplyCSeq(2, 461), nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        zrtest::PairedClient c("rtsp://127.0.0.1:8554/live", row.scheme);
        c.client->ForgetRetries();  // as Start: the scheme's transport noted
        c.client->options.fixedTransport = row.fixed;
        c.client->SendDescribe();
        c.TakeSent();
        ASSERT_EQ(c.Receive(zrtest::ReplyCSeq(1, 200, "Content-Type: application/sdp\r\n",
                                              zrtest::SimpleSdp(false))),
                  0);
        c.TakeSent();
        const int32_t r = c.Receive(row.reply);
        const std::string sent = c.TakeSent();
        if (row.next == nullptr) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(sent, "");
            continue;
        }
        EXPECT_EQ(r, 0);
        const std::string head =
            "SETUP rtsp://127.0.0.1:8554/live/trackID=0 RTSP/1.0\r\nCSeq: 3\r\n";
        EXPECT_EQ(sent.compare(0, head.size(), head), 0) << sent;
        EXPECT_NE(sent.find(std::string("\r\n") + row.next), std::string::npos) << sent;
        EXPECT_EQ(c.client->state, RTSP_SETUP);
    }
}

TEST(TransportFallback, CameraTable) {
    struct Row {
        const char* name;
        const char* scheme;
        const char* fragment;
        int udpStatus, tcpStatus;
        bool blackhole, digest;
        // Expected: frames over TCP (else UDP), within this long of Start; 0: no frame at all.
        bool overTcp;
        int withinMs;
        int connections;
        std::vector<bool> setupsTcp;  // the transport of each SETUP, in order
    };
    // clang-format off
    const Row rows[] = {
        {"rtspu, 461 to UDP: TCP on the same connection", "rtspu", "", 461, 0, false, false, true,
         1500, 1, {false, true}},
        {"rtspu, UDP blackholed: reconnect over TCP", "rtspu", "", 0, 0, true, false, true, 6000,
         2, {false, true}},
        {"rtspu, UDP blackholed, with Digest", "rtspu", "", 0, 0, true, true, true, 6000, 2,
         {false, true}},
        {"rtsp, 461 to TCP: UDP on the same connection", "rtsp", "", 0, 461, false, false, false,
         1500, 1, {true, false}},
        {"rtspu, 461, transport=fixed: refused", "rtspu", "#transport=fixed", 461, 0, false, false,
         false, 0, 1, {false}},
        {"rtsph, 461: never switches", "rtsph", "", 0, 461, false, false, false, 0, 2, {true}},
    };
    // clang-format on
    zrtest::PrintCapture printed;
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<WatchedClient*> clients;
    const auto start = std::chrono::steady_clock::now();
    for (const Row& row : rows) {
        Camera::Options o;
        o.udpSetupStatus = row.udpStatus;
        o.tcpSetupStatus = row.tcpStatus;
        o.udpBlackhole = row.blackhole;
        o.digest = row.digest;
        cameras.push_back(std::make_unique<Camera>(o));
        ASSERT_TRUE(cameras.back()->Start());
        clients.push_back(new WatchedClient(false));
        clients.back()->SetUrl(cameras.back()->Url(row.scheme, row.fragment).c_str());
        ASSERT_EQ(clients.back()->Start(), 0);
    }
    std::vector<int64_t> firstFrameMs(clients.size(), -1);
    zrtest::WaitUntil(
        [&] {
            bool all = true;
            const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
            for (size_t i = 0; i < clients.size(); ++i) {
                if (firstFrameMs[i] < 0 && clients[i]->FrameCount() > 0) firstFrameMs[i] = now;
                all = all && (firstFrameMs[i] >= 0 || rows[i].withinMs == 0);
            }
            return all && now > 7000;  // the rows without frames: long enough to be sure
        },
        10000);

    for (size_t i = 0; i < clients.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const Camera& camera = *cameras[i];
        WatchedClient* c = clients[i];
        std::printf("%s: first frame %lld ms after Start\n", row.name,
                    static_cast<long long>(firstFrameMs[i]));
        if (row.withinMs == 0) {
            EXPECT_EQ(c->FrameCount(), 0u);
            EXPECT_GE(c->Find(STREAM_EVENT_STATE, 0, 0, true), 0) << c->Describe();
            EXPECT_LT(c->Find(STREAM_EVENT_STATE, 0), 0) << "played: " << c->Describe();
        } else {
            EXPECT_GE(firstFrameMs[i], 0) << c->Describe();
            EXPECT_LE(firstFrameMs[i], row.withinMs);
            EXPECT_GT(camera.FramesOver(row.overTcp), 0u);
            EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0) << c->Describe();
        }
        // The tunnel's GET and POST are two connections of one session.
        EXPECT_EQ(camera.server.ConnectionCount(), row.connections);
        std::vector<bool> tcp;
        for (const Camera::Seen& s : camera.LogOf("SETUP"))
            tcp.push_back(IsTcp(s));
        EXPECT_EQ(tcp, row.setupsTcp);
        const std::string url = camera.server.Url("/live");
        EXPECT_EQ(
            printed.Count(url + "): No RTP or RTCP over UDP within 3 s of PLAY; " + kBlackholeLine),
            row.blackhole ? 1 : 0);
        if (row.blackhole) {
            // The blackholed session was torn down before the next one began.
            const auto teardowns = camera.LogOf("TEARDOWN");
            ASSERT_FALSE(teardowns.empty());
            EXPECT_EQ(teardowns[0].connection, 0);
        }
        // With Digest, only the very first request was asked for the credential.
        if (row.digest) {
            EXPECT_EQ(camera.Unauthorized(), 1);
        }
    }
    for (WatchedClient* c : clients)
        c->Release();
}

// What played is tried first at the next reconnect: after 461 to UDP the reconnect asks TCP at
// once; a Stop and Start goes back to UDP.
TEST(TransportFallback, RememberedForReconnectsForgottenAtStart) {
    zrtest::Bystander bystander;  // wakes the worker as the test clock moves on
    ASSERT_TRUE(bystander.Start());
    Camera::Options o;
    o.udpSetupStatus = 461;
    Camera camera(o);
    ASSERT_TRUE(camera.Start());
    WatchedClient* c = new WatchedClient(false);
    c->SetUrl(camera.Url("rtspu").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(c->WaitFrames(3, 5000)) << c->Describe();

    ASSERT_TRUE(camera.server.CloseConnection(0));
    ASSERT_GE(c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 5000, true), 0) << c->Describe();
    const size_t frames = c->FrameCount();
    ASSERT_TRUE(zrtest::AdvanceClock(CRTSPClient::kReconnectDelayMs, bystander));
    ASSERT_TRUE(c->WaitFrames(frames + 3, 5000)) << c->Describe();
    const auto again = SetupsOn(camera, 1);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(IsTcp(again[0])) << again[0].transport;

    c->Stop();
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(zrtest::WaitUntil([&] { return SetupsOn(camera, 2).size() == 2; }, 5000));
    const auto fresh = SetupsOn(camera, 2);
    EXPECT_FALSE(IsTcp(fresh[0])) << fresh[0].transport;
    EXPECT_TRUE(IsTcp(fresh[1])) << fresh[1].transport;
    c->Release();
    bystander.Check();
}

// A server whose UDP brought nothing and which refuses TCP too (media that came late on a
// UDP-only server): the next attempt starts from UDP again, not from the refused TCP.
TEST(TransportFallback, RefusedFallbackGoesBackToTheScheme) {
    zrtest::Bystander bystander;
    ASSERT_TRUE(bystander.Start());
    Camera::Options o;
    o.udpBlackhole = true;
    o.tcpSetupStatus = 400;
    Camera camera(o);
    ASSERT_TRUE(camera.Start());
    WatchedClient* c = new WatchedClient(false);
    c->SetUrl(camera.Url("rtspu").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(zrtest::WaitUntil([&] { return SetupsOn(camera, 1).size() == 1; }, 8000));
    EXPECT_TRUE(IsTcp(SetupsOn(camera, 1)[0]));
    ASSERT_GE(c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 5000, true), 0) << c->Describe();
    ASSERT_TRUE(zrtest::AdvanceClock(CRTSPClient::kReconnectDelayMs, bystander));
    ASSERT_TRUE(zrtest::WaitUntil([&] { return SetupsOn(camera, 2).size() == 1; }, 5000));
    EXPECT_FALSE(IsTcp(SetupsOn(camera, 2)[0])) << SetupsOn(camera, 2)[0].transport;
    c->Release();
    bystander.Check();
}

// 100 streams fall back at once, half refused UDP, half blackholed, beside a healthy stream on
// the same worker that is fed a frame every 40 ms: it gets every one, none late by much.
TEST(TransportFallback, HundredStreamsFallBackBesideAHealthyOne) {
    const int kStreams = 100;
    zrtest::Bystander healthy;
    ASSERT_TRUE(healthy.Start());
    Camera::Options refusing, blackhole;
    refusing.udpSetupStatus = 461;
    blackhole.udpBlackhole = true;
    Camera refusingCamera(refusing), blackholeCamera(blackhole);
    ASSERT_TRUE(refusingCamera.Start());
    ASSERT_TRUE(blackholeCamera.Start());
    std::vector<WatchedClient*> clients;
    for (int i = 0; i < kStreams; ++i) {
        Camera& camera = i % 2 == 0 ? refusingCamera : blackholeCamera;
        clients.push_back(new WatchedClient(false));
        clients.back()->SetUrl(camera.Url("rtspu").c_str());
        ASSERT_EQ(clients.back()->Start(), 0);
    }
    // The healthy stream is fed through the whole fallback, each frame awaited.
    int64_t longestMs = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < until) {
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(healthy.Pump());
        longestMs =
            std::max<int64_t>(longestMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - sent)
                                             .count());
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    healthy.Check();
    EXPECT_LT(longestMs, 1000) << "the healthy stream waited on the fallback";
    std::printf("healthy stream: %zu frames, longest wait for one %lld ms\n", healthy.sent,
                static_cast<long long>(longestMs));
    int playing = 0;
    for (WatchedClient* c : clients)
        playing += c->WaitFrames(1, 10000) ? 1 : 0;
    EXPECT_EQ(playing, kStreams);
    EXPECT_GT(refusingCamera.FramesOver(true), 0u);
    EXPECT_GT(blackholeCamera.FramesOver(true), 0u);
    EXPECT_EQ(refusingCamera.server.ConnectionCount(), kStreams / 2);
    EXPECT_EQ(blackholeCamera.server.ConnectionCount(), kStreams);
    for (WatchedClient* c : clients)
        c->Release();
}
