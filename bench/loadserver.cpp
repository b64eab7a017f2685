// zrbench-server: an RTSP load server for benchmarks, on loopback.
//
// It replays pre-encoded H.264 access units (an Annex B file whose access units begin with an
// access unit delimiter, as ffmpeg writes with -x264-params aud=1), and with --aac the frames of
// an ADTS AAC file (RFC 3640 AAC-hbr, one access unit per packet), to any number of RTSP
// sessions over TCP interleaved or UDP. All sessions share one timeline: each frame is
// packetized once (FU-A, 1400-byte payloads) and the same bytes go to every playing session,
// so the server costs far less than the clients it feeds. In front of each access unit it puts
// an SEI (user data unregistered) with the wall-clock time at which the frame was written to the
// session (its 16 digits rewritten per session), for the client side to measure latency. With --spread N the sessions are dealt round in N phases, as
// cameras' clocks are: phase j writes each frame (and each audio frame) j/N of a frame interval
// after phase 0, the same bytes with only the send stamp rewritten, so that not every session's
// frame arrives in one burst. With --fast a single session is fed as fast as its socket
// takes. UDP datagrams leave through sendmmsg, one call per frame and session, spread over
// --udp-threads sender threads (4 by default; each session always by the same one, handed its
// jobs through a queue), so that the server keeps up with a thousand UDP sessions (on loopback
// the sender also pays for the receiving side's kernel work). The JSON report says how often and
// how far the server fell behind its timeline.
// RTCP: each playing session gets a sender report (with an SDES CNAME) per track about once a
// second, mapping the wall-clock time of the moment to the track's RTP time of that moment on
// the session's phase; over UDP from the server's RTCP port to the client's, over TCP on the
// track's odd interleaved channel. Receiver reports are read and counted, nothing more;
// --no-rtcp sends no reports. On SIGTERM or SIGINT it prints one JSON line: what it sent per
// session and its CPU use.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

namespace {

// Run reads this once per turn of its loop. No wait there outlasts the next frame's due time (50
// ms with --fast), so a signal handled on a sender thread, which does not interrupt epoll_wait, is
// noticed soon as well.
volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}

// Build writes it in front of the send time. Unregistered user data carries a UUID so that a
// receiver can tell whose data it is.
const uint8_t kLatencyUuid[16] = {0x5a, 0x52, 0x42, 0x45, 0x4e, 0x43, 0x48, 0x2d,
                                  0x4c, 0x41, 0x54, 0x45, 0x4e, 0x43, 0x59, 0x21};
// Counts the RTP payload without the 12-byte RTP header, so a full video datagram has 1412 bytes.
const size_t kMaxPayload = 1400;

// The clock depends on the use: CLOCK_MONOTONIC paces the frames, as it does not jump when the
// date is set, while CLOCK_REALTIME goes into the SEI, where another process can compare it with
// its own clock.
uint64_t NowUs(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Standard Base64 with padding, for the SDP's sprop-parameter-sets. The single byte 0x67 gives v =
// 0x670000, indexes 25 and 48, so "Zw==".
std::string Base64(const std::vector<uint8_t>& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    // One or two bytes can be left after the full groups. They are shifted up as if zero bytes
    // followed, and '=' stands for each missing byte; when none is left, neither branch runs.
    if (i + 1 == in.size()) {
        uint32_t v = in[i] << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Splits an Annex B stream into NAL units (without start codes).
std::vector<std::vector<uint8_t>> SplitNals(const std::vector<uint8_t>& s) {
    std::vector<std::vector<uint8_t>> nals;
    // While start is npos no start code has been seen, so bytes in front of the first one are not
    // taken for a NAL unit.
    size_t i = 0, start = std::string::npos;
    while (i + 3 <= s.size()) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                // In a 4-byte start code 00 00 00 01 the match is at the second zero, so the first
                // one would end up in the previous NAL. A NAL unit cannot end in a zero byte, so
                // stripping them loses nothing.
                while (end > start && s[end - 1] == 0)
                    --end;
                nals.emplace_back(s.begin() + start, s.begin() + end);
            }
            i += 3;
            start = i;
        } else {
            ++i;
        }
    }
    // The last NAL unit has no start code after it and runs to the end of the data.
    if (start != std::string::npos && start < s.size())
        nals.emplace_back(s.begin() + start, s.end());
    return nals;
}

struct AccessUnit {
    std::vector<std::vector<uint8_t>> nals;  // AUD removed
};

// Filled by LoadStream and LoadAac before the server exists and only read from then on, so the
// loop and its packetizers use it without a lock.
struct Stream {
    std::vector<AccessUnit> units;
    std::vector<uint8_t> sps, pps;
    // --aac: raw AAC frames (ADTS headers removed) and what the SDP says about them.
    std::vector<std::vector<uint8_t>> aacFrames;
    // aacRate is nonzero whenever aacFrames is not empty; Run divides by it under that condition.
    unsigned aacRate = 0, aacChannels = 0;
    std::string aacConfig;  // AudioSpecificConfig in hex
};

// ADTS (ISO/IEC 13818-7): 0xFFF sync, protection_absent, profile, sampling index, channels and a
// 13-bit frame length that counts the 7- or 9-byte header.
bool LoadAac(const char* path, Stream& out) {
    // Indexed by the header's 4-bit sampling index. Only 0 to 12 have an entry, which is why
    // larger values are refused below before the lookup.
    static const unsigned kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                      22050, 16000, 12000, 11025, 8000,  7350};
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t i = 0;
    while (i + 7 <= b.size()) {
        // The mask skips the MPEG version bit and protection_absent, so 0xf0, 0xf1, 0xf8 and 0xf9
        // all pass, but it demands the last sync bits and a zero layer.
        if (b[i] != 0xff || (b[i + 1] & 0xf6) != 0xf0) return false;
        // A set bit means that no CRC follows, hence the shorter header.
        size_t head = (b[i + 1] & 1) ? 7 : 9;
        unsigned profile = b[i + 2] >> 6, index = (b[i + 2] >> 2) & 15;
        unsigned channels = ((b[i + 2] & 1) << 2) | (b[i + 3] >> 6);
        // The 13 bits are spread over three bytes as 2 + 8 + 3. With low bits 0, then 0x2e and
        // 0x7f, this gives 46 * 8 + 3 = 371, so 364 bytes of AAC after a 7-byte header.
        size_t len = (size_t(b[i + 3] & 3) << 11) | (size_t(b[i + 4]) << 3) | (b[i + 5] >> 5);
        // Refusing len <= head guarantees that i moves forward and that no stored frame is empty.
        // A last frame cut short fails the whole load.
        if (len <= head || i + len > b.size() || index > 12) return false;
        // The first frame alone decides rate, channels and config; those of later frames are not
        // compared with it.
        if (out.aacFrames.empty()) {
            unsigned object = profile + 1;
            // AudioSpecificConfig: 5 bits object type (the ADTS profile plus one), 4 bits rate
            // index, 4 bits channels, 3 zero bits. AAC-LC at 44100 Hz in stereo is 2, 4, 2, so
            // 0x1000 + 0x200 + 0x10 = "1210".
            unsigned config = (object << 11) | (index << 7) | (channels << 3);
            char hex[8];
            snprintf(hex, sizeof hex, "%04x", config);
            out.aacConfig = hex;
            out.aacRate = kRates[index];
            out.aacChannels = channels;
        }
        out.aacFrames.emplace_back(b.begin() + i + head, b.begin() + i + len);
        i += len;
    }
    return !out.aacFrames.empty();
}

// Groups the NAL units into access units, closing one at each delimiter. It fails unless there is
// at least one unit, one SPS and one PPS, so later code may index units and take the modulo of its
// size.
bool LoadStream(const char* path, Stream& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)),
                               std::istreambuf_iterator<char>());
    AccessUnit cur;
    for (auto& nal : SplitNals(bytes)) {
        if (nal.empty()) continue;
        int type = nal[0] & 0x1f;
        if (type == 9) {
            // Two delimiters in a row make no empty unit. Build relies on that: an empty unit
            // would yield a frame without a marker bit.
            if (!cur.nals.empty()) out.units.push_back(std::move(cur));
            // cur may have just been moved from, and its content is then unspecified, so it is set
            // afresh.
            cur = AccessUnit();
            continue;
        }
        // Copied before nal is moved into cur below. The parameter sets go into the SDP and also
        // stay in their access unit, so they are sent in the stream too.
        if (type == 7 && out.sps.empty()) out.sps = nal;
        if (type == 8 && out.pps.empty()) out.pps = nal;
        cur.nals.push_back(std::move(nal));
    }
    // No delimiter follows the last access unit, so it is stored here.
    if (!cur.nals.empty()) out.units.push_back(std::move(cur));
    return !out.units.empty() && !out.sps.empty() && !out.pps.empty();
}

// RTP packets of one frame, for one channel: each packet prefixed by its interleaved header.
struct FramePackets {
    std::vector<uint8_t> bytes;                      // '$' ch len RTP ...  one after another
    std::vector<std::pair<size_t, size_t>> packets;  // offset/length of each RTP packet in bytes
    size_t stampAt = 0;     // where the 16 hex digits of the send stamp are in bytes, 0: none
    uint64_t index = ~0ull; // the frame these packets carry
    int inFlight = 0;       // sender jobs that read these bytes (under the senders' lock)
};

void WriteStamp(uint8_t* at, uint64_t sendUs) {
    static const char* hex = "0123456789abcdef";
    for (int k = 15; k >= 0; --k, sendUs >>= 4)
        at[k] = uint8_t(hex[sendUs & 15]);
}

class Packetizer {
public:
    // The defaults are those of the video track. Channel, payload type and SSRC must agree with
    // what Handle announces in the SDP and in the SETUP reply.
    Packetizer(uint8_t channel = 0, uint8_t payloadType = 96, uint32_t ssrc = 0x12345678)
        : channel(channel), payloadType(payloadType), ssrc(ssrc) {}

    // One AAC frame in one packet: AU-headers-length (16 bits), one AU-header (13-bit size,
    // 3-bit index 0), the frame.
    void BuildAac(const std::vector<uint8_t>& frame, uint32_t timestamp, FramePackets& out) {
        out.bytes.clear();
        out.packets.clear();
        out.stampAt = 0;
        uint8_t head[4] = {0, 16, uint8_t(frame.size() >> 5), uint8_t((frame.size() & 31) << 3)};
        AddPacket(head, 4, frame.data(), frame.size(), timestamp, true, out);
    }

    void Build(const AccessUnit& au, uint32_t timestamp, uint64_t sendUs, FramePackets& out) {
        out.bytes.clear();
        out.packets.clear();
        // SEI: payload type 5 (user data unregistered), UUID + 16 hex digits of the send time.
        std::vector<uint8_t> sei = {0x06, 0x05, 16 + 16};
        sei.insert(sei.end(), kLatencyUuid, kLatencyUuid + 16);
        sei.resize(sei.size() + 16);
        WriteStamp(&sei[3 + 16], sendUs);
        sei.push_back(0x80);
        AddNal(sei, timestamp, false, out);
        out.stampAt = out.packets[0].first + 12 + 3 + 16;
        for (size_t i = 0; i < au.nals.size(); ++i)
            AddNal(au.nals[i], timestamp, i + 1 == au.nals.size(), out);
    }

private:
    // Appends one packet whose payload is a followed by b, so that a short payload header can go
    // in front of frame data without an extra copy. b may be null when bn is 0.
    void AddPacket(const uint8_t* a, size_t an, const uint8_t* b, size_t bn, uint32_t ts,
                   bool marker, FramePackets& out) {
        // The interleaved header stores this in 16 bits, so it must stay below 65536. Video is
        // held to 1412, and an ADTS frame length has only 13 bits.
        size_t len = 12 + an + bn;
        size_t off = out.bytes.size();
        // The resize can move the buffer, so the write pointer is taken after it.
        out.bytes.resize(off + 4 + len);
        uint8_t* p = &out.bytes[off];
        p[0] = '$';
        p[1] = channel;
        p[2] = uint8_t(len >> 8);
        p[3] = uint8_t(len);
        uint8_t* r = p + 4;
        // RTP version 2, with no padding, extension or contributing sources.
        r[0] = 0x80;
        r[1] = uint8_t((marker ? 0x80 : 0) | payloadType);
        r[2] = uint8_t(seq >> 8);
        r[3] = uint8_t(seq);
        // Wraps from 65535 to 0 by its type, as RTP sequence numbers do.
        ++seq;
        r[4] = uint8_t(ts >> 24);
        r[5] = uint8_t(ts >> 16);
        r[6] = uint8_t(ts >> 8);
        r[7] = uint8_t(ts);
        r[8] = uint8_t(ssrc >> 24);
        r[9] = uint8_t(ssrc >> 16);
        r[10] = uint8_t(ssrc >> 8);
        r[11] = uint8_t(ssrc);
        memcpy(r + 12, a, an);
        if (bn) memcpy(r + 12 + an, b, bn);
        out.packets.emplace_back(off + 4, len);
    }
    // Sends a NAL unit as it is when it fits in one packet, and otherwise in FU-A fragments. last
    // says that it ends the access unit, so that only its final packet gets the marker.
    void AddNal(const std::vector<uint8_t>& nal, uint32_t ts, bool last, FramePackets& out) {
        if (nal.size() <= kMaxPayload) {
            AddPacket(nal.data(), nal.size(), nullptr, 0, ts, last, out);
            return;
        }
        uint8_t head = nal[0];
        // The NAL header byte is not sent itself; the receiver rebuilds it from the two FU bytes.
        // A NAL unit of 3000 bytes therefore leaves 2999, sent as 1398 + 1398 + 203.
        size_t pos = 1;
        while (pos < nal.size()) {
            size_t n = std::min(kMaxPayload - 2, nal.size() - pos);
            // The indicator keeps the upper three bits of the NAL header with type 28, and the FU
            // header holds the original type. For an IDR slice with header 0x65 the pairs are 7c
            // 85 first, 7c 05 between and 7c 45 last.
            uint8_t fu[2] = {uint8_t((head & 0xe0) | 28), uint8_t(head & 0x1f)};
            // The start and end bits never meet in one fragment, because a NAL unit that gets here
            // is larger than 1400 bytes and needs at least two.
            if (pos == 1) fu[1] |= 0x80;
            if (pos + n == nal.size()) fu[1] |= 0x40;
            AddPacket(fu, 2, &nal[pos], n, ts, last && pos + n == nal.size(), out);
            pos += n;
        }
    }
    uint8_t channel;
    uint8_t payloadType;
    uint32_t ssrc;
    uint16_t seq = 1000;
};

struct Session {
    int fd = -1;
    std::string in;
    std::string out;  // control replies and media not yet written, from outPos on
    size_t outPos = 0;
    bool playing = false;
    bool udp = false;
    bool wantOut = false;
    sockaddr_in udpDest{};
    sockaddr_in udpAudioDest{};  // port 0: no audio over UDP
    sockaddr_in udpRtcpDest{}, udpAudioRtcpDest{};
    bool audio = false;          // the audio track was set up
    std::string id;
    uint64_t framesSent = 0, bytesSent = 0, framesDropped = 0, audioSent = 0;
    size_t phase = 0;       // --spread: which phase of the frame interval it is sent in
    size_t sender = 0;      // the sender thread of its UDP datagrams
    uint64_t serial = 0;    // tells a session from a later one on the same descriptor
    // What the sender reports count: RTP packets and payload octets per track.
    uint64_t videoPackets = 0, videoOctets = 0, audioPackets = 0, audioOctets = 0;
    // --fast: the session's own timeline.
    uint64_t fastFrame = 0;
    Packetizer fastPacketizer;
};

struct Options {
    int port = 0;
    const char* file = nullptr;
    const char* aac = nullptr;
    double fps = 25;
    bool fast = false;
    uint64_t frameLimit = 0;      // frames per session, 0 = no limit
    int udpThreads = 4;
    size_t phases = 1;            // --spread N
    bool rtcp = true;             // sender reports; --no-rtcp
    size_t maxBacklog = 8 << 20;  // bytes queued per TCP session before frames are dropped
};

// The datagrams of one frame for some UDP sessions, sent by one sender thread.
struct SendJob {
    FramePackets* packets = nullptr;
    std::vector<Session*> targets;
    bool audio = false;
    std::vector<uint8_t> stamped;  // the first packet with this phase's send stamp; empty: none
};

// Sender threads, each with its queue of jobs: the main loop hands a frame's datagrams over and
// goes on, so that a phase's sends do not wait for the last phase's. A session is always sent by
// the same thread, so its packets leave in order.
class Senders {
public:
    using Work = std::function<void(SendJob&, int)>;
    Senders(int count, Work w) : work(std::move(w)), queues(size_t(count)) {
        for (int i = 0; i < count; ++i)
            threads.emplace_back([this, i] { Loop(size_t(i)); });
    }
    ~Senders() {
        {
            std::lock_guard<std::mutex> g(lock);
            stop = true;
        }
        for (Queue& q : queues)
            q.wake.notify_all();
        for (std::thread& t : threads)
            t.join();
    }
    size_t Count() const { return queues.size(); }
    void Push(size_t thread, SendJob&& job) {
        std::lock_guard<std::mutex> g(lock);
        ++job.packets->inFlight;
        ++inFlight;
        queues[thread].jobs.push_back(std::move(job));
        queues[thread].wake.notify_one();
    }
    // Returns when no job uses p (no job at all for nullptr).
    void WaitFor(const FramePackets* p) {
        std::unique_lock<std::mutex> g(lock);
        done.wait(g, [&] { return p ? p->inFlight == 0 : inFlight == 0; });
    }

private:
    struct Queue {
        std::deque<SendJob> jobs;
        std::condition_variable wake;
    };
    void Loop(size_t i) {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            queues[i].wake.wait(g, [&] { return stop || !queues[i].jobs.empty(); });
            if (queues[i].jobs.empty()) return;
            SendJob job = std::move(queues[i].jobs.front());
            queues[i].jobs.pop_front();
            g.unlock();
            work(job, int(i));
            g.lock();
            --job.packets->inFlight;
            --inFlight;
            done.notify_all();
        }
    }
    Work work;
    std::mutex lock;
    std::condition_variable done;
    std::vector<Queue> queues;
    std::vector<std::thread> threads;
    size_t inFlight = 0;
    bool stop = false;
};

class Server {
public:
    explicit Server(const Options& o, const Stream& s)
        : opt(o),
          stream(s),
          sendScratch(size_t(std::max(1, o.udpThreads))),
          senders(std::max(1, o.udpThreads), [this](SendJob& job, int thread) {
              for (Session* target : job.targets)
                  SendUdp(*target, job, sendScratch[size_t(thread)]);
          }) {}

    bool Listen() {
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(opt.port));
        if (bind(lfd, (sockaddr*)&a, sizeof a) != 0 || listen(lfd, 4096) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(lfd, (sockaddr*)&a, &len);
        port = ntohs(a.sin_port);
        // One UDP socket pair for every UDP session; datagrams leave from the announced port.
        for (int tries = 0; tries < 50 && udpPort == 0; ++tries) {
            int r = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            int c = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
            sockaddr_in u{};
            u.sin_family = AF_INET;
            u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            uint16_t p = uint16_t(20000 + (rand() % 20000) * 2);
            u.sin_port = htons(p);
            sockaddr_in v = u;
            v.sin_port = htons(uint16_t(p + 1));
            if (bind(r, (sockaddr*)&u, sizeof u) == 0 && bind(c, (sockaddr*)&v, sizeof v) == 0) {
                udpFd = r;
                udpRtcpFd = c;
                udpPort = p;
                int sz = 8 << 20;
                setsockopt(udpFd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
            } else {
                close(r);
                close(c);
            }
        }
        ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = lfd;
        epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
        if (udpRtcpFd >= 0) {
            ev.data.fd = udpRtcpFd;
            epoll_ctl(ep, EPOLL_CTL_ADD, udpRtcpFd, &ev);
        }
        return udpPort != 0;
    }

    int Port() const { return port; }

    void Run() {
        start = NowUs(CLOCK_MONOTONIC);
        const bool withAudio = !stream.aacFrames.empty() && !opt.fast;
        const size_t phases = PhaseCount();
        const double frameUs = 1e6 / opt.fps;
        // Per phase, the next video and audio frame it sends; audio frames of 1024 samples, due
        // times on the same clock as the video's.
        std::vector<uint64_t> nextVideo(phases, 0), nextAudio(phases, 0);
        auto videoDue = [&](size_t j) {
            return start + PhaseUs(j) + uint64_t(double(nextVideo[j]) * frameUs);
        };
        auto audioDue = [&](size_t j) {
            return start + PhaseUs(j) + nextAudio[j] * 1024 * 1000000 / stream.aacRate;
        };
        if (withAudio) {
            // Phase 0 builds each audio frame; a later phase sends it up to a frame interval
            // after, so the ring keeps the audio frames of one video frame interval and more.
            double audioUs = 1024e6 / stream.aacRate;
            audioRing.resize(size_t(frameUs / audioUs) + 3);
        }
        std::vector<epoll_event> events(1024);
        while (!gStop) {
            uint64_t now = NowUs(CLOCK_MONOTONIC);
            uint64_t waitUs = 0;
            if (opt.fast) {
                waitUs = AnyFastWriter() ? 0 : 50000;
            } else {
                uint64_t due = UINT64_MAX;
                for (size_t j = 0; j < phases; ++j) {
                    due = std::min(due, videoDue(j));
                    if (withAudio) due = std::min(due, audioDue(j));
                }
                if (!reportsDue.empty()) due = std::min(due, reportsDue.top().due);
                waitUs = due > now ? due - now : 0;
            }
            int n = Wait(events, waitUs);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == lfd) {
                    Accept();
                    continue;
                }
                if (fd == udpRtcpFd) {
                    ReadUdpRtcp();
                    continue;
                }
                auto it = sessions.find(fd);
                if (it == sessions.end()) continue;
                Session& s = *it->second;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
                    if (!Read(s)) {
                        Drop(fd);
                        continue;
                    }
                }
                if (!Flush(s)) Drop(fd);
            }
            if (opt.fast) {
                FeedFast();
                continue;
            }
            // What is due, earliest first (video before audio, lower phases first); at most one
            // round of the phases before the control connections are looked at again.
            for (size_t k = 0; k < 2 * phases; ++k) {
                now = NowUs(CLOCK_MONOTONIC);
                size_t best = phases;
                bool audio = false;
                uint64_t due = UINT64_MAX;
                for (size_t j = 0; j < phases; ++j) {
                    if (videoDue(j) < due) {
                        due = videoDue(j);
                        best = j;
                        audio = false;
                    }
                    if (withAudio && audioDue(j) < due) {
                        due = audioDue(j);
                        best = j;
                        audio = true;
                    }
                }
                if (due > now) break;
                // How far behind its timeline the server sends, once the sessions are set up.
                if (now - start > 5000000) {
                    ++sends;
                    if (now - due > 1000) ++sendsLate;
                    lateMaxUs = std::max(lateMaxUs, now - due);
                }
                if (audio)
                    SendAudio(nextAudio[best]++, best);
                else
                    SendVideo(nextVideo[best]++, best);
            }
            SendReports(NowUs(CLOCK_MONOTONIC));
        }
    }

    void Report() {
        senders.WaitFor(nullptr);
        for (SendScratch& t : sendScratch)
            udpRefused += t.refused;
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
                     ru.ru_stime.tv_usec / 1e6;
        std::vector<Sent> all = finished;
        for (auto& e : sessions)
            if (e.second->playing) all.push_back(SentOf(*e.second));
        std::string list, audioList;
        uint64_t total = 0, audio = 0, bytes = 0, videoPackets = 0;
        for (const Sent& e : all) {
            videoPackets += e.videoPackets;
            list += (list.empty() ? "" : ",") + std::to_string(e.frames);
            if (e.hasAudio) {
                audioList += (audioList.empty() ? "" : ",") + std::to_string(e.audio);
                audio += e.audio;
            }
            total += e.frames;
            bytes += e.bytes;
        }
        printf(
            "{\"sessions_sent\":[%s],\"frames_sent\":%llu,\"sessions_audio_sent\":[%s],"
            "\"audio_frames_sent\":%llu,\"bytes_sent\":%llu,\"frames_dropped_backlog\":%llu,"
            "\"udp_datagrams_refused\":%llu,\"video_packets_sent\":%llu,\"phases\":%zu,"
            "\"rtcp_sender_reports_sent\":%llu,\"rtcp_reports_received\":%llu,"
            "\"sends_late_share\":%.4f,\"late_ms_max\":%.1f,"
            "\"cpu_seconds\":%.3f,\"max_rss_kb\":%ld}\n",
            list.c_str(), (unsigned long long)total, audioList.c_str(), (unsigned long long)audio,
            (unsigned long long)bytes, (unsigned long long)droppedTotal,
            (unsigned long long)udpRefused, (unsigned long long)videoPackets, PhaseCount(),
            (unsigned long long)reportsSent, (unsigned long long)reportsReceived,
            sends ? double(sendsLate) / double(sends) : 0.0, double(lateMaxUs) / 1000, cpu,
            ru.ru_maxrss);
        fflush(stdout);
    }

private:
    struct Sent {
        uint64_t frames, audio, bytes, videoPackets;
        bool hasAudio;
    };
    static Sent SentOf(const Session& s) {
        return Sent{s.framesSent, s.audioSent, s.bytesSent, s.videoPackets, s.audio};
    }

    size_t PhaseCount() const { return opt.fast ? 1 : std::max<size_t>(1, opt.phases); }
    // How long after phase 0 phase j sends each frame, in microseconds.
    uint64_t PhaseUs(size_t j) const {
        return uint64_t(double(j) * 1e6 / opt.fps / double(PhaseCount()));
    }

    // epoll with a timeout in microseconds (the phases of --spread are closer than 1 ms).
    int Wait(std::vector<epoll_event>& events, uint64_t waitUs) {
        if (!noPwait2) {
            timespec ts{time_t(waitUs / 1000000), long(waitUs % 1000000) * 1000};
            int n = epoll_pwait2(ep, events.data(), int(events.size()), &ts, nullptr);
            if (n >= 0 || errno != ENOSYS) return n;
            noPwait2 = true;
        }
        return epoll_wait(ep, events.data(), int(events.size()), int((waitUs + 999) / 1000));
    }

    // The playing sessions of each phase, listed again after a session came or went.
    const std::vector<Session*>& PhaseSessions(size_t phase) {
        if (phasesDirty) {
            byPhase.assign(PhaseCount(), {});
            for (auto& e : sessions)
                if (e.second->playing) byPhase[e.second->phase].push_back(e.second.get());
            phasesDirty = false;
        }
        return byPhase[phase];
    }

    // Receiver reports on the RTCP port: counted and dropped.
    void ReadUdpRtcp() {
        char buf[2048];
        while (recv(udpRtcpFd, buf, sizeof buf, 0) >= 0)
            ++reportsReceived;
    }

    // A compound RTCP packet for one track of s: a sender report that maps the wall-clock time
    // of now to the track's RTP time of now on the session's phase, and an SDES CNAME.
    size_t BuildReport(const Session& s, bool audio, uint64_t monoUs, uint64_t wallUs,
                       uint8_t* out) {
        auto put32 = [](uint8_t* p, uint32_t v) {
            p[0] = uint8_t(v >> 24);
            p[1] = uint8_t(v >> 16);
            p[2] = uint8_t(v >> 8);
            p[3] = uint8_t(v);
        };
        const uint32_t ssrc = audio ? 0x9abcdef0 : 0x12345678;
        const double rate = audio ? double(stream.aacRate) : 90000.0;
        const double since = double(int64_t(monoUs) - int64_t(start + PhaseUs(s.phase)));
        const uint32_t rtp = uint32_t(int64_t(since * rate / 1e6));
        const uint64_t ntpSeconds = wallUs / 1000000 + 2208988800ull;
        const uint64_t ntpFraction = ((wallUs % 1000000) << 32) / 1000000;
        out[0] = 0x80;
        out[1] = 200;
        out[2] = 0;
        out[3] = 6;
        put32(out + 4, ssrc);
        put32(out + 8, uint32_t(ntpSeconds));
        put32(out + 12, uint32_t(ntpFraction));
        put32(out + 16, rtp);
        put32(out + 20, uint32_t(audio ? s.audioPackets : s.videoPackets));
        put32(out + 24, uint32_t(audio ? s.audioOctets : s.videoOctets));
        static const char cname[] = "zrbench@127.0.0.1";  // 17 bytes: the chunk ends aligned
        uint8_t* d = out + 28;
        d[0] = 0x81;
        d[1] = 202;
        d[2] = 0;
        d[3] = 6;
        put32(d + 4, ssrc);
        d[8] = 1;
        d[9] = uint8_t(sizeof cname - 1);
        memcpy(d + 10, cname, sizeof cname - 1);
        d[10 + sizeof cname - 1] = 0;
        return 28 + 28;
    }

    // The sender reports that are due: one per track of each playing session about once a
    // second, until the session's media end.
    void SendReports(uint64_t monoUs) {
        while (!reportsDue.empty() && reportsDue.top().due <= monoUs) {
            ReportDue d = reportsDue.top();
            reportsDue.pop();
            auto it = sessions.find(d.fd);
            if (it == sessions.end() || it->second->serial != d.serial || !it->second->playing)
                continue;
            Session& s = *it->second;
            if (opt.frameLimit && s.framesSent >= opt.frameLimit) continue;
            const uint64_t wallUs = NowUs(CLOCK_REALTIME);
            bool alive = true;
            for (int track = 0; track < (s.audio ? 2 : 1) && alive; ++track) {
                uint8_t packet[4 + 56];
                size_t n = BuildReport(s, track == 1, monoUs, wallUs, packet + 4);
                ++reportsSent;
                if (s.udp) {
                    const sockaddr_in& dest = track == 1 ? s.udpAudioRtcpDest : s.udpRtcpDest;
                    if (dest.sin_port != 0)
                        sendto(udpRtcpFd, packet + 4, n, 0, (const sockaddr*)&dest, sizeof dest);
                    continue;
                }
                packet[0] = '$';
                packet[1] = uint8_t(track == 1 ? 3 : 1);
                packet[2] = uint8_t(n >> 8);
                packet[3] = uint8_t(n);
                alive = Write(s, packet, n + 4);
            }
            if (!alive) {
                Drop(d.fd);
                continue;
            }
            reportsDue.push(ReportDue{d.due + 1000000, d.fd, d.serial});
        }
    }

    // Bytes for a TCP session, after what it has queued; false when the connection failed.
    bool Write(Session& s, const uint8_t* data, size_t n) {
        if (s.out.empty()) {
            ssize_t w = send(s.fd, data, n, MSG_NOSIGNAL);
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
            size_t done = w < 0 ? 0 : size_t(w);
            if (done < n) s.out.append((const char*)data + done, n - done);
        } else {
            s.out.append((const char*)data, n);
        }
        return Flush(s);
    }

    void Accept() {
        for (;;) {
            int fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) return;
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto s = std::make_unique<Session>();
            s->fd = fd;
            s->serial = ++serials;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = fd;
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            sessions[fd] = std::move(s);
        }
    }

    void Drop(int fd) {
        auto it = sessions.find(fd);
        if (it == sessions.end()) return;
        if (it->second->playing) finished.push_back(SentOf(*it->second));
        if (it->second->udp) senders.WaitFor(nullptr);  // no job may still name it
        phasesDirty = true;
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        sessions.erase(it);
    }

    static std::string Header(const std::string& head, const char* name) {
        // The leading newline makes the name match only at the start of a line and never in the
        // request line. The match is exact in case, and a header that is absent gives an empty
        // string.
        std::string key = std::string("\n") + name + ":";
        size_t p = head.find(key);
        if (p == std::string::npos) return std::string();
        p += key.size();
        while (p < head.size() && head[p] == ' ')
            ++p;
        size_t e = head.find_first_of("\r\n", p);
        return head.substr(p, e - p);
    }

    bool Read(Session& s) {
        char buf[16384];
        for (;;) {
            ssize_t r = recv(s.fd, buf, sizeof buf, 0);
            if (r == 0) return false;
            if (r < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return false;
            }
            s.in.append(buf, size_t(r));
            if (s.in.size() > 1 << 20) return false;
        }
        for (;;) {
            // Interleaved data from the client: receiver reports on the odd channels.
            if (!s.in.empty() && s.in[0] == '$') {
                if (s.in.size() < 4) return true;
                size_t len = (size_t(uint8_t(s.in[2])) << 8) | uint8_t(s.in[3]);
                if (s.in.size() < 4 + len) return true;
                if (uint8_t(s.in[1]) & 1) ++reportsReceived;
                s.in.erase(0, 4 + len);
                continue;
            }
            size_t end = s.in.find("\r\n\r\n");
            if (end == std::string::npos) return true;
            std::string head = s.in.substr(0, end + 2);
            s.in.erase(0, end + 4);
            Handle(s, head);
        }
    }

    void Handle(Session& s, const std::string& head) {
        std::string method = head.substr(0, head.find(' '));
        std::string cseq = Header(head, "CSeq");
        std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + cseq + "\r\n";
        if (method == "DESCRIBE") {
            std::string sdp =
                "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=zrbench\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
                Base64(stream.sps) + "," + Base64(stream.pps) + "\r\na=control:track1\r\n";
            if (!stream.aacFrames.empty() && !opt.fast)
                sdp += "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/" +
                       std::to_string(stream.aacRate) + "/" + std::to_string(stream.aacChannels) +
                       "\r\na=fmtp:97 streamtype=5;profile-level-id=15;mode=AAC-hbr;config=" +
                       stream.aacConfig +
                       ";sizelength=13;indexlength=3;indexdeltalength=3\r\na=control:track2\r\n";
            reply +=
                "Content-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                "\r\n\r\n" + sdp;
        } else if (method == "SETUP") {
            std::string t = Header(head, "Transport");
            s.id = std::to_string(1000000 + s.fd);
            bool audio =
                head.find("track2") != std::string::npos && head.find("track2") < head.find("\r\n");
            if (audio) s.audio = true;
            size_t cp = t.find("client_port=");
            if (cp != std::string::npos) {
                s.udp = true;
                sockaddr_in& dest = audio ? s.udpAudioDest : s.udpDest;
                dest.sin_family = AF_INET;
                dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                int rtpPort = atoi(t.c_str() + cp + 12);
                dest.sin_port = htons(uint16_t(rtpPort));
                // client_port=RTP-RTCP; without the second, the next port.
                size_t dash = t.find_first_not_of("0123456789", cp + 12);
                int rtcpPort = dash != std::string::npos && t[dash] == '-'
                                   ? atoi(t.c_str() + dash + 1)
                                   : rtpPort + 1;
                sockaddr_in& rtcp = audio ? s.udpAudioRtcpDest : s.udpRtcpDest;
                rtcp = dest;
                rtcp.sin_port = htons(uint16_t(rtcpPort));
                reply += "Transport: RTP/AVP;unicast;" + t.substr(cp, t.find(';', cp) - cp) +
                         ";server_port=" + std::to_string(udpPort) + "-" +
                         std::to_string(udpPort + 1) +
                         (audio ? ";ssrc=9abcdef0" : ";ssrc=12345678") + "\r\n";
            } else {
                reply += audio ? "Transport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"
                               : "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
            }
            reply += "Session: " + s.id + ";timeout=60\r\n\r\n";
        } else if (method == "PLAY") {
            reply += "Session: " + s.id + "\r\n\r\n";
            if (!s.playing) {
                s.sender = size_t(playCount % sendScratch.size());
                s.phase = size_t(playCount++ % PhaseCount());
                // The first sender report soon after PLAY, as cameras send theirs.
                if (opt.rtcp)
                    reportsDue.push(ReportDue{NowUs(CLOCK_MONOTONIC) + 50000, s.fd, s.serial});
            }
            s.playing = true;
            phasesDirty = true;
        } else if (method == "TEARDOWN") {
            reply += "\r\n";
            if (s.playing) finished.push_back(SentOf(s));
            s.playing = false;
            phasesDirty = true;
        } else if (method == "OPTIONS") {
            reply +=
                "Public: DESCRIBE, SETUP, PLAY, TEARDOWN, SET_PARAMETER, GET_PARAMETER\r\n\r\n";
        } else {
            reply += "\r\n";
        }
        s.out += reply;
    }

    // Writes what the socket takes and asks for EPOLLOUT if something remains. False means a
    // broken connection; dropping it is left to the caller, which may be iterating over sessions.
    bool Flush(Session& s) {
        // Written bytes are skipped by an offset and dropped only when the buffer empties or the
        // skipped part is large, so a socket that takes a little at a time costs no memmove.
        while (s.outPos < s.out.size()) {
            ssize_t w = send(s.fd, s.out.data() + s.outPos, s.out.size() - s.outPos, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                return false;
            }
            s.outPos += size_t(w);
        }
        if (s.outPos == s.out.size()) {
            s.out.clear();
            s.outPos = 0;
        } else if (s.outPos > (4u << 20)) {
            s.out.erase(0, s.outPos);
            s.outPos = 0;
        }
        bool want = !s.out.empty();
        if (want != s.wantOut) {  // change the interest set only when it changes
            s.wantOut = want;
            epoll_event ev{};
            ev.events = uint32_t(EPOLLIN) | (want ? uint32_t(EPOLLOUT) : 0u);
            ev.data.fd = s.fd;
            epoll_ctl(ep, EPOLL_CTL_MOD, s.fd, &ev);
        }
        return true;
    }

    // Frame `frame` to the sessions of `phase`: packetized when the first phase comes to it, the
    // same bytes for the later phases (only the send stamp is written again, per session).
    void SendVideo(uint64_t frame, size_t phase) {
        if (video.index != frame) {
            senders.WaitFor(&video);
            const AccessUnit& au = stream.units[frame % stream.units.size()];
            packetizer.Build(au, uint32_t(double(frame) * 90000 / opt.fps),
                             NowUs(CLOCK_REALTIME), video);
            video.index = frame;
        } else if (PhaseSessions(phase).empty()) {
            return;
        }
        SendShared(video, false, phase);
    }

    void SendAudio(uint64_t frame, size_t phase) {
        FramePackets& a = audioRing[frame % audioRing.size()];
        if (a.index != frame) {
            senders.WaitFor(&a);
            audioPacketizer.BuildAac(stream.aacFrames[frame % stream.aacFrames.size()],
                                     uint32_t(frame * 1024), a);
            a.index = frame;
        }
        SendShared(a, true, phase);
    }

    // Sends p to every playing session of `phase` (its audio track for audio).
    void SendShared(FramePackets& p, bool audio, size_t phase) {
        std::vector<int> dead;
        udpTargets.clear();
        uint64_t octets = 0;  // RTP payload, for the sender reports
        for (const auto& k : p.packets)
            octets += k.second - 12;
        for (Session* target : PhaseSessions(phase)) {
            Session& s = *target;
            if (opt.frameLimit && s.framesSent >= opt.frameLimit) continue;
            if (audio && !s.audio) continue;
            (audio ? s.audioPackets : s.videoPackets) += p.packets.size();
            (audio ? s.audioOctets : s.videoOctets) += octets;
            if (s.udp) {
                udpTargets.push_back(&s);
                continue;
            }
            if (s.out.size() - s.outPos > opt.maxBacklog) {
                ++s.framesDropped;
                ++droppedTotal;
                (audio ? s.audioPackets : s.videoPackets) -= p.packets.size();
                (audio ? s.audioOctets : s.videoOctets) -= octets;
                continue;
            }
            (audio ? s.audioSent : s.framesSent) += 1;
            s.bytesSent += p.bytes.size();
            // Each session's frame stamped as it is written, the server's own time not counted.
            if (p.stampAt != 0) WriteStamp(&p.bytes[p.stampAt], NowUs(CLOCK_REALTIME));
            if (!Write(s, p.bytes.data(), p.bytes.size())) dead.push_back(s.fd);
        }
        for (int fd : dead)
            Drop(fd);
        if (udpTargets.empty()) return;
        // Each sender thread gets its sessions' share, and a copy of the first packet to stamp
        // for each session as it sends, so that the next phase may stamp the shared bytes again.
        std::vector<SendJob> jobs(senders.Count());
        uint64_t bytes = 0;
        for (const auto& k : p.packets)
            bytes += k.second;
        for (Session* target : udpTargets) {
            (audio ? target->audioSent : target->framesSent) += 1;
            target->bytesSent += bytes;
            jobs[target->sender].targets.push_back(target);
        }
        for (size_t t = 0; t < jobs.size(); ++t) {
            if (jobs[t].targets.empty()) continue;
            jobs[t].packets = &p;
            jobs[t].audio = audio;
            if (p.stampAt != 0)
                jobs[t].stamped.assign(p.bytes.begin() + long(p.packets[0].first),
                                       p.bytes.begin() + long(p.packets[0].first + p.packets[0].second));
            senders.Push(t, std::move(jobs[t]));
        }
    }

    // What one sender thread reuses from frame to frame.
    struct SendScratch {
        std::vector<mmsghdr> msgs;
        std::vector<iovec> iovs;
        uint64_t refused = 0;
    };

    // One sendmmsg for the packets of one frame; datagrams the socket refuses are counted.
    void SendUdp(Session& s, SendJob& job, SendScratch& t) {
        sockaddr_in& dest = job.audio ? s.udpAudioDest : s.udpDest;
        const FramePackets& p = *job.packets;
        if (dest.sin_port == 0) return;
        if (!job.stamped.empty())
            WriteStamp(&job.stamped[p.stampAt - p.packets[0].first], NowUs(CLOCK_REALTIME));
        size_t n = p.packets.size();
        std::vector<mmsghdr>& msgs = t.msgs;
        std::vector<iovec>& iovs = t.iovs;
        msgs.assign(n, mmsghdr{});
        iovs.resize(n);
        for (size_t i = 0; i < n; ++i) {
            iovs[i].iov_base = i == 0 && !job.stamped.empty()
                                   ? job.stamped.data()
                                   : const_cast<uint8_t*>(&p.bytes[p.packets[i].first]);
            iovs[i].iov_len = p.packets[i].second;
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &dest;
            msgs[i].msg_hdr.msg_namelen = sizeof dest;
        }
        size_t done = 0;
        while (done < n) {
            int r = sendmmsg(udpFd, &msgs[done], unsigned(n - done), 0);
            if (r <= 0) break;
            done += size_t(r);
        }
        t.refused += n - done;
    }

    // --fast: a playing session whose socket took everything needs a refill now; the others are
    // woken by EPOLLOUT when their socket has room again.
    bool AnyFastWriter() {
        // Sessions with queued bytes are left out, otherwise the loop would spin with a wait of 0
        // while their sockets are full.
        for (auto& e : sessions)
            if (e.second->playing && !e.second->udp && e.second->out.empty()) return true;
        return false;
    }

    // --fast: keeps each playing TCP session's socket full with its own timeline.
    void FeedFast() {
        std::vector<int> dead;
        for (auto& e : sessions) {
            Session& s = *e.second;
            if (!s.playing || s.udp) continue;
            // Two bounds per turn, 64 frames and 1 MiB queued, keep a fast reader from holding the
            // loop and a slow one from filling memory.
            for (int k = 0; k < 64 && s.out.size() - s.outPos < (1u << 20); ++k) {
                const AccessUnit& au = stream.units[s.fastFrame % stream.units.size()];
                // Each frame advances the 90 kHz clock by 3600 ticks, which is 40 ms of media
                // however fast it is sent.
                s.fastPacketizer.Build(au, uint32_t(s.fastFrame * 3600), NowUs(CLOCK_REALTIME),
                                       scratch);
                s.out.append((const char*)scratch.bytes.data(), scratch.bytes.size());
                ++s.fastFrame;
                ++s.framesSent;
                s.bytesSent += scratch.bytes.size();
            }
            if (!Flush(s)) dead.push_back(s.fd);
        }
        for (int fd : dead)
            Drop(fd);
    }

    Options opt;
    const Stream& stream;
    int lfd = -1, ep = -1, udpFd = -1, udpRtcpFd = -1;
    int port = 0;
    uint16_t udpPort = 0;
    std::map<int, std::unique_ptr<Session>> sessions;
    std::vector<Sent> finished;
    Packetizer packetizer, audioPacketizer{2, 97, 0x9abcdef0};
    FramePackets video, scratch;
    std::vector<FramePackets> audioRing;
    uint64_t start = 0;  // the shared timeline's origin, CLOCK_MONOTONIC
    bool noPwait2 = false;
    std::vector<std::vector<Session*>> byPhase;
    bool phasesDirty = true;
    uint64_t playCount = 0, serials = 0;
    struct ReportDue {
        uint64_t due;
        int fd;
        uint64_t serial;
        bool operator>(const ReportDue& o) const { return due > o.due; }
    };
    std::priority_queue<ReportDue, std::vector<ReportDue>, std::greater<ReportDue>> reportsDue;
    uint64_t reportsSent = 0, reportsReceived = 0;
    uint64_t sends = 0, sendsLate = 0, lateMaxUs = 0;  // frames sent; of them over 1 ms late
    std::vector<SendScratch> sendScratch;  // one per sender thread
    Senders senders;
    std::vector<Session*> udpTargets;
    uint64_t droppedTotal = 0, udpRefused = 0;
};

void Usage() {
    fprintf(stderr,
            "usage: zrbench-server --file STREAM.h264 [--aac AUDIO.aac] [--port N] [--fps F]\n"
            "                      [--fast] [--frames N] [--udp-threads T] [--spread N]\n"
            "                      [--no-rtcp]\n"
            "  Serves rtsp://127.0.0.1:PORT/stream (at most N video frames per session with\n"
            "  --frames; the audio of a session stops with its video; UDP sent by T threads;\n"
            "  --spread N: the sessions in N phases of the frame interval; sender reports\n"
            "  about once a second per track unless --no-rtcp);\n"
            "  prints \"READY port=N\" when listening and\n"
            "  one JSON line of what it sent on SIGTERM/SIGINT.\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--file" && i + 1 < argc)
            opt.file = argv[++i];
        else if (a == "--aac" && i + 1 < argc)
            opt.aac = argv[++i];
        else if (a == "--port" && i + 1 < argc)
            opt.port = atoi(argv[++i]);
        else if (a == "--fps" && i + 1 < argc)
            opt.fps = atof(argv[++i]);
        else if (a == "--fast")
            opt.fast = true;
        else if (a == "--frames" && i + 1 < argc)
            opt.frameLimit = strtoull(argv[++i], nullptr, 10);
        else if (a == "--udp-threads" && i + 1 < argc)
            opt.udpThreads = atoi(argv[++i]);
        else if (a == "--spread" && i + 1 < argc)
            opt.phases = size_t(std::max(1, atoi(argv[++i])));
        else if (a == "--no-rtcp")
            opt.rtcp = false;
        else {
            Usage();
            return 2;
        }
    }
    if (opt.file == nullptr || opt.fps <= 0) {
        Usage();
        return 2;
    }
    Stream stream;
    if (!LoadStream(opt.file, stream)) {
        fprintf(stderr, "zrbench-server: %s is not an Annex B H.264 stream with AUDs, SPS, PPS\n",
                opt.file);
        return 1;
    }
    if (opt.aac && !LoadAac(opt.aac, stream)) {
        fprintf(stderr, "zrbench-server: %s is not an ADTS AAC stream\n", opt.aac);
        return 1;
    }
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGTERM, OnSignal);
    signal(SIGINT, OnSignal);
    Server server(opt, stream);
    if (!server.Listen()) {
        fprintf(stderr, "zrbench-server: cannot listen\n");
        return 1;
    }
    printf("READY port=%d\n", server.Port());
    fflush(stdout);
    server.Run();
    server.Report();
    return 0;
}
