// CRTPReorder: UDP packets put back in sequence order. Each row a sequence of packets in the
// order they arrive and the order in which they must be handed on. Then a UDP session whose
// server sends its packets out of order.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "rtp/rtpreorder.h"
#include "rtp/rtpsocket.h"
#include "support/h26x_stream.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/track_fixture.h"
#include "support/zrtime.h"

namespace {

struct In {
    uint16_t seq;
    uint32_t frame;  // timestamp = 3600 * frame
    uint32_t ssrc = 0x11223344;
};

std::vector<uint8_t> Packet(const In& p) {
    return RtpPacket().Pt(96).Seq(p.seq).Ts(3600 * p.frame).Ssrc(p.ssrc).Payload({0xAB}).Build();
}

// Every packet pushed, its datagram overwritten after the push as the receive storage is; the
// sequence numbers handed on, in order.
std::vector<int> Feed(CRTPReorder& reorder, const std::vector<In>& in, uint32_t trackSsrc) {
    std::vector<int> out;
    std::vector<uint8_t> storage;
    for (const In& p : in) {
        storage = Packet(p);
        reorder.Push(storage.data(), uint32_t(storage.size()), trackSsrc);
        uint32_t n = 0;
        while (const uint8_t* q = reorder.Next(n)) {
            EXPECT_EQ(n, 13u);
            out.push_back((q[2] << 8) | q[3]);
        }
        std::fill(storage.begin(), storage.end(), 0);
    }
    return out;
}

// Packets first..last, one frame of `perFrame` packets after the other.
std::vector<In> Range(uint16_t first, uint16_t last, uint32_t perFrame = 1) {
    std::vector<In> out;
    for (uint32_t s = first, k = 0; uint16_t(s) != uint16_t(last + 1); ++s, ++k)
        out.push_back({uint16_t(s), k / perFrame});
    return out;
}

}  // namespace

TEST(RtpReorder, PacketsHandedOnInSequence) {
    const uint32_t B = 0x99999999;
    const struct {
        const char* name;
        std::vector<In> in;
        std::vector<int> out;
        uint32_t dropped;
        uint32_t trackSsrc;
    } cases[] = {
        {"in order", {{1, 0}, {2, 0}, {3, 1}}, {1, 2, 3}, 0, 0},
        {"one place out of order", {{1, 0}, {3, 0}, {2, 0}, {4, 1}}, {1, 2, 3, 4}, 0, 0},
        {"two places out of order",
         {{1, 0}, {3, 0}, {4, 1}, {2, 0}, {5, 1}},
         {1, 2, 3, 4, 5},
         0,
         0},
        {"across the sequence wrap",
         {{65534, 0}, {0, 1}, {65535, 0}, {1, 1}},
         {65534, 65535, 0, 1},
         0,
         0},
        {"duplicates dropped",
         {{1, 0}, {2, 0}, {2, 0}, {4, 1}, {4, 1}, {3, 1}, {1, 0}},
         {1, 2, 3, 4},
         3,
         0},
        {"a missing packet is given up past two frames",
         {{1, 0}, {3, 1}, {4, 2}, {5, 3}},
         {1, 3, 4, 5},
         0,
         0},
        {"and dropped when it comes after that",
         {{1, 0}, {3, 1}, {4, 2}, {5, 3}, {2, 0}},
         {1, 3, 4, 5},
         1,
         0},
        {"two holes, each given up on its own",
         {{1, 0}, {3, 1}, {5, 2}, {6, 3}, {4, 1}, {7, 3}},
         {1, 3, 4, 5, 6, 7},
         0,
         0},
        {"a packet past the slots hands everything on",
         {{1, 0}, {3, 0}, {40, 0}},
         {1, 3, 40},
         0,
         0},
        {"far behind: the numbering started over", {{1000, 0}, {2, 5}, {3, 5}}, {1000, 2, 3}, 0, 0},
        {"another source passes unordered",
         {{1, 0}, {3, 0}, {70, 0, B}, {2, 0}},
         {1, 70, 2, 3},
         0,
         0x11223344},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRTPReorder reorder;
        EXPECT_EQ(Feed(reorder, c.in, c.trackSsrc), c.out);
        EXPECT_EQ(reorder.dropped, c.dropped);
    }
}

// One frame of many packets with one missing: the slots fill, and the missing one is given up
// when a packet comes from beyond them.
TEST(RtpReorder, HoleInALargeFrame) {
    std::vector<In> in = Range(1, 60, 100);
    in.erase(in.begin() + 1);  // packet 2
    CRTPReorder reorder;
    std::vector<int> out = Feed(reorder, in, 0);
    std::vector<int> want;
    for (const In& p : in)
        want.push_back(p.seq);
    EXPECT_EQ(out, want);
}

// A hole that no later packet comes to end: the packets held behind it go on once it has
// waited its time.
TEST(RtpReorder, HoleGivenUpAfterItsWait) {
    CRTPReorder reorder;
    EXPECT_EQ(Feed(reorder, {{1, 0}, {3, 0}}, 0), (std::vector<int>{1}));
    uint32_t n = 0;
    reorder.Poll();
    EXPECT_EQ(reorder.Next(n), nullptr);
    CZrTime::AdvanceForTest(CRTPReorder::kMaxWaitMs + 1);
    reorder.Poll();
    const uint8_t* p = reorder.Next(n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[3], 3);
    EXPECT_EQ(reorder.Next(n), nullptr);
}

// When the track follows a new source, what is held of the old one is dropped.
TEST(RtpReorder, NewSourceOfTheTrackStartsOver) {
    const uint32_t A = 0x11223344, B = 0x55667788;
    CRTPReorder reorder;
    EXPECT_EQ(Feed(reorder, {{1, 0, A}, {3, 0, A}}, A), (std::vector<int>{1}));
    EXPECT_EQ(Feed(reorder, {{500, 9, B}, {501, 9, B}}, B), (std::vector<int>{500, 501}));
}

// A UDP session whose H.264 packets arrive swapped by one place and moved by two, across frame
// boundaries too: every frame is delivered, and no loss is seen.
TEST(RtpReorder, UdpSessionDeliversEveryFrame) {
    int serverRtp = BoundUdpSocket("127.0.0.1", 0);
    ASSERT_GE(serverRtp, 0);
    zrtest::ScriptedServer server;
    zrtest::ScriptOptions options;
    options.serverRtpPort = LocalPort(serverRtp);
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true), options));
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    zrtest::PrintCapture printed;
    ASSERT_EQ(session.Connect(server.Url("/live", "rtspu")), 0);
    ASSERT_TRUE(session.PollUntil(
        [&] {
            CRTPSocket* v = session.client->videoTrack;
            return v != nullptr && v->state == TRACK_PLAYING;
        },
        5000));

    // 12 frames, an IDR every 6, each cut into 3 FU-A fragments, the last one marked.
    const int kFrames = 12;
    std::vector<std::string> packets;
    uint16_t seq = 65500;  // wraps on the way
    for (int f = 0; f < kFrames; ++f) {
        Bytes unit = f % 6 == 0 ? h26x::H264Idr(true, 900) : h26x::H264P(true, 600);
        std::vector<Bytes> fu = h26x::H264FuA(unit, 3);
        for (size_t k = 0; k < fu.size(); ++k)
            packets.push_back(zrtest::RtpPacket(96, seq++, 3600u * uint32_t(f), k + 1 == fu.size(),
                                                std::string(fu[k].begin(), fu[k].end())));
    }
    // Swap neighbours and move packets two places on, inside frames and across their ends.
    for (size_t i = 1; i + 3 < packets.size(); i += 5) {
        if (i % 2 == 1)
            std::swap(packets[i], packets[i + 1]);
        else
            std::rotate(packets.begin() + long(i), packets.begin() + long(i) + 1,
                        packets.begin() + long(i) + 3);
    }
    // Ends the last frame without a marker of its own.
    std::string h264P(reinterpret_cast<const char*>(h26x::H264P().data()), h26x::H264P().size());
    packets.push_back(zrtest::RtpPacket(96, seq, 3600u * kFrames, false, h264P));
    uint16_t port = session.client->videoTrack->clientRtpPort;
    for (const std::string& p : packets)
        ASSERT_TRUE(
            SendDatagram(serverRtp, "127.0.0.1", port, std::vector<uint8_t>(p.begin(), p.end())));
    EXPECT_TRUE(session.PollUntil([&] { return session.events.Frames() >= kFrames; }, 5000))
        << session.events.Frames();
    session.PollFor(100);
    EXPECT_EQ(session.events.Frames(), kFrames);
    EXPECT_EQ(printed.Count("SN Error"), 0);
    close(serverRtp);
}
