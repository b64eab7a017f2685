/*
 * Runs a Python server script as a child process and turns the log it writes, one JSON object per
 * line, into typed records that tests can query. Start creates a temporary directory for the log,
 * spawns the script and waits for its ready line, which supplies the port that Url puts into
 * addresses. Read parses the log afresh on each call and sorts events by kind into an RtcpLog,
 * whose lookups then filter by client and media. The log outlives Stop, so it can still be read
 * after the child has ended; the destructor deletes it.
 */
#include "support/rtcp_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/gst_server.h"
#include "support/json_lite.h"

#ifndef ZR_SOURCE_DIR
// Without a build-supplied path, the script is looked up relative to the current directory, so the
// binary must then run from the source root.
#define ZR_SOURCE_DIR "."
#endif

namespace zrtest {

namespace {

const char kPython[] = "/usr/bin/python3";

// Parses the number's text and not its double, because a double holds integers exactly only up to
// 2^53 and a 64-bit NTP timestamp would lose its low bits. A missing or non-numeric value gives 0.
uint64_t U64(const Json& j, const std::string& key) {
    const Json* v = j.Get(key);
    return v != nullptr && v->type == Json::kNumber ? std::strtoull(v->text.c_str(), nullptr, 10)
                                                    : 0;
}

int Int(const Json& j, const std::string& key, int fallback = -1) {
    const Json* v = j.Get(key);
    return v != nullptr && v->type == Json::kNumber ? int(v->number) : fallback;
}

// Leaves out untouched unless the value is an array of exactly two items, so the caller's initial
// values stand for "absent".
void Pair(const Json& j, const std::string& key, int out[2]) {
    const Json* v = j.Get(key);
    if (v == nullptr || v->type != Json::kArray || v->items.size() != 2) return;
    out[0] = int(v->items[0].number);
    out[1] = int(v->items[1].number);
}

int PeerPort(const Json& j) {
    const Json* v = j.Get("peer");
    return v != nullptr && v->type == Json::kArray && v->items.size() == 2 ? int(v->items[1].number)
                                                                            : -1;
}

// Flattens one compound RTCP packet. Every packet type is listed in order, but details come from
// the first RR or SR and the first CNAME: SR, SDES, RR gives three types and the SR's blocks
// alone.
RtcpReport ReportOf(const Json& j) {
    RtcpReport r;
    r.client = Int(j, "client");
    r.transport = j.Str("transport");
    r.media = j.Str("media");
    r.port = Int(j, "port");
    r.channel = Int(j, "channel");
    r.peerPort = PeerPort(j);
    r.mono = j.Num("mono", 0);
    r.wall = j.Num("wall", 0);
    const Json* m = j.Get("malformed");
    r.malformed = m != nullptr && m->boolean;
    r.hex = j.Str("hex");
    const Json* packets = j.Get("packets");
    if (packets == nullptr) return r;
    for (const Json& p : packets->items) {
        std::string type = p.Str("type");
        r.types.push_back(type);
        if ((type == "RR" || type == "SR") && !r.hasReport) {
            r.hasReport = true;
            r.reporter = uint32_t(U64(p, "ssrc"));
            if (const Json* blocks = p.Get("blocks"))
                for (const Json& b : blocks->items) {
                    RtcpBlock block;
                    block.ssrc = uint32_t(U64(b, "ssrc"));
                    // The two loss fields read as -1 when their key is absent, while the unsigned
                    // fields around them read as 0.
                    block.fractionLost = Int(b, "fraction_lost");
                    block.cumulativeLost = Int(b, "cumulative_lost");
                    block.highestSeq = uint32_t(U64(b, "highest_seq"));
                    block.jitter = uint32_t(U64(b, "jitter"));
                    block.lsr = uint32_t(U64(b, "lsr"));
                    block.dlsr = uint32_t(U64(b, "dlsr"));
                    r.blocks.push_back(block);
                }
        }
        if (type == "SDES" && !r.hasCname)
            if (const Json* chunks = p.Get("chunks"))
                for (const Json& c : chunks->items)
                    if (c.Has("cname")) {
                        r.hasCname = true;
                        r.cnameSsrc = uint32_t(U64(c, "ssrc"));
                        r.cname = c.Str("cname");
                        // Leaves only the chunk loop; hasCname is what keeps a later SDES packet
                        // from replacing this name.
                        break;
                    }
    }
    return r;
}

}  // namespace

// Seconds from an arbitrary origin, unaffected by changes to the wall clock, so only differences
// between readings have meaning.
double MonoNow() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The pointer refers into tracks, so it is valid only while this RtcpPlay lives and its tracks are
// not changed.
const RtcpTrack* RtcpPlay::Track(const std::string& media) const {
    for (const RtcpTrack& t : tracks)
        if (t.media == media) return &t;
    return nullptr;
}

// Gives the earliest logged play when a client has several; the pointer refers into this log's
// plays.
const RtcpPlay* RtcpLog::PlayOf(int client) const {
    for (const RtcpPlay& p : plays)
        if (p.client == client) return &p;
    return nullptr;
}

std::vector<RtcpReport> RtcpLog::ReportsOf(int client, const std::string& media) const {
    std::vector<RtcpReport> out;
    for (const RtcpReport& r : reports)
        if (r.client == client && r.media == media) out.push_back(r);
    return out;
}

std::vector<RtpIn> RtcpLog::RtpOf(int client, const std::string& media) const {
    std::vector<RtpIn> out;
    for (const RtpIn& r : rtp)
        if (r.client == client && r.media == media) out.push_back(r);
    return out;
}

// Takes the smallest time and not the first entry: 5.2 followed by 4.8 gives 4.8. 0 doubles as
// "none yet" in the loop and as the result for a client without media.
double RtcpLog::FirstMediaOf(int client) const {
    double first = 0;
    for (const auto& m : firstMedia)
        if (m.first == client && (first == 0 || m.second < first)) first = m.second;
    return first;
}

RtcpServer::RtcpServer(std::vector<std::string> a) : args(std::move(a)) {}

RtcpServer::~RtcpServer() {
    // The child has to end before its log goes, and the log before the directory, since rmdir
    // removes only an empty one.
    Stop();
    if (!dir.empty()) {
        std::remove(logPath.c_str());
        rmdir(dir.c_str());
    }
}

std::string RtcpServer::ScriptPath() {
    return std::string(ZR_SOURCE_DIR) + "/tests/support/rtcp_server.py";
}

bool RtcpServer::Available() {
    // Probed once per process and remembered; ffmpeg is not tried when the Python interpreter is
    // missing.
    static const bool available = access(kPython, X_OK) == 0 &&
                                  std::system("ffmpeg -hide_banner -version >/dev/null 2>&1") == 0;
    return available;
}

// Can be called again to restart: the running child is stopped first, and the directory and log
// path are kept. On failure no child is left running.
bool RtcpServer::Start(int timeoutMs) {
    Stop();
    if (dir.empty()) {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zrrtcp.XXXXXX";
        if (mkdtemp(pattern) == nullptr) return false;
        dir = pattern;
        logPath = dir + "/server.jsonl";
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {kPython, ScriptPath(), "--port", "0", "--log", logPath};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = SpawnProcess(argv, fds[1], 2);
    // While the parent held this write end, a child that died early would never show as end of
    // file on fds[0].
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    stdoutFd = fds[0];
    std::string line;
    listenPort = ReadReadyPort(stdoutFd, timeoutMs, line);
    if (listenPort == 0) {
        std::fprintf(stderr, "RtcpServer: no READY line (got \"%s\")\n", line.c_str());
        Stop();
        return false;
    }
    return true;
}

// Resets each field to its idle value, so repeated calls do nothing more; Start and the destructor
// rely on that.
void RtcpServer::Stop() {
    if (pid > 0) StopProcess(pid);
    pid = -1;
    if (stdoutFd >= 0) close(stdoutFd);
    stdoutFd = -1;
    listenPort = 0;
}

std::string RtcpServer::Url(const std::string& path, const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(listenPort) + path;
}

// Works while the server is still running and returns what has been logged so far. A log that
// cannot be opened gives an empty result, and events of other kinds are skipped.
RtcpLog RtcpServer::Read() const {
    RtcpLog log;
    std::ifstream in(logPath);
    std::string line;
    while (std::getline(in, line)) {
        Json j;
        if (!Json::Parse(line, j)) {
            log.badLines.push_back(line);  // a line the server is still writing
            continue;
        }
        std::string event = j.Str("event");
        if (event == "rtcp") {
            log.reports.push_back(ReportOf(j));
        } else if (event == "rtp") {
            RtpIn r;
            r.client = Int(j, "client");
            r.transport = j.Str("transport");
            r.media = j.Str("media");
            r.port = Int(j, "port");
            r.channel = Int(j, "channel");
            r.peerPort = PeerPort(j);
            r.mono = j.Num("mono", 0);
            r.length = Int(j, "length");
            r.payloadType = Int(j, "pt");
            log.rtp.push_back(r);
        } else if (event == "play") {
            RtcpPlay p;
            p.client = Int(j, "client");
            p.transport = j.Str("transport");
            p.mono = j.Num("mono", 0);
            if (const Json* tracks = j.Get("tracks"))
                for (const Json& t : tracks->items) {
                    RtcpTrack track;
                    track.media = t.Str("media");
                    track.ssrc = uint32_t(U64(t, "ssrc"));
                    track.rtpBase = uint32_t(U64(t, "rtp_base"));
                    // An absent rate becomes 1 and not the usual -1, which leaves a divisor that
                    // keeps sign and scale.
                    track.rate = Int(t, "rate", 1);
                    track.localBase = t.Num("local_base", 0);
                    track.cameraBase = t.Num("camera_base", 0);
                    Pair(t, "client_ports", track.clientPorts);
                    Pair(t, "server_ports", track.serverPorts);
                    Pair(t, "channels", track.channels);
                    p.tracks.push_back(track);
                }
            log.plays.push_back(p);
        } else if (event == "sr") {
            RtcpSent s;
            s.client = Int(j, "client");
            s.media = j.Str("media");
            s.mono = j.Num("mono", 0);
            // Kept at the full 64 bits, unlike the RTP timestamp below, which is 32 bits wide.
            s.ntp = U64(j, "ntp");
            s.rtp = uint32_t(U64(j, "rtp"));
            log.srs.push_back(s);
        } else if (event == "media") {
            log.firstMedia.emplace_back(Int(j, "client"), j.Num("mono", 0));
        } else if (event == "bye") {
            log.byes.emplace_back(Int(j, "client"), j.Num("mono", 0));
        }
    }
    return log;
}

}  // namespace zrtest
