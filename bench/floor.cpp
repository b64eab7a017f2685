// zrbench-floor: the least a client does to receive a stream of zrbench-server, so that the
// benchmark can show which part of a client's CPU is the kernel's: the wake-ups of the receiving
// thread and the copy out of the socket. It sets the stream up with a blocking exchange
// (DESCRIBE, SETUP of each track, PLAY), then one thread waits in epoll_wait and reads every
// readable socket until it would block, counting bytes: nothing is parsed, nothing delivered.
// Over TCP (rtsp://) the media come interleaved on the control connection, read 256 KiB at a
// time; over UDP (rtspu://) each track's RTP port is read with recvmmsg, 32 datagrams a call.
// Given several URLs (the same one repeated, as the many-stream benchmark does) it sets each up
// in turn and the one thread reads them all. It talks to zrbench-server only and is no general
// client. On SIGINT, SIGTERM or after --seconds it prints one JSON line of what it received.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) {
    gStop = 1;
}

const size_t kMaxReply = 64 << 10;  // head and body of one control reply
const size_t kMaxTracks = 8;
const size_t kStreamBuffer = 256 << 10;
const unsigned kBatch = 32;        // datagrams per recvmmsg
const size_t kMaxDatagram = 2048;  // the server's datagrams are at most 1414 bytes
const int kReplySeconds = 5;       // a control reply that takes longer ends the run

[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "zrbench-floor: %s\n", what.c_str());
    exit(1);
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The value of header `name` in a reply head (names compared without case), "" when absent.
std::string HeaderOf(const std::string& head, const char* name) {
    size_t n = strlen(name);
    for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
        size_t line = p + 2;
        if (head.size() < line + n + 1 || strncasecmp(&head[line], name, n) != 0 ||
            head[line + n] != ':')
            continue;
        size_t v = head.find_first_not_of(' ', line + n + 1);
        if (v == std::string::npos) return std::string();
        return head.substr(v, head.find("\r\n", v) - v);
    }
    return std::string();
}

// The control connection: one request at a time, each answered before the next.
class Control {
public:
    explicit Control(int fd) : fd(fd) {}

    // Sends a request and returns its reply's body; a reply that is not 200 ends the run.
    // Bytes after the reply stay in `in` (over TCP, the first media after PLAY).
    std::string Request(const char* method, const std::string& url, const std::string& headers) {
        std::string req = std::string(method) + " " + url +
                          " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) +
                          "\r\nUser-Agent: zrbench-floor\r\n" + headers + "\r\n";
        if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != ssize_t(req.size()))
            Fail(std::string(method) + ": cannot send: " + strerror(errno));
        size_t end;
        while ((end = in.find("\r\n\r\n")) == std::string::npos)
            Fill(method);
        head = in.substr(0, end + 2);
        in.erase(0, end + 4);
        if (head.compare(0, 13, "RTSP/1.0 200 ") != 0)
            Fail(std::string(method) + " answered: " + head.substr(0, head.find("\r\n")));
        std::string length = HeaderOf(head, "Content-Length");
        size_t body = length.empty() ? 0 : strtoul(length.c_str(), nullptr, 10);
        if (body > kMaxReply) Fail(std::string(method) + ": body of " + length + " bytes");
        while (in.size() < body)
            Fill(method);
        std::string out = in.substr(0, body);
        in.erase(0, body);
        return out;
    }

    int fd;
    std::string head;  // of the last reply
    std::string in;

private:
    void Fill(const char* method) {
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            Fail(std::string(method) + ": no reply (" + (r == 0 ? "closed" : strerror(errno)) +
                 ")");
        in.append(buf, size_t(r));
        if (in.size() > 2 * kMaxReply) Fail(std::string(method) + ": reply too long");
    }
    int cseq = 0;
};

// The a=control of each m= section of an SDP.
std::vector<std::string> TrackControls(const std::string& sdp) {
    std::vector<std::string> controls;
    size_t p = 0;
    while (p < sdp.size()) {
        size_t e = sdp.find_first_of("\r\n", p);
        std::string line = sdp.substr(p, e == std::string::npos ? e : e - p);
        p = e == std::string::npos ? sdp.size() : e + 1;
        if (line.compare(0, 2, "m=") == 0) {
            if (controls.size() == kMaxTracks) Fail("DESCRIBE: more than 8 media");
            controls.emplace_back();
        } else if (line.compare(0, 10, "a=control:") == 0 && !controls.empty()) {
            controls.back() = line.substr(10);
        }
    }
    for (const std::string& c : controls)
        if (c.empty()) Fail("DESCRIBE: a medium without a=control");
    if (controls.empty()) Fail("DESCRIBE: no medium");
    return controls;
}

// Binds an RTP/RTCP pair of UDP sockets on 127.0.0.1, the RTP port even.
uint16_t BindPair(int fds[2]) {
    for (int tries = 0; tries < 50; ++tries) {
        fds[0] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        fds[1] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fds[0], (sockaddr*)&a, sizeof a) == 0 &&
            getsockname(fds[0], (sockaddr*)&a, &len) == 0 && ntohs(a.sin_port) % 2 == 0) {
            uint16_t port = ntohs(a.sin_port);
            a.sin_port = htons(uint16_t(port + 1));
            if (bind(fds[1], (sockaddr*)&a, sizeof a) == 0) {
                int size = 4 << 20;  // a key frame's burst, as a client asks for
                setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
                return port;
            }
        }
        close(fds[0]);
        close(fds[1]);
    }
    Fail("cannot bind an even UDP port pair");
}

void Usage() {
    fprintf(stderr,
            "usage: zrbench-floor [--seconds S] rtsp://127.0.0.1:PORT/stream...\n"
            "       zrbench-floor [--seconds S] rtspu://127.0.0.1:PORT/stream...  (UDP)\n");
    exit(2);
}

}  // namespace

// One stream set up: its control connection and, over UDP, its RTP and RTCP sockets.
struct Stream {
    int control = -1;
    std::vector<int> udp;
    size_t tracks = 0;
    size_t early = 0;  // media bytes read with the PLAY reply
};

Stream SetUp(const std::string& arg) {
    bool udp = arg.compare(0, 8, "rtspu://") == 0;
    if (!udp && arg.compare(0, 7, "rtsp://") != 0) Usage();
    std::string rest = arg.substr(udp ? 8 : 7);
    std::string authority = rest.substr(0, rest.find('/'));
    size_t colon = authority.find(':');
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port =
        htons(uint16_t(colon == std::string::npos ? 554 : atoi(&authority[colon + 1])));
    if (inet_pton(AF_INET, authority.substr(0, colon).c_str(), &server.sin_addr) != 1) Usage();
    const std::string url = "rtsp://" + rest;

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{kReplySeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, (sockaddr*)&server, sizeof server) != 0)
        Fail("cannot connect to " + authority + ": " + strerror(errno));
    Control control(fd);
    std::string sdp = control.Request("DESCRIBE", url, "Accept: application/sdp\r\n");
    std::string base = HeaderOf(control.head, "Content-Base");
    if (base.empty()) base = url;
    std::string session;
    Stream out;
    out.control = fd;
    std::vector<std::string> controls = TrackControls(sdp);
    out.tracks = controls.size();
    for (size_t i = 0; i < controls.size(); ++i) {
        const std::string& c = controls[i];
        std::string trackUrl =
            c.compare(0, 7, "rtsp://") == 0 ? c : base + (base.back() == '/' ? "" : "/") + c;
        std::string transport;
        if (udp) {
            int pair[2];
            uint16_t port = BindPair(pair);
            out.udp.insert(out.udp.end(), pair, pair + 2);
            transport = "RTP/AVP;unicast;client_port=" + std::to_string(port) + "-" +
                        std::to_string(port + 1);
        } else {
            transport = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * i) + "-" +
                        std::to_string(2 * i + 1);
        }
        control.Request("SETUP", trackUrl,
                        "Transport: " + transport + "\r\n" +
                            (session.empty() ? "" : "Session: " + session + "\r\n"));
        if (HeaderOf(control.head, "Transport").empty()) Fail("SETUP answered no Transport");
        if (session.empty()) session = HeaderOf(control.head, "Session");
        session = session.substr(0, session.find(';'));
        if (session.empty()) Fail("SETUP answered no Session");
    }
    control.Request("PLAY", url, "Session: " + session + "\r\nRange: npt=0.000-\r\n");
    out.early = udp ? 0 : control.in.size();
    return out;
}

int main(int argc, char** argv) {
    double seconds = 0;
    std::vector<std::string> urls;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
            seconds = atof(argv[++i]);
        else if (argv[i][0] != '-')
            urls.push_back(argv[i]);
        else
            Usage();
    }
    if (urls.empty()) Usage();
    // A stream takes up to five descriptors.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    const bool udp = urls[0].compare(0, 8, "rtspu://") == 0;

    // Signals wait until the streams are set up; epoll_pwait lets them in.
    sigset_t stops, open;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, &open);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    signal(SIGPIPE, SIG_IGN);

    std::vector<Stream> streams;
    for (const std::string& u : urls)
        streams.push_back(SetUp(u));
    uint64_t bytes = 0, datagrams = 0, reads = 0, wakeups = 0;
    int ep = epoll_create1(0);
    std::vector<bool> isControl;
    for (const Stream& st : streams) {
        bytes += st.early;
        std::vector<int> watched = st.udp;
        watched.push_back(st.control);  // over UDP, only to see the server close it
        for (int w : watched) {
            fcntl(w, F_SETFL, fcntl(w, F_GETFL) | O_NONBLOCK);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = w;
            if (epoll_ctl(ep, EPOLL_CTL_ADD, w, &ev) != 0)
                Fail(std::string("epoll: ") + strerror(errno));
            if (size_t(w) >= isControl.size()) isControl.resize(size_t(w) + 1);
            isControl[size_t(w)] = w == st.control;
        }
    }
    static char stream[kStreamBuffer];
    static char slots[kBatch][kMaxDatagram];
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    for (unsigned k = 0; k < kBatch; ++k) {
        iovs[k] = {slots[k], kMaxDatagram};
        msgs[k] = mmsghdr{};
        msgs[k].msg_hdr.msg_iov = &iovs[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
    }
    const double start = Now();
    bool closed = false;
    static epoll_event events[256];
    while (!gStop && !closed) {
        int wait = -1;
        if (seconds > 0) {
            double left = start + seconds - Now();
            if (left <= 0) break;
            wait = int(left * 1000) + 1;
        }
        int n = epoll_pwait(ep, events, 256, wait, &open);
        if (n > 0) ++wakeups;
        for (int e = 0; e < n; ++e) {
            int s = events[e].data.fd;
            for (;;) {
                ssize_t r;
                const bool ctl = isControl[size_t(s)];
                if (ctl) {
                    r = recv(s, stream, sizeof stream, 0);
                    if (r > 0 && !udp) bytes += uint64_t(r);
                } else {
                    r = recvmmsg(s, msgs, kBatch, 0, nullptr);
                    for (ssize_t k = 0; k < r; ++k)
                        bytes += msgs[k].msg_len;
                    if (r > 0) datagrams += uint64_t(r);
                }
                if (r > 0) {
                    ++reads;
                    continue;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r == 0 ? ctl : errno != EAGAIN && errno != EWOULDBLOCK) closed = true;
                break;
            }
        }
    }
    printf(
        "{\"event\":\"summary\",\"transport\":\"%s\",\"streams\":%zu,\"tracks\":%zu,\"bytes\":%llu,"
        "\"datagrams\":%llu,\"reads\":%llu,\"wakeups\":%llu,\"seconds\":%.3f}\n",
        udp ? "udp" : "tcp", streams.size(), streams[0].tracks, (unsigned long long)bytes,
        (unsigned long long)datagrams, (unsigned long long)reads, (unsigned long long)wakeups,
        Now() - start);
    return 0;
}
