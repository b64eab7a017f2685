// RTCP end to end: live sessions on the module's worker against tests/support/rtcp_server.py, a
// server of our own that logs every RTCP packet and datagram its clients send, and FFmpeg as a
// second client of that server. What is checked comes from the server's log: where each receiver
// report arrived, whom it names, its loss, sequence, jitter and LSR/DLSR figures, when the first
// datagram came; and from the frames: the server marks each with its RTP timestamp (an SEI in
// every access unit, a text at the head of every audio packet), so a frame's time can be set
// against the instant the server's SRs give it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZrRtsp.h"
#include "rtsp/rtspclient.h"
#include "support/gst_server.h"
#include "support/json_lite.h"
#include "support/netns.h"
#include "support/rtcp_server.h"

namespace {

using zrtest::MonoNow;
using zrtest::RtcpLog;
using zrtest::RtcpPlay;
using zrtest::RtcpReport;
using zrtest::RtcpServer;
using zrtest::RtcpTrack;

// A frame's time as the host reads it: local date-time and milliseconds, in Unix seconds.
double StampOf(const CPacket& packet) {
    const ZrTimeRecord& r = packet.FrameGetTime();
    std::tm t{};
    t.tm_year = r.year - 1900;
    t.tm_mon = r.month - 1;
    t.tm_mday = r.day;
    t.tm_hour = r.hour;
    t.tm_min = r.minute;
    t.tm_sec = r.second;
    t.tm_isdst = -1;
    return double(std::mktime(&t)) + packet.FrameGetMillisecond() / 1000.0;
}

// The RTP timestamp the server wrote into a frame: "ZrRtcpFrameMark!v<8 hex>" in an SEI of a
// video frame, "a<8 hex>" at the head of an audio frame.
bool MarkOf(const CPacket& packet, uint32_t& ts) {
    const char* data = reinterpret_cast<const char*>(packet.FrameGetData());
    std::string bytes(data, packet.FrameGetLength());
    size_t at = 0;
    if (packet.FrameIsAudio()) {
        if (bytes.size() < 9 || bytes[0] != 'a') return false;
        at = 1;
    } else {
        static const std::string kMark = "ZrRtcpFrameMark!v";
        size_t found = bytes.find(kMark);
        if (found == std::string::npos || found + kMark.size() + 8 > bytes.size()) return false;
        at = found + kMark.size();
    }
    char hex[9] = {};
    std::memcpy(hex, bytes.data() + at, 8);
    char* end = nullptr;
    ts = uint32_t(std::strtoul(hex, &end, 16));
    return end == hex + 8;
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[p[i] >> 4];
        out += kDigits[p[i] & 15];
    }
    return out;
}

// What names a frame among the packets a server logged: the start of an audio frame (its one
// packet's payload), the end of a video frame (the end of its last packet's payload).
std::string KeyOf(const CPacket& packet) {
    const uint8_t* data = packet.FrameGetData();
    size_t n = packet.FrameGetLength();
    if (packet.FrameIsAudio()) return Hex(data, std::min<size_t>(n, 32));
    return n >= 16 ? Hex(data + n - 16, 16) : Hex(data, n);
}

// Records a stream's state and broken events and its frames, each with CLOCK_MONOTONIC.
class Recorder : public CZrObject {
public:
    struct Event {
        uint32_t code;
        int32_t error;
        double mono;
    };
    struct Frame {
        bool audio;
        bool marked;
        uint32_t ts;
        double stamp;     // the frame's time, Unix seconds
        double mono;      // when it was delivered
        std::string key;  // hex: an audio frame's first 32 bytes, a video frame's last 16
    };

    int32_t OnEvent(CZrObject*, uint32_t code, void* data, void*) {
        std::lock_guard<std::mutex> guard(lock);
        if (code == STREAM_EVENT_FRAME) {
            const CPacket* packet = static_cast<const CPacket*>(data);
            if (packet == nullptr) return 0;
            Frame f{packet->FrameIsAudio(), false, 0, StampOf(*packet), MonoNow(), ""};
            f.marked = MarkOf(*packet, f.ts);
            f.key = KeyOf(*packet);
            frames.push_back(f);
            return 0;
        }
        events.push_back(Event{code, data != nullptr ? static_cast<CZrMsg*>(data)->GetError() : 0,
                               MonoNow()});
        return 0;
    }
    std::vector<Frame> Frames() const {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }
    std::vector<Event> Events() const {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    std::string Describe() const {
        std::lock_guard<std::mutex> guard(lock);
        std::string out;
        for (const Event& e : events)
            out += std::to_string(e.code) + "/" + std::to_string(e.error) + " ";
        return out + "frames " + std::to_string(frames.size());
    }

private:
    mutable std::mutex lock;
    std::vector<Frame> frames;
    std::vector<Event> events;
};

// One stream of the module on its worker, released (TEARDOWN) at the end.
struct Live {
    Recorder recorder;
    CRTSPClient* client = nullptr;

    bool Start(const std::string& url) {
        client = new CRTSPClient();
        client->Attach(&recorder, static_cast<ZrSignalHandler>(&Recorder::OnEvent));
        client->SetUrl(url.c_str());
        return client->Start() == 0;
    }
    void Stop() {
        if (client != nullptr) client->Release();
        client = nullptr;
    }
    ~Live() { Stop(); }
};

// Waits (bounded) until pred holds; false on timeout.
template <typename Pred>
bool WaitFor(Pred pred, double seconds) {
    double end = MonoNow() + seconds;
    while (!pred()) {
        if (MonoNow() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void Sleep(double seconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(int64_t(seconds * 1000)));
}

uint32_t MiddleNtp(uint64_t ntp) {
    return uint32_t(ntp >> 16);
}

bool Ready() {
    return RtcpServer::Available();
}

#define ZR_NEED_SERVER() \
    if (!Ready()) GTEST_SKIP() << "needs /usr/bin/python3 and ffmpeg"

// ---- receiver reports on each transport --------------------------------------------------------

// Plays the server for about 11 s over the given scheme, then checks every report of both
// tracks: where it came from and went to, whom it names, its figures, and its timing.
void CheckReports(const std::string& scheme, const std::string& transport,
                  std::vector<std::string> serverArgs = {}) {
    // Over the tunnel the tracks are interleaved as over TCP; the reports come in the POST.
    const std::string setup = transport == "tunnel" ? "tcp" : transport;
    RtcpServer server(serverArgs);
    ASSERT_TRUE(server.Start());
    Live live;
    ASSERT_TRUE(live.Start(server.Url("/live", scheme)));
    ASSERT_TRUE(WaitFor([&] { return live.recorder.Frames().size() > 10; }, 10))
        << live.recorder.Describe();
    Sleep(11);
    double end = MonoNow();
    RtcpLog log = server.Read();
    live.Stop();

    const RtcpPlay* play = log.PlayOf(0);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->transport, setup);
    uint32_t reporter = 0;
    for (const char* media : {"video", "audio"}) {
        SCOPED_TRACE(media);
        const RtcpTrack* track = play->Track(media);
        ASSERT_NE(track, nullptr);
        std::vector<RtcpReport> reports = log.ReportsOf(0, media);
        // First right after PLAY, then every 1 to 5 s: at least three in 11 s.
        std::string times;
        for (const RtcpReport& r : reports)
            times += std::to_string(r.mono - play->mono) + " s (" + r.hex + ") ";
        ASSERT_GE(reports.size(), 3u) << "reports after PLAY: " << times << "; the end "
                                      << end - play->mono << " s";
        EXPECT_LE(reports.front().mono - play->mono, 1.0) << "first report after PLAY";
        EXPECT_LE(end - reports.back().mono, 5.5) << "the last report is too old";
        bool sawLsr = false;
        for (size_t i = 0; i < reports.size(); ++i) {
            const RtcpReport& r = reports[i];
            SCOPED_TRACE("report " + std::to_string(i) + ": " + r.hex);
            EXPECT_FALSE(r.malformed);
            ASSERT_FALSE(r.types.empty());
            EXPECT_EQ(r.types[0], "RR");
            ASSERT_TRUE(r.hasReport);
            EXPECT_NE(r.reporter, 0u);
            if (reporter == 0) reporter = r.reporter;
            EXPECT_EQ(r.reporter, reporter) << "one sender SSRC for the whole session";
            EXPECT_TRUE(r.hasCname);
            EXPECT_FALSE(r.cname.empty());
            EXPECT_EQ(r.cnameSsrc, reporter);
            if (transport == "udp") {
                EXPECT_EQ(r.transport, "udp");
                EXPECT_EQ(r.port, track->serverPorts[1]) << "to the server's RTCP port";
                EXPECT_EQ(r.peerPort, track->clientPorts[1]) << "from the track's RTCP port";
            } else if (setup == "tcp") {
                EXPECT_EQ(r.transport, transport);
                EXPECT_EQ(r.channel, track->channels[1]) << "on the track's odd channel";
            } else {
                EXPECT_EQ(r.transport, "multicast");
                EXPECT_EQ(r.port, track->serverPorts[1]) << "to the group's RTCP port";
            }
            if (i > 0) {
                double gap = r.mono - reports[i - 1].mono;
                EXPECT_GE(gap, 0.9) << "reports closer than 1 s";
                EXPECT_LE(gap, 5.5) << "reports further apart than 5 s";
            }
            // One block per source heard: none in a report sent before the first packet.
            if (r.blocks.empty() && r.mono < log.FirstMediaOf(0) + 0.2) continue;
            ASSERT_EQ(r.blocks.size(), 1u) << "one block per source heard";
            const zrtest::RtcpBlock& b = r.blocks[0];
            EXPECT_EQ(b.ssrc, track->ssrc) << "the block names the server's source";
            EXPECT_EQ(b.cumulativeLost, 0);
            EXPECT_EQ(b.fractionLost, 0);
            EXPECT_LT(b.jitter, uint32_t(track->rate / 10)) << "jitter on loopback";
            if (i > 0 && !reports[i - 1].blocks.empty()) {
                EXPECT_GT(b.highestSeq, reports[i - 1].blocks[0].highestSeq);
            }
            if (b.lsr == 0) {
                EXPECT_EQ(b.dlsr, 0u);
                continue;
            }
            sawLsr = true;
            // LSR names an SR the server sent on this track; DLSR the time since it came.
            const zrtest::RtcpSent* sr = nullptr;
            for (const zrtest::RtcpSent& s : log.srs)
                if (s.client == 0 && s.media == media && MiddleNtp(s.ntp) == b.lsr) sr = &s;
            ASSERT_NE(sr, nullptr) << "LSR " << b.lsr << " is no SR of this track";
            EXPECT_NEAR(r.mono - sr->mono, b.dlsr / 65536.0, 0.15);
        }
        EXPECT_TRUE(sawLsr) << "no report names the server's SRs";
    }
}

TEST(RtcpReports, OverUdpFromTheRtcpPortToTheServers) {
    ZR_NEED_SERVER();
    CheckReports("rtspu", "udp");
}

TEST(RtcpReports, OverTcpOnTheOddChannels) {
    ZR_NEED_SERVER();
    CheckReports("rtsp", "tcp");
}

TEST(RtcpReports, ThroughTheHttpTunnelOnTheOddChannels) {
    ZR_NEED_SERVER();
    CheckReports("rtsph", "tunnel");
}

TEST(RtcpReports, OverMulticastToTheGroup) {
    ZR_IN_PRIVATE_NETNS();
    ZR_NEED_SERVER();
    CheckReports("rtspm", "multicast", {"--multicast", "239.255.7.7"});
}

// ---- loss, and FFmpeg's figures beside ours -----------------------------------------------------

// The server leaves out 7 video packets across the sequence wrap (65533 to 3), and may send
// packets twice or a pair in swapped order. The module's reports count the loss as RFC 3550 A.3
// does (expected minus received), one sequence cycle, and each interval's fraction from the
// reports' own figures;
// FFmpeg, a second client of the same server with the same faults, reports the same cumulative
// loss.
struct LossCase {
    const char* name;
    std::vector<std::string> faults;
    int32_t lost;
};

void CheckLoss(const LossCase& c) {
    const uint32_t kFirstSeq = 65536 - 153;
    std::vector<std::string> args = c.faults;
    args.insert(args.end(), {"--video-seq", std::to_string(kFirstSeq)});
    RtcpServer server(args);
    ASSERT_TRUE(server.Start());
    Live live;
    ASSERT_TRUE(live.Start(server.Url("/live", "rtspu")));
    ASSERT_TRUE(WaitFor([&] { return server.Read().PlayOf(0) != nullptr; }, 10));
    pid_t ffmpeg = zrtest::SpawnProcess({"/usr/bin/ffmpeg", "-v", "error", "-rtsp_transport",
                                         "udp", "-i", server.Url("/live"), "-t", "9", "-f",
                                         "null", "-"},
                                        -1, -1);
    ASSERT_GT(ffmpeg, 0);
    int status = zrtest::WaitProcess(ffmpeg, 30000);
    if (status == -1) zrtest::StopProcess(ffmpeg);
    // Two of our reports with a block, however slowly FFmpeg ran beside us (a report every 4 to
    // 5 s, the first right after PLAY naming nobody yet).
    auto reportsWithBlocks = [&server] {
        size_t n = 0;
        for (const RtcpReport& r : server.Read().ReportsOf(0, "video"))
            if (!r.blocks.empty()) ++n;
        return n;
    };
    WaitFor([&] { return reportsWithBlocks() >= 2; }, 12);
    RtcpLog log = server.Read();
    live.Stop();

    ASSERT_EQ(log.plays.size(), 2u);
    int ffmpegClient = log.plays[1].client;
    std::vector<RtcpReport> ours;
    for (const RtcpReport& r : log.ReportsOf(0, "video"))
        if (!r.blocks.empty()) ours.push_back(r);
    ASSERT_GE(ours.size(), 2u);
    const zrtest::RtcpBlock& last = ours.back().blocks[0];
    EXPECT_EQ(last.cumulativeLost, c.lost);
    EXPECT_EQ(last.highestSeq >> 16, 1u) << "one sequence cycle";
    bool sawFraction = false;
    for (size_t i = 0; i < ours.size(); ++i) {
        // The interval since the last report, or for the first since the first packet.
        zrtest::RtcpBlock a;
        a.highestSeq = kFirstSeq - 1;
        if (i > 0) a = ours[i - 1].blocks[0];
        const zrtest::RtcpBlock& b = ours[i].blocks[0];
        uint32_t expected = b.highestSeq - a.highestSeq;
        int32_t lost = b.cumulativeLost - a.cumulativeLost;
        int fraction = expected == 0 || lost <= 0 ? 0 : int((uint32_t(lost) << 8) / expected);
        EXPECT_EQ(b.fractionLost, fraction) << "report " << i << ": " << ours[i].hex;
        sawFraction |= b.fractionLost > 0;
    }
    EXPECT_TRUE(sawFraction) << "no report shows the interval of the gap";
    std::vector<RtcpReport> audio = log.ReportsOf(0, "audio");
    ASSERT_FALSE(audio.empty());
    ASSERT_EQ(audio.back().blocks.size(), 1u);
    EXPECT_EQ(audio.back().blocks[0].cumulativeLost, 0);

    std::vector<RtcpReport> theirs;
    for (const RtcpReport& r : log.ReportsOf(ffmpegClient, "video"))
        if (!r.blocks.empty()) theirs.push_back(r);
    ASSERT_FALSE(theirs.empty()) << "FFmpeg sent no receiver report with a block";
    EXPECT_EQ(theirs.back().blocks[0].ssrc, log.plays[1].Track("video")->ssrc);
    EXPECT_EQ(theirs.back().blocks[0].cumulativeLost, last.cumulativeLost)
        << "FFmpeg: " << theirs.back().hex << " ours: " << ours.back().hex;
}

TEST(RtcpLoss, CountedAcrossTheWrapAsFfmpegCountsIt) {
    ZR_NEED_SERVER();
    const LossCase cases[] = {
        {"7 packets left out", {"--gap", "150:7"}, 7},
        // Reordering changes nothing: the late packet is received, not lost.
        {"7 left out, a pair swapped", {"--gap", "150:7", "--swap", "400"}, 7},
        // RFC 3550 A.3 counts every packet received, duplicates too (the loss may go negative).
        {"7 left out, 3 twice", {"--gap", "150:7", "--duplicate", "300:3"}, 4},
    };
    for (const LossCase& c : cases) {
        SCOPED_TRACE(c.name);
        CheckLoss(c);
    }
}

// ---- the first datagram out ---------------------------------------------------------------------

// The server plays a stateful firewall: nothing goes to a client's port before the client sent
// something from it. Media flows only because the module's first datagrams open the way: an
// empty RTP packet (12-byte header, the track's payload type) from each RTP port to the server's
// RTP port, and the first report from the RTCP port, before the first frame.
TEST(RtcpFirstDatagram, OpensTheWayBeforeTheFirstFrame) {
    ZR_NEED_SERVER();
    RtcpServer server({"--firewall"});
    ASSERT_TRUE(server.Start());
    Live live;
    ASSERT_TRUE(live.Start(server.Url("/live", "rtspu")));
    ASSERT_TRUE(WaitFor([&] { return live.recorder.Frames().size() >= 5; }, 10))
        << "no media came in: " << live.recorder.Describe();
    double firstFrame = live.recorder.Frames().front().mono;
    RtcpLog log = server.Read();
    const RtcpPlay* play = log.PlayOf(0);
    ASSERT_NE(play, nullptr);
    for (const char* media : {"video", "audio"}) {
        SCOPED_TRACE(media);
        const RtcpTrack* track = play->Track(media);
        std::vector<zrtest::RtpIn> in = log.RtpOf(0, media);
        ASSERT_FALSE(in.empty()) << "no RTP datagram from the client";
        EXPECT_EQ(in[0].length, 12);
        EXPECT_EQ(in[0].payloadType, std::string(media) == "video" ? 96 : 8);
        EXPECT_EQ(in[0].peerPort, track->clientPorts[0]);
        EXPECT_EQ(in[0].port, track->serverPorts[0]);
        EXPECT_LT(in[0].mono, firstFrame);
        std::vector<RtcpReport> reports = log.ReportsOf(0, media);
        ASSERT_FALSE(reports.empty());
        EXPECT_LT(reports[0].mono, firstFrame + 0.5) << "the first report comes with it";
    }
}

// ---- BYE ---------------------------------------------------------------------------------------

// A BYE for every source ends the session as a stream end: the state event (-28), then the
// broken event, both within 2 s of the BYE, not at the data timer; then the usual reconnect.
void CheckBye(const std::string& scheme, bool waitForReconnect) {
    RtcpServer server({"--bye-after", "3"});
    ASSERT_TRUE(server.Start());
    Live live;
    ASSERT_TRUE(live.Start(server.Url("/live", scheme)));
    ASSERT_TRUE(WaitFor([&] { return !server.Read().byes.empty(); }, 10));
    ASSERT_TRUE(WaitFor(
        [&] {
            for (const Recorder::Event& e : live.recorder.Events())
                if (e.code == STREAM_EVENT_BROKEN) return true;
            return false;
        },
        8))
        << live.recorder.Describe();
    double bye = server.Read().byes.front().second;
    std::vector<Recorder::Event> events = live.recorder.Events();
    int state = -1, broken = -1;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].code == STREAM_EVENT_STATE && events[i].error == -28 && state < 0)
            state = int(i);
        if (events[i].code == STREAM_EVENT_BROKEN && broken < 0) broken = int(i);
    }
    ASSERT_GE(state, 0) << live.recorder.Describe();
    ASSERT_GT(broken, state) << live.recorder.Describe();
    EXPECT_LT(events[size_t(state)].mono - bye, 2.0);
    EXPECT_LT(events[size_t(broken)].mono - bye, 2.0);
    if (waitForReconnect) {
        EXPECT_TRUE(WaitFor([&] { return server.Read().plays.size() >= 2; }, 14))
            << "no reconnect after the stream end";
    }
}

TEST(RtcpBye, EndsAUdpSessionWithinTwoSecondsThenReconnects) {
    ZR_NEED_SERVER();
    CheckBye("rtspu", true);
}

TEST(RtcpBye, EndsAnInterleavedSessionWithinTwoSeconds) {
    ZR_NEED_SERVER();
    CheckBye("rtsp", false);
}

// A BYE of the video's source alone ends nothing: the audio's source is still there.
TEST(RtcpBye, OfOneSourceLeavesTheSessionPlaying) {
    ZR_NEED_SERVER();
    RtcpServer server({"--bye-after", "2", "--bye-only", "video"});
    ASSERT_TRUE(server.Start());
    Live live;
    ASSERT_TRUE(live.Start(server.Url("/live", "rtspu")));
    ASSERT_TRUE(WaitFor([&] { return !server.Read().byes.empty(); }, 10));
    double bye = server.Read().byes.front().second;
    Sleep(3.5);
    for (const Recorder::Event& e : live.recorder.Events()) {
        EXPECT_NE(e.code, uint32_t(STREAM_EVENT_BROKEN)) << live.recorder.Describe();
        if (e.code == STREAM_EVENT_STATE) {
            EXPECT_EQ(e.error, 0) << live.recorder.Describe();
        }
    }
    int audioAfter = 0;
    for (const Recorder::Frame& f : live.recorder.Frames())
        audioAfter += f.audio && f.mono > bye + 0.5;
    EXPECT_GT(audioAfter, 100) << "audio frames after the video's BYE";
}

// ---- lip sync and the camera's clock -----------------------------------------------------------

// Frames of one stream, each with the instant the server gave its timestamp.
struct Timed {
    bool audio;
    double stamp, local, camera, mono;
};

std::vector<Timed> TimedFrames(const Recorder& recorder, const RtcpPlay& play) {
    std::vector<Timed> out;
    const RtcpTrack* video = play.Track("video");
    const RtcpTrack* audio = play.Track("audio");
    for (const Recorder::Frame& f : recorder.Frames()) {
        if (!f.marked) continue;
        const RtcpTrack* t = f.audio ? audio : video;
        out.push_back(Timed{f.audio, f.stamp, t->LocalTime(f.ts), t->CameraTime(f.ts), f.mono});
    }
    return out;
}

// Audio sent 300 ms late, its timestamps and the SRs true to where it belongs: once both tracks
// had an SR, an audio frame and the video frame nearest its instant carry times within 20 ms of
// the distance of their instants.
void CheckLipSync(const std::string& scheme) {
    RtcpServer server({"--audio-late", "300"});
    ASSERT_TRUE(server.Start());
    Live live;
    ASSERT_TRUE(live.Start(server.Url("/live", scheme)));
    ASSERT_TRUE(WaitFor([&] { return live.recorder.Frames().size() > 10; }, 10))
        << live.recorder.Describe();
    Sleep(5);
    RtcpLog log = server.Read();
    live.Stop();
    const RtcpPlay* play = log.PlayOf(0);
    ASSERT_NE(play, nullptr);
    std::vector<Timed> frames = TimedFrames(live.recorder, *play);
    std::vector<Timed> video, audio;
    for (const Timed& f : frames)
        if (f.mono > play->mono + 2.0) (f.audio ? audio : video).push_back(f);
    ASSERT_GE(video.size(), 25u);
    ASSERT_GE(audio.size(), 50u);
    double worst = 0;
    for (const Timed& a : audio) {
        const Timed* near = &video[0];
        for (const Timed& v : video)
            if (std::fabs(v.local - a.local) < std::fabs(near->local - a.local)) near = &v;
        double error = (near->stamp - a.stamp) - (near->local - a.local);
        if (std::fabs(error) > std::fabs(worst)) worst = error;
    }
    EXPECT_LE(std::fabs(worst), 0.020) << "audio against video, worst error " << worst * 1000
                                       << " ms (audio sent 300 ms late)";
}

TEST(RtcpLipSync, LateAudioOverUdpFollowsTheSenderReports) {
    ZR_NEED_SERVER();
    CheckLipSync("rtspu");
}

TEST(RtcpLipSync, LateAudioInterleavedFollowsTheSenderReports) {
    ZR_NEED_SERVER();
    CheckLipSync("rtsp");
}

// #time=camera: frames carry the camera's NTP time (as the SRs map it) converted to local time;
// before the first SR, and for an SR that is absurd, the local anchor.
struct CameraCase {
    const char* name;
    double offset;      // the camera's clock minus the local clock, s
    double jumpAt;      // a jump of the camera's clock this long after PLAY (0: none)
    double jump;        // by this much
    bool cameraAfter;   // frames after the first SR carry the camera's time
};

TEST(RtcpCameraTime, FramesCarryTheSendersClock) {
    ZR_NEED_SERVER();
    const double kFirstSr = 1.5;
    const double year1999 = 915148800.0 - double(std::time(nullptr));
    const CameraCase cases[] = {
        {"camera clock 1 h 250 ms behind", -3600.25, 0, 0, true},
        {"camera clock in 1999", year1999, 0, 0, false},
        {"camera clock jumps by two days", -3600.25, 3.2, 2 * 86400.0, true},
    };
    for (const CameraCase& c : cases) {
        SCOPED_TRACE(c.name);
        char offset[32], jump[64];
        std::snprintf(offset, sizeof offset, "%.3f", c.offset);
        std::snprintf(jump, sizeof jump, "%.3f:%.3f", c.jumpAt, c.jump);
        RtcpServer server({"--ntp-offset", offset, "--first-sr", "1.5", "--ntp-jump", jump});
        ASSERT_TRUE(server.Start());
        Live live;
        ASSERT_TRUE(live.Start(server.Url("/live", "rtspu") + "#time=camera"));
        ASSERT_TRUE(WaitFor([&] { return live.recorder.Frames().size() > 10; }, 10))
            << live.recorder.Describe();
        Sleep(c.jumpAt > 0 ? 5.5 : 4.0);
        RtcpLog log = server.Read();
        live.Stop();
        const RtcpPlay* play = log.PlayOf(0);
        ASSERT_NE(play, nullptr);
        double firstSr = 0, jumpSr = 0;
        for (const zrtest::RtcpSent& s : log.srs) {
            if (s.client != 0) continue;
            if (firstSr == 0) firstSr = s.mono;
            if (c.jumpAt > 0 && jumpSr == 0 && s.mono >= play->mono + c.jumpAt) jumpSr = s.mono;
        }
        ASSERT_GT(firstSr, play->mono + kFirstSr - 0.1);
        int before = 0, camera = 0, local = 0;
        double worstCamera = 0;
        for (const Timed& f : TimedFrames(live.recorder, *play)) {
            SCOPED_TRACE(std::string(f.audio ? "audio" : "video") + " frame delivered " +
                         std::to_string(f.mono - play->mono) + " s after PLAY");
            if (f.mono < firstSr) {
                // Before the first SR: the local anchor.
                EXPECT_NEAR(f.stamp, f.local, 1.0);
                ++before;
            } else if (f.mono > firstSr + 0.3 && (jumpSr == 0 || f.mono < jumpSr)) {
                if (c.cameraAfter) {
                    worstCamera = std::max(worstCamera, std::fabs(f.stamp - f.camera));
                    ++camera;
                } else {
                    EXPECT_NEAR(f.stamp, f.local, 1.0);
                    ++local;
                }
            } else if (jumpSr != 0 && f.mono > jumpSr + 0.3 && f.mono < jumpSr + 0.9) {
                // The SR after the jump is absurd: the local anchor again, never the jumped time.
                EXPECT_NEAR(f.stamp, f.local, 1.0);
                ++local;
            }
        }
        EXPECT_GT(before, 5) << "frames before the first SR";
        if (c.cameraAfter) {
            EXPECT_GT(camera, 20);
            EXPECT_LE(worstCamera, 0.005) << "worst distance from the camera's time";
        }
        if (!c.cameraAfter || c.jumpAt > 0) {
            EXPECT_GT(local, 5);
        }
    }
}

// ---- GStreamer's RTSP server -------------------------------------------------------------------

// Live video and audio (white noise: no two audio frames alike).
const char kMount[] =
    "/av=videotestsrc is-live=true pattern=ball ! "
    "video/x-raw,width=320,height=240,framerate=25/1 ! videoconvert ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
    "video/x-h264,profile=baseline ! rtph264pay name=pay0 pt=96 config-interval=1 "
    "audiotestsrc is-live=true wave=white-noise samplesperbuffer=160 ! "
    "audio/x-raw,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay1 pt=8";

uint64_t U64(const zrtest::Json& j, const std::string& key) {
    const zrtest::Json* v = j.Get(key);
    return v != nullptr && v->type == zrtest::Json::kNumber
               ? std::strtoull(v->text.c_str(), nullptr, 10)
               : 0;
}

bool Bool(const zrtest::Json& j, const std::string& key) {
    const zrtest::Json* v = j.Get(key);
    return v != nullptr && v->type == zrtest::Json::kBool && v->boolean;
}

// What tests/gst/rtcp_watch.py logged.
struct GstLog {
    struct Packet {
        uint32_t ts;
        double mono;
        bool marker;
        std::string head, tail;
    };
    struct Sr {
        uint32_t ssrc;
        uint64_t ntp;
        uint32_t rtp;
        double mono;
    };
    std::vector<Packet> packets[2];
    std::vector<Sr> srs[2];
    zrtest::Json lastStats[2];

    explicit GstLog(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            zrtest::Json j;
            if (!zrtest::Json::Parse(line, j)) continue;
            int stream = int(j.Num("stream", -1));
            if (stream < 0 || stream > 1) continue;
            std::string event = j.Str("event");
            if (event == "rtp")
                packets[stream].push_back(Packet{uint32_t(U64(j, "ts")), j.Num("mono", 0),
                                                 Bool(j, "marker"), j.Str("head"), j.Str("tail")});
            else if (event == "sr")
                srs[stream].push_back(Sr{uint32_t(U64(j, "ssrc")), U64(j, "ntp"),
                                         uint32_t(U64(j, "rtp")), j.Num("mono", 0)});
            else if (event == "stats")
                lastStats[stream] = j;
        }
    }
    // The RTP timestamp of the frame with this key: an audio packet by its head, the last packet
    // of a video frame by its tail.
    // Frames can repeat (a still picture, a sound): the last packet with the key sent before
    // the frame was delivered.
    bool TimestampOf(int stream, const std::string& key, double deliveredMono,
                     uint32_t& ts) const {
        bool found = false;
        for (const Packet& p : packets[stream])
            if (p.mono <= deliveredMono && (stream == 1 ? p.head : p.tail) == key &&
                (stream == 1 || p.marker)) {
                ts = p.ts;
                found = true;
            }
        return found;
    }
    // The sender's NTP time of ts (Unix seconds), by the stream's last SR.
    double NtpOf(int stream, uint32_t ts, int rate) const {
        const Sr& sr = srs[stream].back();
        return double(sr.ntp >> 32) - 2208988800.0 + double(uint32_t(sr.ntp)) / 4294967296.0 +
               double(int32_t(ts - sr.rtp)) / rate;
    }
};

// GStreamer's rtpbin counts our receiver reports in its own statistics: for each stream, one
// source (ours, the same SSRC on both) whose last report block names the server's sending
// source, with no loss, LSR/DLSR that give a round trip under 100 ms and a CNAME. And its SRs
// place the frames: the audio's sink sends 300 ms late (rtpbin made the SRs before it), yet once
// both tracks had an SR, an audio frame and the video frame nearest it carry times within 20 ms
// of the distance of their NTP instants.
TEST(RtcpGstreamer, CountsOurReportsAndItsReportsAlignAudioWithVideo) {
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
    char dir[] = "/tmp/zrgstrtcp.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/gst.jsonl";
    zrtest::GstServer server({"--rtcp-log", path, "--rtcp-audio-late", "300", "--mount", kMount});
    ASSERT_TRUE(server.Start());
    Live live;
    ASSERT_TRUE(live.Start(server.Url("/av", "rtspu")));
    ASSERT_TRUE(WaitFor([&] { return live.recorder.Frames().size() > 10; }, 15))
        << live.recorder.Describe();
    Sleep(7);
    GstLog log(path);
    live.Stop();
    server.Stop();
    std::remove(path.c_str());
    rmdir(dir);

    uint64_t ours = 0;
    for (int stream = 0; stream < 2; ++stream) {
        SCOPED_TRACE("stream " + std::to_string(stream));
        const zrtest::Json* sources = log.lastStats[stream].Get("sources");
        ASSERT_NE(sources, nullptr) << "no statistics";
        uint64_t sender = 0;
        for (const zrtest::Json& s : sources->items)
            if (Bool(s, "internal") && Bool(s, "is-sender")) sender = U64(s, "ssrc");
        ASSERT_NE(sender, 0u);
        const zrtest::Json* reporter = nullptr;
        for (const zrtest::Json& s : sources->items)
            if (!Bool(s, "internal") && Bool(s, "have-rb")) reporter = &s;
        ASSERT_NE(reporter, nullptr) << "no source with a report block";
        if (ours == 0) ours = U64(*reporter, "ssrc");
        EXPECT_EQ(U64(*reporter, "ssrc"), ours) << "one sender SSRC for the session";
        EXPECT_NE(ours, 0u);
        EXPECT_EQ(U64(*reporter, "rb-ssrc"), sender);
        EXPECT_EQ(reporter->Num("rb-packetslost"), 0);
        EXPECT_EQ(reporter->Num("rb-fractionlost"), 0);
        EXPECT_NE(U64(*reporter, "rb-lsr"), 0u) << "our reports name its SRs";
        // rtpbin's round trip from LSR and DLSR, in 1/65536 s.
        EXPECT_LT(reporter->Num("rb-round-trip"), 65536 / 10);
        EXPECT_FALSE(reporter->Str("cname").empty());
        ASSERT_FALSE(log.srs[stream].empty());
    }

    double synced = std::max(log.srs[0].front().mono, log.srs[1].front().mono) + 1.0;
    std::vector<std::pair<double, double>> video, audio;  // (stamp, NTP instant)
    std::vector<double> arrival[2];                        // delivery minus NTP instant
    for (const Recorder::Frame& f : live.recorder.Frames()) {
        uint32_t ts = 0;
        int stream = f.audio ? 1 : 0;
        if (f.mono < synced || !log.TimestampOf(stream, f.key, f.mono, ts)) continue;
        const double ntp = log.NtpOf(stream, ts, f.audio ? 8000 : 90000);
        (f.audio ? audio : video).emplace_back(f.stamp, ntp);
        arrival[stream].push_back(f.mono - ntp);
    }
    ASSERT_GE(video.size(), 25u);
    ASSERT_GE(audio.size(), 50u);
    for (std::vector<double>& a : arrival)
        std::sort(a.begin(), a.end());
    EXPECT_GT(arrival[1][arrival[1].size() / 2] - arrival[0][arrival[0].size() / 2], 0.25)
        << "the audio did not come late";
    double worst = 0;
    for (const auto& a : audio) {
        const auto* near = &video[0];
        for (const auto& v : video)
            if (std::fabs(v.second - a.second) < std::fabs(near->second - a.second)) near = &v;
        double error = (near->first - a.first) - (near->second - a.second);
        if (std::fabs(error) > std::fabs(worst)) worst = error;
    }
    EXPECT_LE(std::fabs(worst), 0.020) << "worst error " << worst * 1000 << " ms";
}

}  // namespace
