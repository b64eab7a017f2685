// A session's RTCP over its interleaved connection: the first receiver reports right after the
// PLAY reply, on each track's odd channel, from one SSRC; a sender report and the packets heard
// in the next report; a BYE from every source heard ending the session at once.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"

using zrtest::PairedClient;
using zrtest::ReplyCSeq;

namespace {

const char kSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=0\r\n"
    "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\na=control:trackID=1\r\n";

// Plays the session up to its PLAY reply over TCP interleaved (channels 0-1 and 2-3 unless the
// replies name others).
void Play(PairedClient& c, const char* video = "interleaved=0-1", const char* audio = "interleaved=2-3") {
    c.client->SendDescribe();
    c.TakeSent();
    ASSERT_EQ(c.Receive(ReplyCSeq(1, 200, "Content-Type: application/sdp\r\n", kSdp)), 0);
    c.TakeSent();
    const std::string head = "Session: S1\r\nTransport: RTP/AVP/TCP;";
    ASSERT_EQ(c.Receive(ReplyCSeq(2, 200, head + video + "\r\n")), 0);
    c.TakeSent();
    ASSERT_EQ(c.Receive(ReplyCSeq(3, 200, head + audio + "\r\n")), 0);
    c.TakeSent();
    ASSERT_EQ(c.Receive(ReplyCSeq(4, 200, "Session: S1\r\n")), 0);
}

struct Report {
    uint8_t channel;
    uint32_t ssrc;
    std::vector<CRTCPReportBlock> blocks;
    std::string cname;
};

// Every interleaved frame the client wrote since the last call, read as RR + SDES.
std::vector<Report> Reports(PairedClient& c) {
    c.TakeSent();
    c.ReadPeer(50);
    std::vector<Report> out;
    for (const std::string& frame : c.interleaved) {
        Report r;
        r.channel = uint8_t(frame[1]);
        const uint8_t* p = reinterpret_cast<const uint8_t*>(frame.data()) + 4;
        CRTCPReader reader(p, uint32_t(frame.size() - 4));
        CRTCPPacket packet;
        CRTCPReport rr;
        EXPECT_TRUE(reader.Next(packet) && ParseRtcpReport(packet, rr) && !rr.hasSenderInfo);
        r.ssrc = rr.ssrc;
        for (uint32_t i = 0; i < rr.blockCount; ++i) r.blocks.push_back(rr.Block(i));
        CRTCPSdesChunk chunk;
        EXPECT_TRUE(reader.Next(packet) && packet.type == kRtcpSDES);
        CRTCPSdesReader sdes(packet);
        EXPECT_TRUE(sdes.Next(chunk));
        EXPECT_EQ(chunk.ssrc, rr.ssrc);
        if (chunk.cname != nullptr) r.cname.assign(chunk.cname, chunk.cnameLength);
        out.push_back(r);
    }
    c.interleaved.clear();
    return out;
}

std::string Sr(uint32_t ssrc) {
    std::string p = {char(0x80), char(200), 0, 6};
    for (uint32_t v : {ssrc, 3976214400u, 0u, 0u, 1u, 100u})
        for (int shift = 24; shift >= 0; shift -= 8) p += char(uint8_t(v >> shift));
    return p;
}

std::string Bye(uint32_t ssrc) {
    std::string p = {char(0x81), char(203), 0, 1};
    for (int shift = 24; shift >= 0; shift -= 8) p += char(uint8_t(ssrc >> shift));
    return p;
}

TEST(RtspRtcp, ReportsOnTheOddChannelsFromThePlayReplyOn) {
    PairedClient c;
    Play(c);
    std::vector<Report> first = Reports(c);
    ASSERT_EQ(first.size(), 2u) << "one report per track right after the PLAY reply";
    EXPECT_EQ(first[0].channel, 1);
    EXPECT_EQ(first[1].channel, 3);
    for (const Report& r : first) {
        EXPECT_NE(r.ssrc, 0u);
        EXPECT_EQ(r.ssrc, first[0].ssrc) << "one SSRC for the session";
        EXPECT_EQ(r.cname, first[0].cname);
        EXPECT_FALSE(r.cname.empty());
        EXPECT_TRUE(r.blocks.empty()) << "nobody heard yet";
    }

    // Video from 0x5EED with 104 missing, and an SR: the next report names it.
    std::string media;
    for (uint16_t seq : {100, 101, 102, 103, 105, 106})
        media += zrtest::Interleaved(0, zrtest::RtpPacket(96, seq, seq * 3000u, true,
                                                          std::string("\x65\x88", 2), 0x5EED));
    media += zrtest::Interleaved(1, Sr(0x5EED));
    ASSERT_EQ(c.Receive(media), 0);
    c.client->SendReports();
    std::vector<Report> next = Reports(c);
    ASSERT_EQ(next.size(), 2u);
    EXPECT_EQ(next[0].ssrc, first[0].ssrc);
    ASSERT_EQ(next[0].blocks.size(), 1u);
    EXPECT_EQ(next[0].blocks[0].ssrc, 0x5EEDu);
    EXPECT_EQ(next[0].blocks[0].cumulativeLost, 1);
    EXPECT_EQ(next[0].blocks[0].highestSequence, 106u);
    EXPECT_EQ(next[0].blocks[0].lsr, 3976214400u << 16);
    EXPECT_TRUE(next[1].blocks.empty()) << "no audio heard";
    EXPECT_NE(c.client->reportDueMs, 0u);
}

// A reply that names one channel leaves RTCP on the next one.
TEST(RtspRtcp, OneChannelNamedPutsRtcpOnTheNext) {
    PairedClient c;
    Play(c, "interleaved=4", "interleaved=6");
    std::vector<Report> first = Reports(c);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0].channel, 5);
    EXPECT_EQ(first[1].channel, 7);
}

TEST(RtspRtcp, ByeFromEverySourceHeardEndsTheSession) {
    PairedClient c;
    Play(c);
    std::string media;
    for (uint16_t seq : {1, 2, 3})
        media += zrtest::Interleaved(0, zrtest::RtpPacket(96, seq, seq * 3000u, true,
                                                          std::string("\x65\x88", 2), 0xA));
    for (uint16_t seq : {1, 2, 3})
        media += zrtest::Interleaved(2, zrtest::RtpPacket(8, seq, seq * 160u, false,
                                                          std::string(160, 'x'), 0xB));
    ASSERT_EQ(c.Receive(media), 0);
    EXPECT_EQ(c.Receive(zrtest::Interleaved(1, Bye(0xA))), 0) << "audio still plays";
    EXPECT_EQ(c.Receive(zrtest::Interleaved(3, Bye(0xC))), 0) << "a source never heard";
    EXPECT_LT(c.Receive(zrtest::Interleaved(3, Bye(0xB))), 0) << "the last source left";
}

}  // namespace
