// RtcpServer: runs tests/support/rtcp_server.py (an RTSP server of our own that logs every RTCP
// packet and every datagram its clients send) as a child process on a free loopback port, and
// reads its log back.
//
//     zrtest::RtcpServer server({"--gap", "150:7"});
//     ASSERT_TRUE(server.Start()) << "server did not report READY";
//     ... play server.Url("/live", "rtspu") ...
//     zrtest::RtcpLog log = server.Read();
//     for (const zrtest::RtcpReport& r : log.ReportsOf(0, "video")) ...
//
// The script's header describes the log's records and the server's options. Its RTP timestamps
// name instants: RtcpTrack::LocalTime and CameraTime give, in Unix seconds, where a timestamp of
// the track lies on the local clock and on the camera's (what its SRs carry).
#ifndef TESTS_SUPPORT_RTCP_SERVER_H
#define TESTS_SUPPORT_RTCP_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zrtest {

struct RtcpBlock {
    uint32_t ssrc = 0;  // the source reported on
    int fractionLost = 0;
    int32_t cumulativeLost = 0;
    uint32_t highestSeq = 0;
    uint32_t jitter = 0;
    uint32_t lsr = 0;
    uint32_t dlsr = 0;
};

// One RTCP datagram (or interleaved frame) a client sent.
struct RtcpReport {
    int client = -1;
    std::string transport;  // udp, tcp, multicast
    std::string media;      // video, audio ("" when the server could not tell)
    int port = -1;          // the server's port it arrived on (UDP, multicast)
    int channel = -1;       // its interleaved channel (TCP)
    int peerPort = -1;      // the client's source port (UDP, multicast)
    double mono = 0;        // CLOCK_MONOTONIC seconds at arrival
    double wall = 0;        // Unix seconds at arrival
    bool malformed = false;
    std::string hex;
    std::vector<std::string> types;  // "RR", "SDES"... in order
    bool hasReport = false;          // an RR or SR is in it
    uint32_t reporter = 0;           // the RR's sender SSRC
    std::vector<RtcpBlock> blocks;
    bool hasCname = false;
    uint32_t cnameSsrc = 0;
    std::string cname;
};

// A non-RTCP datagram or even-channel frame a client sent.
struct RtpIn {
    int client = -1;
    std::string transport, media;
    int port = -1, channel = -1, peerPort = -1;
    double mono = 0;
    int length = 0, payloadType = -1;
};

struct RtcpTrack {
    std::string media;
    uint32_t ssrc = 0, rtpBase = 0;
    int rate = 0;
    double localBase = 0, cameraBase = 0;  // Unix seconds of rtpBase
    int clientPorts[2] = {-1, -1}, serverPorts[2] = {-1, -1}, channels[2] = {-1, -1};

    double LocalTime(uint32_t ts) const { return localBase + double(int32_t(ts - rtpBase)) / rate; }
    double CameraTime(uint32_t ts) const {
        return cameraBase + double(int32_t(ts - rtpBase)) / rate;
    }
};

struct RtcpPlay {
    int client = -1;
    std::string transport;
    double mono = 0;
    std::vector<RtcpTrack> tracks;
    const RtcpTrack* Track(const std::string& media) const;
};

struct RtcpSent {  // an SR the server sent
    int client = -1;
    std::string media;
    double mono = 0;
    uint64_t ntp = 0;
    uint32_t rtp = 0;
};

struct RtcpLog {
    std::vector<RtcpPlay> plays;
    std::vector<RtcpReport> reports;
    std::vector<RtpIn> rtp;
    std::vector<RtcpSent> srs;
    std::vector<std::pair<int, double>> firstMedia;  // client, mono of its first media packet
    std::vector<std::pair<int, double>> byes;        // client, mono
    std::vector<std::string> badLines;

    const RtcpPlay* PlayOf(int client) const;
    // The reports of one client's track, in arrival order.
    std::vector<RtcpReport> ReportsOf(int client, const std::string& media) const;
    std::vector<RtpIn> RtpOf(int client, const std::string& media) const;
    double FirstMediaOf(int client) const;  // 0 when none
};

class RtcpServer {
public:
    explicit RtcpServer(std::vector<std::string> args = {});
    ~RtcpServer();
    RtcpServer(const RtcpServer&) = delete;
    RtcpServer& operator=(const RtcpServer&) = delete;

    // True when /usr/bin/python3 and ffmpeg (which encodes the clip) are there.
    static bool Available();
    static std::string ScriptPath();

    // Spawns the script and waits for its "READY port=<n>" line (the clip is encoded first).
    bool Start(int timeoutMs = 60000);
    void Stop();

    uint16_t port() const { return listenPort; }
    std::string Url(const std::string& path, const std::string& scheme = "rtsp") const;
    std::string LogPath() const { return logPath; }
    RtcpLog Read() const;

private:
    std::vector<std::string> args;
    std::string dir, logPath;
    pid_t pid = -1;
    int stdoutFd = -1;
    uint16_t listenPort = 0;
};

// CLOCK_MONOTONIC in seconds, the clock of the server's "mono" fields.
double MonoNow();

}  // namespace zrtest

#endif
