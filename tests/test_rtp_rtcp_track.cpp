// A track's RTCP: what it reads of SR and BYE in compound packets (its own reports skipped, a
// malformed tail counted), the report it writes about every source it heard, the timeline the
// tracks' sender reports build (lip sync, camera time, clocks that jump), and the frame times a
// session's tracks come out with.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/rtcptrack.h"
#include "rtp/rtpsync.h"

namespace {

typedef std::vector<uint8_t> Bytes;

const uint32_t kOwn = 0xCAFEF00D;
const uint64_t kNtp2026 = (uint64_t(3976214400u) << 32);  // 2026-01-01 00:00:00 UTC

void Put32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(v >> shift));
}

Bytes Rtp(uint32_t ssrc, uint16_t seq, uint32_t ts) {
    Bytes p = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq)};
    Put32(p, ts);
    Put32(p, ssrc);
    p.push_back(0x65);
    return p;
}

Bytes Sr(uint32_t ssrc, uint64_t ntp, uint32_t rtp) {
    Bytes p = {0x80, 200, 0x00, 0x06};
    Put32(p, ssrc);
    Put32(p, uint32_t(ntp >> 32));
    Put32(p, uint32_t(ntp));
    Put32(p, rtp);
    Put32(p, 10);
    Put32(p, 1000);
    return p;
}

Bytes Bye(std::vector<uint32_t> ssrcs) {
    Bytes p = {uint8_t(0x80 | ssrcs.size()), 203, 0x00, uint8_t(ssrcs.size())};
    for (uint32_t s : ssrcs) Put32(p, s);
    return p;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The blocks of a report the track wrote, after checking its compound form: RR from kOwn, then
// SDES with the CNAME.
std::vector<CRTCPReportBlock> ReadReport(CRTCPTrack& track, uint64_t nowUs) {
    uint8_t out[CRTCPTrack::kMaxReport];
    const uint32_t n = track.BuildReport(out, nowUs, kOwn, "zr-test", 7);
    std::vector<CRTCPReportBlock> blocks;
    CRTCPReader reader(out, n);
    CRTCPPacket packet;
    CRTCPReport rr;
    EXPECT_TRUE(reader.Next(packet));
    EXPECT_TRUE(ParseRtcpReport(packet, rr));
    EXPECT_FALSE(rr.hasSenderInfo);
    EXPECT_EQ(rr.ssrc, kOwn);
    for (uint32_t i = 0; i < rr.blockCount; ++i) blocks.push_back(rr.Block(i));
    EXPECT_TRUE(reader.Next(packet));
    EXPECT_EQ(packet.type, kRtcpSDES);
    CRTCPSdesReader sdes(packet);
    CRTCPSdesChunk chunk;
    EXPECT_TRUE(sdes.Next(chunk));
    EXPECT_EQ(chunk.ssrc, kOwn);
    EXPECT_EQ(std::string(chunk.cname, chunk.cnameLength), "zr-test");
    EXPECT_FALSE(reader.Next(packet));
    EXPECT_FALSE(reader.Failed());
    return blocks;
}

void Feed(CRTCPTrack& track, uint32_t ssrc, std::vector<uint16_t> seqs, uint64_t& us) {
    for (uint16_t s : seqs) {
        const Bytes p = Rtp(ssrc, s, uint32_t(s) * 3000);
        track.OnRtp(p.data(), uint32_t(p.size()), us);
        us += 33333;
    }
}

TEST(RtcpTrack, ReportsEverySourceHeardWithItsLossAndLastSr) {
    CRTCPTrack track;
    track.Setup(90000, nullptr, 0);
    uint64_t us = 1000000;
    // Before anything was heard: an RR with no block.
    EXPECT_TRUE(ReadReport(track, us).empty());

    // Source A loses 3 packets (104..106); source B wraps and repeats one.
    Feed(track, 0xA, {100, 101, 102, 103, 107, 108}, us);
    Feed(track, 0xB, {65534, 65535, 0, 1, 1, 2}, us);
    const Bytes sr = Sr(0xA, kNtp2026 | 0x80000000u, 90000);
    track.OnRtcp(sr.data(), uint32_t(sr.size()), 2000000, 0, kOwn);
    const std::vector<CRTCPReportBlock> blocks = ReadReport(track, 2500000);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].ssrc, 0xAu);
    EXPECT_EQ(blocks[0].cumulativeLost, 3);
    EXPECT_EQ(blocks[0].highestSequence, 108u);
    EXPECT_EQ(blocks[0].fractionLost, 3 * 256 / 8);  // 101..108 expected (100 is on probation)
    EXPECT_EQ(blocks[0].lsr, uint32_t((kNtp2026 | 0x80000000u) >> 16));
    EXPECT_EQ(blocks[0].dlsr, 32768u);  // 0.5 s
    EXPECT_EQ(blocks[1].ssrc, 0xBu);
    EXPECT_EQ(blocks[1].cumulativeLost, -1);  // its duplicate counts as received
    EXPECT_EQ(blocks[1].highestSequence, 0x10002u);
    EXPECT_EQ(blocks[1].lsr, 0u);
    EXPECT_EQ(blocks[1].dlsr, 0u);
}

TEST(RtcpTrack, NewSourcesBeyondTheLimitReplaceTheOneHeardLeast) {
    CRTCPTrack track;
    track.Setup(90000, nullptr, 0);
    uint64_t us = 1;
    for (uint32_t ssrc = 1; ssrc <= CRTCPTrack::kMaxSources + 3; ++ssrc)
        Feed(track, ssrc, {10, 11, 12}, us);
    EXPECT_EQ(track.SourcesHeard(), CRTCPTrack::kMaxSources);
    EXPECT_NE(track.Find(CRTCPTrack::kMaxSources + 3), nullptr);
    EXPECT_EQ(track.Find(1), nullptr);
    EXPECT_EQ(ReadReport(track, us).size(), CRTCPTrack::kMaxSources);
}

// What a compound packet does to the track, row by row.
TEST(RtcpTrack, ReadsSrAndByeToleratesTheRest) {
    const Bytes sdes = {0x81, 202, 0x00, 0x03, 0, 0, 0, 0xA, 1, 2, 'c', 'a', 0, 0, 0, 0};
    const Bytes app = {0x80, 204, 0x00, 0x02, 0, 0, 0, 0xA, 'n', 'a', 'm', 'e'};
    const Bytes cut = {0x80, 200, 0x00, 0x06, 0, 0, 0, 0xA};  // says 28 bytes, has 8
    const struct {
        const char* name;
        Bytes packet;
        uint32_t senderReports, byes, dropped;
        bool ended;
    } rows[] = {
        {"SR alone", Sr(0xA, kNtp2026, 0), 1, 0, 0, false},
        {"SR, SDES, APP", Sr(0xA, kNtp2026, 0) + sdes + app, 1, 0, 0, false},
        {"SR then BYE of the source", Sr(0xA, kNtp2026, 0) + Bye({0xA}), 1, 1, 0, true},
        {"BYE of another source only", Bye({0xF}), 0, 1, 0, false},
        {"our own BYE, looped back by a group", Bye({kOwn}), 0, 0, 0, false},
        {"our own report is no sender's", Sr(kOwn, kNtp2026, 0), 0, 0, 0, false},
        {"truncated SR after a BYE", Bye({0xA}) + cut, 0, 1, 1, true},
        {"a BYE that counts past its end", {0x82, 203, 0x00, 0x01, 0, 0, 0, 0xA}, 0, 0, 1, false},
        {"not version 2", {0x40, 200, 0x00, 0x00}, 0, 0, 1, false},
        {"three bytes", {0x80, 200, 0x00}, 0, 0, 1, false},
        {"empty", {}, 0, 0, 1, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CRTCPTrack track;
        track.Setup(90000, nullptr, 0);
        uint64_t us = 1;
        Feed(track, 0xA, {1, 2, 3}, us);
        track.OnRtcp(row.packet.empty() ? nullptr : row.packet.data(), uint32_t(row.packet.size()),
                     us, 0, kOwn);
        EXPECT_EQ(track.SenderReports(), row.senderReports);
        EXPECT_EQ(track.Byes(), row.byes);
        EXPECT_EQ(track.Dropped(), row.dropped);
        EXPECT_EQ(track.Ended(), row.ended);
    }
}

TEST(RtcpTrack, ASourceThatSendsAgainAfterItsByeIsBack) {
    CRTCPTrack track;
    track.Setup(90000, nullptr, 0);
    uint64_t us = 1;
    Feed(track, 0xA, {1, 2, 3}, us);
    Feed(track, 0xB, {1, 2, 3}, us);
    const Bytes byeA = Bye({0xA});
    track.OnRtcp(byeA.data(), uint32_t(byeA.size()), us, 0, kOwn);
    EXPECT_FALSE(track.Ended()) << "B has not left";
    const Bytes byeB = Bye({0xB});
    track.OnRtcp(byeB.data(), uint32_t(byeB.size()), us, 0, kOwn);
    EXPECT_TRUE(track.Ended());
    Feed(track, 0xB, {4}, us);
    EXPECT_FALSE(track.Ended());
}

// The timeline: video (slot 0) at 90 kHz, audio (slot 1) at 8 kHz.
const uint32_t kVideo = 0x1111, kAudio = 0x2222;

struct TwoTracks {
    CRTPSync sync;
    CRTCPTrack video, audio;
    explicit TwoTracks(bool cameraTime, uint32_t slots = 3) {
        sync.Reset(slots, cameraTime);
        video.Setup(90000, &sync, 0);
        audio.Setup(8000, &sync, 1);
    }
    void Report(int slot, uint64_t ntp, uint32_t rtp, int64_t wallUs) {
        const Bytes sr = Sr(slot == 0 ? kVideo : kAudio, ntp, rtp);
        (slot == 0 ? video : audio).OnRtcp(sr.data(), uint32_t(sr.size()), 1, wallUs, kOwn);
    }
    // Local wall time of a frame of this slot at rtp, or -1 while it keeps its local anchor.
    int64_t Wall(int slot, uint32_t rtp) const {
        uint64_t ntp = 0;
        int64_t wall = 0;
        if (!(slot == 0 ? video : audio).NtpOf(slot == 0 ? kVideo : kAudio, rtp, ntp)) return -1;
        return sync.WallUsOf(slot, ntp, wall) ? wall : -1;
    }
};

const int64_t kWall = 1767225600LL * 1000000;  // local clock at the first SR: 2026-01-01 UTC
const int64_t kNtpUs = CRTPSync::NtpToUnixUs(kNtp2026);

TEST(RtcpTimeline, NtpTimesAsUnixTime) {
    EXPECT_EQ(kNtpUs, 1767225600LL * 1000000);
    EXPECT_EQ(CRTPSync::NtpToUnixUs(kNtp2026 | 0x40000000u), kNtpUs + 250000);
    EXPECT_EQ(CRTPSync::NtpToUnixUs(uint64_t(2208988800u) << 32), 0);
    EXPECT_FALSE(CRTPSync::IsPlausible(uint64_t(3155673599u) << 32));  // the last second of 1999
    EXPECT_TRUE(CRTPSync::IsPlausible(uint64_t(3155673600u) << 32));
}

// Audio sent 300 ms late: its packets and SRs arrive late, but its SR says where its timestamps
// lie, so a frame of each track sampled at the same instant gets the same time.
TEST(RtcpTimeline, BothTracksOnOneTimelineOnceEachHasAReport) {
    TwoTracks t(false);
    t.Report(0, kNtp2026, 90000, kWall + 40000);
    EXPECT_EQ(t.Wall(0, 90000), -1) << "audio has no report yet";
    t.Report(1, kNtp2026 + (uint64_t(2) << 32), 16000 + 8000, kWall + 2340000);
    // Video 90000 + 90000 ticks = 1 s after its SR; audio 16000 = 1 s after its SR's instant - 1 s.
    const int64_t video = t.Wall(0, 180000), audio = t.Wall(1, 16000);
    ASSERT_NE(video, -1);
    EXPECT_EQ(video, audio);
    // Placed by the first report's arrival: its NTP instant at kWall + 40 ms.
    EXPECT_EQ(video, kWall + 40000 + 1000000);
}

TEST(RtcpTimeline, OneTrackKeepsItsLocalTimesUnlessCameraTimeIsAsked) {
    TwoTracks alone(false, 1);
    alone.Report(0, kNtp2026, 0, kWall);
    EXPECT_EQ(alone.Wall(0, 9000), -1);

    TwoTracks camera(true, 3);
    EXPECT_EQ(camera.Wall(0, 0), -1) << "no report yet";
    camera.Report(0, kNtp2026, 0, kWall + 123456789);
    EXPECT_EQ(camera.Wall(0, 9000), kNtpUs + 100000) << "the camera's clock, whatever ours says";
    EXPECT_EQ(camera.Wall(1, 0), -1) << "audio waits for its own report";
}

TEST(RtcpTimeline, AbsurdReportsFallBackToTheLocalAnchor) {
    TwoTracks camera(true);
    camera.Report(0, uint64_t(3000000000u) << 32, 0, kWall);  // 1995: a camera without a clock
    EXPECT_EQ(camera.Wall(0, 0), -1);
    camera.Report(0, kNtp2026, 0, kWall);
    EXPECT_EQ(camera.Wall(0, 0), kNtpUs);
    // Two days later by the NTP clock, 5 s later by the RTP clock: a jump, not time passing.
    camera.Report(0, kNtp2026 + (uint64_t(2 * 86400) << 32), 450000, kWall);
    EXPECT_EQ(camera.Wall(0, 450000), -1);
    // The next report on the new clock is followed.
    camera.Report(0, kNtp2026 + (uint64_t(2 * 86400 + 5) << 32), 900000, kWall);
    EXPECT_EQ(camera.Wall(0, 900000), kNtpUs + (2 * 86400 + 5) * 1000000LL);

    // On the shared timeline, the camera's clock jumps for both tracks: each track's first
    // report of the new clock is a jump, and the next reports of both anchor it again.
    TwoTracks lip(false);
    lip.Report(0, kNtp2026, 0, kWall);
    lip.Report(1, kNtp2026, 0, kWall);
    EXPECT_EQ(lip.Wall(1, 8000), kWall + 1000000);
    lip.Report(0, kNtp2026 + (uint64_t(3 * 86400) << 32), 90000, kWall + 1000000);
    EXPECT_EQ(lip.Wall(1, 8000), -1);
    lip.Report(1, kNtp2026 + (uint64_t(3 * 86400) << 32), 8000, kWall + 1000000);
    EXPECT_EQ(lip.Wall(1, 8000), -1);
    lip.Report(0, kNtp2026 + (uint64_t(3 * 86400 + 1) << 32), 180000, kWall + 2000000);
    lip.Report(1, kNtp2026 + (uint64_t(3 * 86400 + 1) << 32), 16000, kWall + 2000000);
    EXPECT_EQ(lip.Wall(0, 180000), kWall + 2000000);
    EXPECT_EQ(lip.Wall(1, 16000), kWall + 2000000);
}

}  // namespace
