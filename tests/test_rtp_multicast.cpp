// Track sockets that need a network of their own: the even/odd port search, steered through the
// namespace's local port range, and multicast join, reception and drop. Each test re-runs itself
// in a private network namespace whose one interface is lo.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "rtp/rtpsocket.h"
#include "rtsp/rtsptransport.h"
#include "support/netns.h"
#include "support/rtp_recorder.h"
#include "support/track_fixture.h"

namespace {

struct Track {
    // A track of a server at host.
    explicit Track(const char* host, int32_t kind = MEDIA_VIDEO) : track(new CRTPSocket()) {
        track->server.Parse(host);
        track->mediaType = kind;
        recorder = new CRTPRecorder(track.get());
        track->media = recorder;
    }
    std::unique_ptr<CRTPSocket> track;
    CRTPRecorder* recorder;
};

// Users of a group on lo as /proc/net/igmp lists them (its address in hexadecimal, host order
// of the bytes as the kernel prints them); 0 when the group is not joined.
int GroupUsers(const char* group) {
    in_addr address;
    inet_aton(group, &address);
    char hex[16];
    snprintf(hex, sizeof(hex), "%08X", address.s_addr);
    std::ifstream in("/proc/net/igmp");
    std::string word;
    while (in >> word) {
        if (word != hex) continue;
        int users = 0;
        in >> users;
        return users;
    }
    return 0;
}

struct PortCase {
    const char* name;
    int rangeLow, rangeHigh;  // ports a bind to port 0 may get
    std::vector<uint16_t> taken;
    uint16_t rtpPort, rtcpPort;  // 0, 1: no pair found
};

const PortCase kPortCases[] = {
    {"first port even, pair free", 50002, 50002, {}, 50002, 50003},
    {"first port odd", 50001, 50001, {}, 50002, 50003},
    {"RTCP port taken", 50002, 50002, {50003}, 50004, 50005},
    {"odd, then RTCP taken", 50001, 50001, {50003}, 50004, 50005},
    {"five RTCP ports taken", 50002, 50002, {50003, 50005, 50007, 50009, 50011}, 0, 1},
    {"odd, then the next even port taken", 50001, 50001, {50002}, 50004, 50005},
    {"odd, then three even ports taken", 50001, 50001, {50002, 50004, 50006}, 50008, 50009},
    {"odd, then four even ports taken", 50001, 50001, {50002, 50004, 50006, 50008}, 0, 1},
    {"last RTCP port free", 50002, 50002, {50003, 50005, 50007, 50009}, 50010, 50011},
};

TEST(RtpPortSearch, FindsAnEvenPortWithTheNextOneFree) {
    ZR_IN_PRIVATE_NETNS();
    for (const PortCase& c : kPortCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(SetLocalPortRange(c.rangeLow, c.rangeHigh));
        std::vector<int> holders;
        for (uint16_t port : c.taken) {
            holders.push_back(BoundUdpSocket("0.0.0.0", port));
            ASSERT_GE(holders.back(), 0) << port;
        }
        Track t("127.0.0.1");
        CZrString request(0, 5);
        ASSERT_EQ(AskTrackTransport(*t.track, TRANSPORT_UDP, &request), 0);
        EXPECT_EQ(std::string(request.c_str()),
                  "Transport: RTP/AVP;unicast;client_port=" + std::to_string(c.rtpPort) + "-" +
                      std::to_string(c.rtcpPort) + "\r\n");
        EXPECT_EQ(t.track->state, TRACK_SETUP_SENT);
        if (c.rtpPort == 0) {
            EXPECT_EQ(t.track->rtpSocket, -1);
            EXPECT_EQ(t.track->rtcpSocket, -1);
        } else {
            EXPECT_EQ(LocalPort(t.track->rtpSocket), c.rtpPort);
            EXPECT_EQ(LocalPort(t.track->rtcpSocket), c.rtcpPort);
        }
        for (int h : holders)
            close(h);
    }
}

// A multicast track of a server at 127.0.0.1, configured by a SETUP reply.
class RtpMulticast : public ::testing::Test {
protected:
    void Configure(const char* value, int32_t expected = 0) {
        CZrString request(0, 5);
        ASSERT_EQ(AskTrackTransport(*t.track, TRANSPORT_MULTICAST, &request), 0);
        EXPECT_STREQ(request.c_str(), "Transport: RTP/AVP;multicast\r\n");
        PrintCapture capture;
        ASSERT_EQ(ApplyTrackTransport(*t.track, value), expected);
        openLines = WithoutBufferNote(PrintCapture::Text());
        t.track->state = TRACK_PLAYING;
    }
    // A sender on lo from the given source address.
    static int Sender(const char* source) {
        int handle = BoundUdpSocket(source, 0);
        in_addr out;
        inet_aton("127.0.0.1", &out);
        setsockopt(handle, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof(out));
        return handle;
    }
    Track t{"127.0.0.1", MEDIA_AUDIO};
    std::string openLines;
};

std::string OpenLines(const char* group, int port) {
    std::string p = std::to_string(port);
    return std::string("TTTTTTTTTTTTTTTTTT local: 0.0.0.0: ") + p +
           "\nTTTTTTTTTTTTTTTTTT remote: " + group + ": " + p + "\nAAAAAAAAAAAAAA addr: " + group +
           ", port: " + p + "\nOOOOOOOOOOOOOOOOOOOOOOOO Multicast connect success!\n";
}

TEST_F(RtpMulticast, JoinsReceivesFromTheServerAndDropsOnDelete) {
    ZR_IN_PRIVATE_NETNS();
    Configure("RTP/AVP;multicast;destination=239.1.1.1;port=5000-5001;ttl=16");
    EXPECT_EQ(t.track->transport, TRANSPORT_MULTICAST);
    EXPECT_EQ(t.track->serverRtpPort, 5000);
    EXPECT_EQ(t.track->serverRtcpPort, 5001);
    EXPECT_STREQ(t.track->destination, "239.1.1.1");
    EXPECT_EQ(openLines, OpenLines("239.1.1.1", 5000) + OpenLines("239.1.1.1", 5001));
    ASSERT_GE(t.track->rtpSocket, 0);
    ASSERT_GE(t.track->rtcpSocket, 0);
    EXPECT_EQ(LocalPort(t.track->rtpSocket), 5000);
    EXPECT_EQ(LocalPort(t.track->rtcpSocket), 5001);
    EXPECT_EQ(GroupUsers("239.1.1.1"), 2);

    int server = Sender("127.0.0.1");
    int stranger = Sender("127.0.0.2");
    ASSERT_TRUE(SendDatagram(server, "239.1.1.1", 5000, SmallRtp(1)));
    ASSERT_TRUE(SendDatagram(server, "239.1.1.1", 5001, SmallRtp(9)));
    ASSERT_TRUE(SendDatagram(stranger, "239.1.1.1", 5000, SmallRtp(3)));
    ASSERT_TRUE(SendDatagram(server, "239.1.1.1", 5000, SmallRtp(2)));
    // One read of both sockets takes everything queued; the stranger's datagram is dropped.
    EXPECT_TRUE(HoldsData(t.track->rtpSocket));
    EXPECT_TRUE(HoldsData(t.track->rtcpSocket));
    std::vector<int32_t> results;
    for (int pass = 0; pass < 2; ++pass)
        results.push_back(ReadTrackNow(*t.track));
    EXPECT_EQ(results, (std::vector<int32_t>{1, 0}));
    EXPECT_FALSE(HoldsData(t.track->rtpSocket));
    EXPECT_FALSE(HoldsData(t.track->rtcpSocket));
    ASSERT_EQ(t.recorder->packets.size(), 2u);
    EXPECT_EQ(t.recorder->packets[0].sequence, 1);
    EXPECT_EQ(t.recorder->packets[1].sequence, 2);

    PrintCapture capture;
    t.track.reset();
    EXPECT_EQ(PrintCapture::Text(),
              "Drop multicast membership success!\nDrop multicast membership success!\n");
    EXPECT_EQ(GroupUsers("239.1.1.1"), 0);
    close(server);
    close(stranger);
}

TEST_F(RtpMulticast, SinglePortAsksForRtcpPortOne) {
    ZR_IN_PRIVATE_NETNS();
    Configure("RTP/AVP;multicast;destination=239.1.1.2;port=5000");
    EXPECT_EQ(t.track->serverRtpPort, 5000);
    EXPECT_EQ(t.track->serverRtcpPort, 1);
    EXPECT_EQ(openLines, OpenLines("239.1.1.2", 5000) + OpenLines("239.1.1.2", 1));
    EXPECT_EQ(LocalPort(t.track->rtpSocket), 5000);
}

// A group is joined by its address only: a name, even one that resolves, would need a lookup
// on the worker. The SETUP reply is refused as malformed and no socket is opened.
TEST_F(RtpMulticast, GroupGivenByNameIsRefusedWithoutLookup) {
    ZR_IN_PRIVATE_NETNS();
    for (const std::string& group :
         {"group-" + std::string(30, 'x') + ".invalid", std::string("localhost")}) {
        SCOPED_TRACE(group);
        t.track->state = TRACK_IDLE;
        Configure(("RTP/AVP;multicast;destination=" + group + ";port=5000-5001").c_str(), -15);
        EXPECT_EQ(t.track->rtpSocket, -1);
        EXPECT_EQ(t.track->rtcpSocket, -1);
        EXPECT_NE(openLines.find("multicast destination " + group + " is not an address"),
                  std::string::npos)
            << openLines;
        EXPECT_EQ(openLines.find("MulticastOpen"), std::string::npos) << openLines;
        int handles[CRTPSocket::kMaxHandles];
        EXPECT_EQ(t.track->Handles(handles, CRTPSocket::kMaxHandles), 0);
        EXPECT_EQ(ReadTrackNow(*t.track), 0);
    }
}

}  // namespace
