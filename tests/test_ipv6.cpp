// IPv6 through the whole path: the readers of Transport and SDP, the connect order of a name's
// addresses, sessions on ::1 over interleaved TCP, UDP, the HTTP tunnel and multicast, a zone
// that only the socket sees, a name with both families whose IPv6 side is refused or a
// blackhole (beside a healthy stream), and GStreamer's server on ::1 played by the module and
// by FFmpeg.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rtp/rtpsdp.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtsptransport.h"
#include "support/fault_rig.h"
#include "support/ffprobe.h"
#include "support/gst_server.h"
#include "support/netns.h"
#include "support/rtp_recorder.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/zrresolver.h"
#include "support/zrsocket.h"

namespace {

using Clock = std::chrono::steady_clock;
// Upper limit in milliseconds for one wait of a session test. A wait ends as soon as its condition
// holds, so a larger value slows only a failing run.
const int kWaitMs = 5000;

// Measured on the steady clock, so a change of the wall clock cannot bend a limit. The result is
// cut to whole milliseconds: 249.9 ms reads as 249.
int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------
// Small socket helpers of either family.

bool ToSockaddr(const char* ip, uint16_t port, sockaddr_storage& out, socklen_t& length) {
    CZrSockAddr a;
    // When the text does not parse, out and length stay unset, so a caller may use them only after
    // a true result.
    if (!a.Parse(ip, port)) return false;
    // The length differs between the families, and bind, connect and sendto must be given the one
    // that fits. Zero stands for an address that could not be converted.
    length = socklen_t(a.ToSockaddr(&out, sizeof(out)));
    return length != 0;
}

// Port 0 lets the kernel choose a free port, which LocalAddress then reads back. The caller owns
// the descriptor and closes it; every failure, including an address that does not parse, comes
// back as -1.
int BoundUdp(const char* ip, uint16_t port = 0) {
    sockaddr_storage a;
    socklen_t n;
    if (!ToSockaddr(ip, port, a, n)) return -1;
    int fd = socket(a.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The address the kernel really bound, and so the way to learn a port that was asked for as 0. If
// getsockname fails, the result is a default-constructed address.
CZrSockAddr LocalAddress(int fd) {
    sockaddr_storage a{};
    socklen_t n = sizeof(a);
    CZrSockAddr out;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        out.FromSockaddr(reinterpret_cast<sockaddr*>(&a), n);
    return out;
}

// True means that the kernel took the whole datagram, not that anyone received it. The test with a
// stranger's datagram relies on this: its send succeeds although the track must never see the
// packet.
bool SendTo(int fd, const char* ip, uint16_t port, const std::string& bytes) {
    sockaddr_storage a;
    socklen_t n;
    if (!ToSockaddr(ip, port, a, n)) return false;
    return sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), n) ==
           ssize_t(bytes.size());
}

// A listening TCP socket on ip:port (IPv6 alone for an IPv6 address), -1 on failure.
int Listen(const char* ip, uint16_t port, int backlog) {
    sockaddr_storage a;
    socklen_t n;
    if (!ToSockaddr(ip, port, a, n)) return -1;
    int fd = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Keeps an IPv6 listener from also taking IPv4 connections. It has to come before bind,
    // because Linux refuses to change the option on a bound socket.
    if (a.ss_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The timestamp follows from the sequence number: packet 1 carries 9000 and packet 2 carries
// 18000, which is 100 ms apart on the 90 kHz video clock. ExpectMedia compares timestamp, SSRC and
// payload with these same values, so the two must be changed together.
std::string VideoRtp(uint16_t sequence) {
    return zrtest::RtpPacket(96, sequence, 9000u * sequence, true, "\x65\x88\x84", 0x0A0B0C0D);
}

// Three packets with sequences 100 to 102 and timestamps 0, 160 and 320. Payload type 8 has one
// byte per sample at 8000 Hz, so 160 bytes are 20 ms and the timestamp grows by the payload's
// length.
std::vector<std::string> AudioRtp() {
    std::vector<std::string> packets;
    for (uint16_t s = 0; s < 3; ++s)
        packets.push_back(
            zrtest::RtpPacket(8, uint16_t(100 + s), 160u * s, false, std::string(160, '\xD5')));
    return packets;
}

// Swaps the track's media object for one that records packets. The SSRC must be read before the
// old object is deleted, and the swap must happen before the server sends media, or the first
// packets would be missing from the record. The caller gets a pointer for reading only; the track
// holds the recorder from then on.
CRTPRecorder* RecordTrack(CRTPSocket* track) {
    CRTPRecorder* recorder = new CRTPRecorder(track);
    recorder->ssrc = track->media->ssrc;
    delete track->media;
    track->media = recorder;
    return recorder;
}

// ---------------------------------------------------------------------------------------------
// Readers.

TEST(Ipv6Readers, TransportAddressesOfEitherFamily) {
    // Bracketed and bare IPv6 addresses must come out as the same text, and a field that is absent
    // as an empty string. The last row pins the odd input: a lone opening bracket is kept as it
    // stands, while an empty pair of brackets gives an empty address.
    struct {
        const char* value;
        const char* destination;
        const char* source;
    } cases[] = {
        {"RTP/AVP;multicast;destination=ff15::1:2:3;port=5002-5003", "ff15::1:2:3", ""},
        {"RTP/AVP;multicast;destination=[ff15::1:2:3];port=5002-5003", "ff15::1:2:3", ""},
        {"RTP/AVP;unicast;source=2001:db8::9;server_port=7000-7001", "", "2001:db8::9"},
        {"RTP/AVP;unicast;source=[2001:db8::9];destination=[2001:db8::1]", "2001:db8::1",
         "2001:db8::9"},
        {"RTP/AVP;multicast;destination=239.1.1.1;source=10.0.0.9", "239.1.1.1", "10.0.0.9"},
        {"RTP/AVP;unicast;destination=[;source=[]", "[", ""},
    };
    for (const auto& c : cases) {
        const CRTPTransportValue v = ParseTransportValue(c.value, std::strlen(c.value));
        EXPECT_STREQ(v.destination, c.destination) << c.value;
        EXPECT_STREQ(v.source, c.source) << c.value;
    }
}

TEST(Ipv6Readers, SdpConnectionAddressOfEitherFamily) {
    // Whatever follows the slash, a TTL or a group count, is cut from the address. The row with
    // the unknown address type shows that such a line is passed over: parsing still returns 0 and
    // hasConnection stays false.
    struct {
        const char* connection;
        bool has;
        const char* address;
    } cases[] = {
        {"c=IN IP6 ff15::1:2:3\r\n", true, "ff15::1:2:3"},
        {"c=IN IP6 ff15::1:2:3/3\r\n", true, "ff15::1:2:3"},  // three groups from that one
        {"c=IN IP6 ::\r\n", true, "::"},
        {"c=IN IP4 239.1.1.1/16\r\n", true, "239.1.1.1"},
        {"c=IN IP4 0.0.0.0\r\nc=IN IP6 ff15::9\r\n", true, "ff15::9"},  // the last one counts
        {"c=IN IP7 ::1\r\n", false, ""},
    };
    for (const auto& c : cases) {
        const std::string sdp = std::string("v=0\r\n") + c.connection +
                                "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
        CSdpDescription d;
        EXPECT_EQ(ParseSdp(sdp.data(), sdp.size(), d), 0) << c.connection;
        EXPECT_EQ(d.hasConnection, c.has) << c.connection;
        EXPECT_EQ(d.connectionAddress, c.address) << c.connection;
    }
}

// RFC 8305 section 4: IPv6 first, then the families in turn, each in the resolver's order.
TEST(Ipv6Readers, ConnectOrderInterleavesTheFamilies) {
    // Builds address lists with one fixed port, for the input as well as for the expected order,
    // so a comparison can differ only in the addresses and their sequence.
    auto list = [](std::vector<const char*> texts) {
        std::vector<CZrSockAddr> out;
        for (const char* t : texts) {
            CZrSockAddr a;
            EXPECT_TRUE(a.Parse(t, 554)) << t;
            out.push_back(a);
        }
        return out;
    };
    // In the first row the two IPv4 addresses come first from the resolver, yet the order starts
    // with IPv6 and then alternates. In the second the single IPv4 address takes second place and
    // the remaining IPv6 ones follow without a partner. The third shows that a repeated address is
    // tried once, the last that an empty list stays empty.
    struct {
        std::vector<const char*> in;
        std::vector<const char*> out;
    } cases[] = {
        {{"192.0.2.1", "192.0.2.2", "2001:db8::1", "2001:db8::2"},
         {"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"}},
        {{"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"},
         {"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"}},
        {{"192.0.2.1", "192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}},
        {{"::1"}, {"::1"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const std::vector<CZrSockAddr> got = CZrResolver::ConnectOrder(list(c.in));
        EXPECT_EQ(got, list(c.out)) << (c.in.empty() ? "(none)" : c.in[0]);
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions against the scripted server on ::1.

class Ipv6Session : public ::testing::Test {
protected:
    // Only the address is set here. Each test installs its handler and starts the server itself,
    // and the address has to be known before that start.
    void SetUp() override { server.SetListenAddress("::1"); }
    // Brings a session up to the point where media may be sent: both tracks playing, both SETUP
    // requests checked, the video recorder in place. The track base is passed apart from the URL
    // because the client may be given an rtspu or rtsph URL while its requests still name the rtsp
    // one.
    void Play(const std::string& url, const std::string& trackBase) {
        ASSERT_EQ(session.Connect(url), 0);
        ASSERT_TRUE(session.PollUntil(
            [&] {
                CRTSPClient* c = session.client;
                return c->videoTrack != nullptr && c->audioTrack != nullptr &&
                       c->videoTrack->state == TRACK_PLAYING &&
                       c->audioTrack->state == TRACK_PLAYING;
            },
            kWaitMs))
            << "last pass " << session.lastPoll;
        // Video is set up before audio, so index 0 is the video track's request and index 1 the
        // audio track's. Their Transport headers are kept for the tests, which know what each
        // transport should ask for.
        std::vector<zrtest::Request> setups = server.RequestsOf("SETUP");
        ASSERT_EQ(setups.size(), 2u);
        EXPECT_EQ(setups[0].url, trackBase + "/trackID=0");
        EXPECT_EQ(setups[1].url, trackBase + "/trackID=1");
        videoTransport = setups[0].Header("Transport");
        audioTransport = setups[1].Header("Transport");
        // Only the video track gets a recorder. Audio keeps its own media object, so it still
        // comes out as frames and one session shows both the raw packets and the delivered data.
        video = RecordTrack(session.client->videoTrack);
    }
    // Two video packets and three audio ones sent (by send), then the exact records and frames.
    void ExpectMedia() {
        // The wait asks for at least two packets, the check below for exactly two. A foreign or
        // repeated packet that reached the track by then makes the count wrong. For audio two
        // frames out of the three packets sent are enough.
        ASSERT_TRUE(session.PollUntil([&] { return video->packets.size() >= 2; }, kWaitMs));
        ASSERT_TRUE(session.PollUntil([&] { return session.events.Frames() >= 2; }, kWaitMs));
        ASSERT_EQ(video->packets.size(), 2u);
        for (uint16_t s = 1; s <= 2; ++s) {
            const RecordedRtp& r = video->packets[s - 1];
            EXPECT_EQ(r.sequence, s);
            EXPECT_EQ(r.timestamp, 9000u * s);
            EXPECT_EQ(r.ssrc, 0x0A0B0C0Du);
            EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "\x65\x88\x84");
        }
        // A frame must hold one whole audio payload of 160 bytes. A frame from the video track
        // would fail here too, since its packets go to the recorder.
        for (const zrtest::EventLog::Frame& f : session.events.FrameList())
            EXPECT_EQ(f.data, std::string(160, '\xD5'));
    }
    // Every request the server read names the URL as written, brackets kept.
    void ExpectRequestUrls(const std::string& prefix) {
        for (const zrtest::Request& r : server.Requests()) {
            // Replies of the client have no URL, and the tunnel's own GET and POST are HTTP
            // requests that carry a path, so neither is compared.
            if (r.IsResponse() || r.version != "RTSP/1.0") continue;
            EXPECT_EQ(r.url.compare(0, prefix.size(), prefix), 0) << r.method << " " << r.url;
        }
    }

    zrtest::ScriptedServer server;
    zrtest::SessionDriver session;
    CRTPRecorder* video = nullptr;
    std::string videoTransport, audioTransport;
};

TEST_F(Ipv6Session, InterleavedTcp) {
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    ASSERT_EQ(server.Start(), 0);
    const std::string base = server.Url("/live");
    // The first 13 characters are the scheme, the bracketed address and the colon before the port.
    ASSERT_EQ(base.compare(0, 13, "rtsp://[::1]:"), 0);
    Play(base, base);
    // Video takes channels 0 and 1, for RTP and RTCP. Audio follows on the next pair, which is why
    // its packets are sent on channel 2 below.
    EXPECT_EQ(videoTransport, "RTP/AVP/TCP;unicast;interleaved=0-1");
    EXPECT_TRUE(session.client->control.GetPeerAddress().IsV6());
    for (uint16_t s = 1; s <= 2; ++s)
        ASSERT_TRUE(server.SendInterleaved(0, VideoRtp(s)));
    for (const std::string& p : AudioRtp())
        ASSERT_TRUE(server.SendInterleaved(2, p));
    ExpectMedia();
    ExpectRequestUrls(base);
}

// A Content-Base and an absolute a=control naming the bracketed address are the URLs SETUP names.
TEST_F(Ipv6Session, ContentBaseAndAbsoluteControlKeepTheBrackets) {
    // The server starts before it has a handler, because the SDP and the Content-Base must contain
    // the port that start chose. The handler is in place before the client connects.
    ASSERT_EQ(server.Start(), 0);
    const std::string root = "rtsp://[::1]:" + std::to_string(server.Port());
    // The video control is an absolute URL and must be used as it is. The audio control is
    // relative and must be joined to the Content-Base.
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=Session\r\nt=0 0\r\n"
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=control:" +
        root +
        "/abs/trackID=0\r\n"
        "m=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\n";
    zrtest::Handler standard = zrtest::StandardScript(sdp);
    server.OnRequest([standard, sdp, root](const zrtest::Request& r) {
        // Only the DESCRIBE reply is replaced. Its base path differs from the request's path, so a
        // client that resolved trackID=1 against /live instead of /base/ would be caught by the
        // SETUP check.
        if (r.method != "DESCRIBE") return standard(r);
        return zrtest::Reply(
            r, 200, "Content-Base: " + root + "/base/\r\nContent-Type: application/sdp\r\n", sdp);
    });
    ASSERT_EQ(session.Connect(server.Url("/live")), 0);
    ASSERT_TRUE(
        session.PollUntil([&] { return session.events.Has(STREAM_EVENT_STATE, 0); }, kWaitMs));
    std::vector<zrtest::Request> setups = server.RequestsOf("SETUP");
    ASSERT_EQ(setups.size(), 2u);
    EXPECT_EQ(setups[0].url, root + "/abs/trackID=0");
    EXPECT_EQ(setups[1].url, root + "/base/trackID=1");
}

// The tracks' sockets are of the control connection's family, connected to the server: a
// stranger's datagram is refused, the server's reach the tracks.
TEST_F(Ipv6Session, UdpSocketsOfTheControlFamily) {
    // The server's RTP and RTCP ports, side by side.
    int serverRtp = -1, serverRtcp = -1;
    // The kernel picks the RTP port and the RTCP socket then needs the very next one, say 40000
    // and 40001. That neighbour may be in use, so the pair is tried up to 20 times, and each new
    // try first closes the RTP socket of the one before.
    for (int i = 0; i < 20 && serverRtcp < 0; ++i) {
        if (serverRtp >= 0) close(serverRtp);
        serverRtp = BoundUdp("::1");
        ASSERT_GE(serverRtp, 0);
        serverRtcp = BoundUdp("::1", uint16_t(LocalAddress(serverRtp).GetPort() + 1));
    }
    ASSERT_GE(serverRtcp, 0);
    zrtest::ScriptOptions options;
    // Both tracks are served from this one pair of sockets; the test tells them apart by the
    // client port it sends to.
    options.serverRtpPort = LocalAddress(serverRtp).GetPort();
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true), options));
    ASSERT_EQ(server.Start(), 0);
    // The rtspu scheme selects UDP, while the requests go on naming the rtsp URL. That is why the
    // two arguments differ.
    Play(server.Url("/live", "rtspu"), server.Url("/live"));
    CRTPSocket* v = session.client->videoTrack;
    CRTPSocket* a = session.client->audioTrack;
    EXPECT_EQ(videoTransport, "RTP/AVP;unicast;client_port=" + std::to_string(v->clientRtpPort) +
                                  "-" + std::to_string(v->clientRtcpPort));
    // RTP convention: an even port for RTP and the odd one after it for RTCP.
    EXPECT_EQ(v->clientRtpPort % 2, 0);
    EXPECT_EQ(v->clientRtcpPort, v->clientRtpPort + 1);
    for (int fd : {v->rtpSocket, v->rtcpSocket, a->rtpSocket, a->rtcpSocket})
        EXPECT_TRUE(LocalAddress(fd).IsV6()) << fd;
    EXPECT_STREQ(v->destination, "::1");
    EXPECT_EQ(v->transport, TRANSPORT_UDP);

    // What the client sends goes out over IPv6 too: the first datagram from each RTP port, and
    // a receiver report to the RTCP port.
    auto receive = [](int fd, CZrSockAddr& from) {
        pollfd p = {fd, POLLIN, 0};
        uint8_t bytes[1500];
        sockaddr_storage a{};
        socklen_t n = sizeof(a);
        // If nothing arrives within 2 s the result is an empty string and the sender's address is
        // left as it was, so the checks that follow fail instead of the test hanging.
        if (poll(&p, 1, 2000) != 1) return std::string();
        const ssize_t got =
            recvfrom(fd, bytes, sizeof(bytes), 0, reinterpret_cast<sockaddr*>(&a), &n);
        from.FromSockaddr(reinterpret_cast<sockaddr*>(&a), n);
        return std::string(reinterpret_cast<char*>(bytes), got > 0 ? size_t(got) : 0);
    };
    CZrSockAddr from;
    receive(serverRtp, from);
    EXPECT_TRUE(from.IsV6());
    // Both tracks send to the same server port, and which datagram arrives first is not fixed, so
    // either track's port is accepted.
    EXPECT_TRUE(from.GetPort() == v->clientRtpPort || from.GetPort() == a->clientRtpPort);
    const std::string report = receive(serverRtcp, from);
    // Eight bytes are the RTCP header and the sender's SSRC, the least a receiver report can have.
    // The packet type is in the second byte.
    ASSERT_GE(report.size(), 8u);
    EXPECT_EQ(uint8_t(report[1]), 201);  // RR
    EXPECT_TRUE(from.IsV6());

    // The stranger has the right address but another port. Its packet, sequence 50, is sent ahead
    // of the server's, so if the track's socket took it, it would be the first record and
    // ExpectMedia would fail on it.
    const int stranger = BoundUdp("::1");
    ASSERT_TRUE(SendTo(stranger, "::1", v->clientRtpPort, VideoRtp(50)));
    for (uint16_t s = 1; s <= 2; ++s)
        ASSERT_TRUE(SendTo(serverRtp, "::1", v->clientRtpPort, VideoRtp(s)));
    for (const std::string& p : AudioRtp())
        ASSERT_TRUE(SendTo(serverRtp, "::1", a->clientRtpPort, p));
    ExpectMedia();
    close(stranger);
    close(serverRtp);
    close(serverRtcp);
}

// The tunnel's GET and POST carry Host: [addr]:port; the media comes back through the GET.
TEST_F(Ipv6Session, TunnelHostIsTheBracketedAddressAndPort) {
    server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(true)));
    ASSERT_EQ(server.Start(), 0);
    Play(server.Url("/live", "rtsph"), server.Url("/live"));
    const std::string host = "[::1]:" + std::to_string(server.Port());
    std::vector<zrtest::Request> get = server.RequestsOf("GET");
    std::vector<zrtest::Request> post = server.RequestsOf("POST");
    // The whole session must run over a single GET and a single POST, so a tunnel that was opened
    // twice fails here.
    ASSERT_EQ(get.size(), 1u);
    ASSERT_EQ(post.size(), 1u);
    EXPECT_EQ(get[0].Header("Host"), host);
    EXPECT_EQ(post[0].Header("Host"), host);
    for (uint16_t s = 1; s <= 2; ++s)
        ASSERT_TRUE(server.SendInterleaved(0, VideoRtp(s)));
    for (const std::string& p : AudioRtp())
        ASSERT_TRUE(server.SendInterleaved(2, p));
    ExpectMedia();
    // Inside the tunnel the RTSP requests must still name the rtsp URL, although the client was
    // given an rtsph one.
    ExpectRequestUrls(server.Url("/live"));
}

// An SDP that names an IPv6 group (c=IN IP6) asks for multicast; the reply's group is joined with
// the IPv6 options, and its datagrams reach the tracks where this kernel loops them back.
TEST_F(Ipv6Session, MulticastGroupOfAnIPv6Sdp) {
    ZR_IN_PRIVATE_NETNS();
    // Sends multicast through the loopback interface of the new namespace. The trailing true makes
    // the command succeed even where the route cannot be added; the probe further down then finds
    // out whether multicast works.
    ASSERT_EQ(std::system("ip -6 route add ff00::/8 dev lo table local 2>/dev/null; true"), 0);
    const std::string sdp =
        "v=0\r\no=- 1 1 IN IP6 ::1\r\ns=Session\r\nc=IN IP6 ff15::1:2:3\r\n"
        "t=0 0\r\nm=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
        "a=control:trackID=0\r\nm=audio 0 RTP/AVP 8\r\na=control:trackID=1\r\n";
    zrtest::Handler standard = zrtest::StandardScript(sdp);
    server.OnRequest([standard](const zrtest::Request& r) {
        if (r.method != "SETUP") return standard(r);
        // The two tracks share one group and differ only in their ports, so the reply has to be
        // chosen by the track named in the request's URL.
        const bool audio = r.url.find("trackID=1") != std::string::npos;
        return zrtest::Reply(r, 200,
                             std::string("Session: 12345678;timeout=60\r\nTransport: RTP/AVP;"
                                         "multicast;destination=[ff15::1:2:3];port=") +
                                 (audio ? "5004-5005" : "5002-5003") + ";ttl=1\r\n");
    });
    ASSERT_EQ(server.Start(), 0);
    Play(server.Url("/live"), server.Url("/live"));
    // The client names no ports for multicast: the group and the ports come from the server's
    // reply.
    EXPECT_EQ(videoTransport, "RTP/AVP;multicast");
    CRTPSocket* v = session.client->videoTrack;
    CRTPSocket* a = session.client->audioTrack;
    EXPECT_EQ(v->transport, TRANSPORT_MULTICAST);
    // The reply has the group in brackets, the track keeps it without them.
    EXPECT_STREQ(v->destination, "ff15::1:2:3");
    ASSERT_GE(v->rtpSocket, 0);
    EXPECT_TRUE(LocalAddress(v->rtpSocket).IsV6());
    EXPECT_EQ(LocalAddress(v->rtpSocket).GetPort(), 5002);
    EXPECT_EQ(LocalAddress(a->rtpSocket).GetPort(), 5004);

    const int sender = BoundUdp("::1");
    // Multicast from this socket must leave through lo, where the tracks have joined. IPv6 takes
    // the interface as an index, not as an address.
    const unsigned loopback = if_nametoindex("lo");
    setsockopt(sender, IPPROTO_IPV6, IPV6_MULTICAST_IF, &loopback, sizeof(loopback));
    // A probe on a socket of the test's own, joined to another group on the same interface.
    const int probe = BoundUdp("::", 5010);
    // The interface index stays 0, which leaves the choice to the kernel's routes.
    ipv6_mreq join{};
    inet_pton(AF_INET6, "ff15::99", &join.ipv6mr_multiaddr);
    setsockopt(probe, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof(join));
    SendTo(sender, "ff15::99", 5010, "probe");
    pollfd p = {probe, POLLIN, 0};
    // The probe uses a group and port of its own, so its datagram cannot end up in the tracks'
    // records. One second is allowed for it to come back.
    const bool loops = poll(&p, 1, 1000) == 1;
    close(probe);
    // The skip comes this late on purpose: the SDP, the SETUP exchange and the joined sockets have
    // been checked by now, and only the delivery of media depends on the kernel.
    if (!loops) {
        close(sender);
        GTEST_SKIP() << "this kernel does not loop IPv6 multicast back on lo";
    }
    for (uint16_t s = 1; s <= 2; ++s)
        ASSERT_TRUE(SendTo(sender, "ff15::1:2:3", 5002, VideoRtp(s)));
    for (const std::string& packet : AudioRtp())
        ASSERT_TRUE(SendTo(sender, "ff15::1:2:3", 5004, packet));
    ExpectMedia();
    close(sender);
}

// A Digest server: 401 until the request carries a credential.
zrtest::Handler DigestScript(const std::string& sdp) {
    zrtest::Handler standard = zrtest::StandardScript(sdp);
    return [standard](const zrtest::Request& r) {
        // Looks only for the presence of a credential, not at whether it is right. OPTIONS and the
        // tunnel's HTTP requests pass without one, so the challenge first meets the client on a
        // later RTSP request such as DESCRIBE.
        if (r.version == "RTSP/1.0" && r.method != "OPTIONS" && !r.HasHeader("Authorization"))
            return zrtest::Reply(r, 401,
                                 "WWW-Authenticate: Digest realm=\"cam\", nonce=\"n1\"\r\n");
        return standard(r);
    };
}

// A link-local address needs its zone to be reached at all: the zone goes to the socket and
// nowhere else (request lines, Digest uri, the tunnel's Host).
TEST_F(Ipv6Session, ZoneReachesTheSocketAndNoRequest) {
    ZR_IN_PRIVATE_NETNS();
    ASSERT_EQ(std::system("ip -6 addr add fe80::1/64 dev lo"), 0);
    server.SetListenAddress("fe80::1%lo");
    server.OnRequest(DigestScript(zrtest::SimpleSdp(true)));
    ASSERT_EQ(server.Start(), 0);
    const std::string port = std::to_string(server.Port());
    // The host as it must appear on the wire, in brackets, with the port and without the zone.
    const std::string written = "[fe80::1]:" + port;
    for (const char* scheme : {"rtsp", "rtsph"}) {
        SCOPED_TRACE(scheme);
        zrtest::SessionDriver s;
        // In a URL the percent sign of a zone is itself escaped, so %25lo stands for the zone lo.
        // The user and password are there so that the client can answer the Digest challenge.
        ASSERT_EQ(s.Connect(std::string(scheme) + "://u:p@[fe80::1%25lo]:" + port + "/live"), 0);
        ASSERT_TRUE(s.PollUntil([&] { return s.events.Has(STREAM_EVENT_STATE, 0); }, kWaitMs))
            << "last pass " << s.lastPoll;
        s.Stop();
    }
    int digests = 0;
    for (const zrtest::Request& r : server.Requests()) {
        if (r.IsResponse()) continue;
        // Searches the request's whole text, so a zone left in any header is found, escaped or
        // not.
        EXPECT_EQ(r.text.find('%'), std::string::npos) << r.head;
        // RTSP requests are checked by their URL, where 7 is the length of the rtsp scheme and its
        // slashes. The tunnel's GET and POST are checked by their Host header instead.
        if (r.version == "RTSP/1.0")
            EXPECT_EQ(r.url.compare(0, 7 + written.size(), "rtsp://" + written), 0) << r.url;
        else
            EXPECT_EQ(r.Header("Host"), written) << r.head;
        const std::string authorization = r.Header("Authorization");
        if (authorization.find("Digest") != 0) continue;
        ++digests;
        EXPECT_NE(authorization.find("uri=\"rtsp://" + written + "/live"), std::string::npos)
            << authorization;
    }
    // A lower limit that keeps the loop above from passing merely because no request carried a
    // Digest header.
    EXPECT_GE(digests, 4);

    // Without its zone the address cannot be reached: the connect fails at once.
    zrtest::SessionDriver bare;
    // The failure may show in Connect itself or only while the session is polled, and both count.
    // What must not happen is that the session plays.
    const int32_t r = bare.Connect("rtsp://[fe80::1]:" + port + "/live");
    EXPECT_TRUE(r < 0 ||
                !bare.PollUntil([&] { return bare.events.Has(STREAM_EVENT_STATE, 0); }, 1000));
}

TEST(Ipv6Start, BadBracketsAreAClearError) {
    // A bracket that is never closed, a doubled pair, and text between the closing bracket and the
    // path. SetUrl takes all three; the host is judged by Start.
    for (const char* url : {"rtsp://[::1/live", "rtsp://[[::1]]/live", "rtsp://[::1]x/live"}) {
        SCOPED_TRACE(url);
        // The capture and the event log must be in place before Start, because the message and the
        // failed state are both expected as soon as it returns, with no polling in between.
        zrtest::PrintCapture capture;
        zrtest::EventLog events;
        CRTSPClient* client = new CRTSPClient();
        events.AttachTo(client);
        ASSERT_EQ(client->SetUrl(url), 0);
        EXPECT_EQ(client->Start(), ZR_EINVAL);
        EXPECT_TRUE(events.Has(STREAM_EVENT_STATE, ZR_STATE_FAILED));
        EXPECT_TRUE(capture.Contains("Bad host: an IPv6 address is written [addr]"));
        client->Release();
    }
}

// ---------------------------------------------------------------------------------------------
// A name that resolves to both families, served by a DNS server of the test's own inside a
// private network namespace (its /etc/resolv.conf names it): A 127.0.0.1 and AAAA ::1.

const char kDualName[] = "dual.test";

class DnsStub {
public:
    bool Start() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return false;
        thread = std::thread([this] { Serve(); });
        return true;
    }
    ~DnsStub() {
        // The thread must have ended before the descriptor is closed, or it could go on polling a
        // number that some other socket has been given by then.
        stopping = true;
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }

private:
    void Serve() {
        uint8_t q[512];
        while (!stopping) {
            pollfd p = {fd, POLLIN, 0};
            // The short timeout lets the thread see the stop flag, so the destructor waits about
            // 50 ms at most.
            if (poll(&p, 1, 50) != 1) continue;
            sockaddr_storage from{};
            socklen_t n = sizeof(from);
            const ssize_t got =
                recvfrom(fd, q, sizeof(q), 0, reinterpret_cast<sockaddr*>(&from), &n);
            // The smallest possible query: a 12-byte header, the zero byte that ends the name, and
            // two bytes each for type and class.
            if (got < 17) continue;
            // The question: labels from byte 12, then type and class.
            size_t i = 12;
            std::string name;
            // Each label has its length in front of it. For dual.test the index goes from 12 to 17
            // to 22, where the zero byte ends the name. The type is then at 23 and the question
            // ends at 27. A label that claims more bytes than arrived is clamped, and the index
            // then runs past the end, so the next check drops the query.
            while (i < size_t(got) && q[i] != 0) {
                const size_t len = q[i];
                if (!name.empty()) name += '.';
                name.append(reinterpret_cast<const char*>(q + i + 1),
                            std::min(len, size_t(got) - i - 1));
                i += len + 1;
            }
            if (i + 5 > size_t(got)) continue;
            const uint16_t type = uint16_t(q[i + 1] << 8 | q[i + 2]);
            const size_t questionEnd = i + 5;
            // The reply begins as a copy of the query, which brings along the id and the question
            // that the resolver compares. Whatever came after the question is cut off, so the
            // counts of the later sections are cleared below.
            std::string r(reinterpret_cast<const char*>(q), questionEnd);
            const bool known = name == kDualName;
            const bool answer = known && (type == 1 || type == 28);
            // Marks the message as a reply with recursion desired; the next byte says that
            // recursion is available and carries the result code.
            r[2] = char(0x81);
            r[3] = char(known ? 0x80 : 0x83);  // NXDOMAIN for any other name
            r[6] = 0;
            // The known name asked for some other type gets a successful reply without a record,
            // which is not the same as a name that does not exist.
            r[7] = char(answer ? 1 : 0);
            r[8] = r[9] = r[10] = r[11] = 0;
            if (answer) {
                // The record's name is a pointer back to byte 12, where the question has it. After
                // the type come the class and a lifetime of 60 s. The string lengths are spelled
                // out because the literals contain zero bytes, at which they would otherwise end.
                r += std::string("\xc0\x0c\x00", 3) + char(type) +
                     std::string("\x00\x01\x00\x00\x00\x3c", 6);
                if (type == 1) {
                    r += std::string("\x00\x04\x7f\x00\x00\x01", 6);
                } else {
                    r += std::string("\x00\x10", 2) + std::string(15, '\0') + '\x01';
                }
            }
            sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), n);
        }
    }
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

// Runs the current test in a namespace whose resolver is the stub's.
#define ZR_WITH_DUAL_NAME()                                                              \
    char resolvConf[] = "/tmp/zr-resolv-XXXXXX";                                         \
    if (!InPrivateNetns()) {                                                             \
        int conf = mkstemp(resolvConf);                                                  \
        ASSERT_GE(conf, 0);                                                              \
        const std::string text = "nameserver 127.0.0.1\noptions timeout:2 attempts:2\n"; \
        ASSERT_EQ(write(conf, text.data(), text.size()), ssize_t(text.size()));          \
        close(conf);                                                                     \
        struct Remove {                                                                  \
            const char* path;                                                            \
            ~Remove() { unlink(path); }                                                  \
        } remove{resolvConf};                                                            \
        ZR_IN_PRIVATE_NETNS_WITH_RESOLVER(resolvConf);                                   \
    }                                                                                    \
    DnsStub dns;                                                                         \
    ASSERT_TRUE(dns.Start())

// Many lookups at once (a recorder starting its cameras) all get both families, IPv6 first.
TEST(DualStackName, ManyLookupsAtOnceGetBothFamilies) {
    ZR_WITH_DUAL_NAME();
    const int kLookups = 150;
    std::vector<std::unique_ptr<CZrResolver>> lookups;
    for (int i = 0; i < kLookups; ++i) {
        lookups.emplace_back(new CZrResolver());
        // All lookups are started before any is collected, so they are under way together.
        ASSERT_EQ(lookups.back()->Start(kDualName, 554), 0);
    }
    int answered = 0;
    const Clock::time_point start = Clock::now();
    std::vector<bool> done(kLookups, false);
    while (answered < kLookups && MsSince(start) < 10000) {
        for (int i = 0; i < kLookups; ++i) {
            // A lookup that has given its result must not be asked again. The others are polled in
            // turn, and the 10 s limit ends the loop if an answer never comes.
            if (done[i]) continue;
            addrinfo* list = nullptr;
            const int32_t r = lookups[i]->Finish(&list);
            if (r == CZrResolver::kPending) continue;
            done[i] = true;
            ++answered;
            ASSERT_EQ(r, 0) << "lookup " << i;
            // The order holds copies of the addresses, which is why the resolver's list can be
            // freed before the order is examined.
            const std::vector<CZrSockAddr> order = CZrResolver::ConnectOrder(list);
            freeaddrinfo(list);
            ASSERT_EQ(order.size(), 2u) << "lookup " << i;
            EXPECT_TRUE(order[0].IsV6());
            EXPECT_TRUE(order[1].IsV4());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(answered, kLookups);
}

// The IPv6 address of the name refuses (no server) or never answers (a listener whose accept
// queue is full drops the SYN): the IPv4 one is tried at once or 250 ms later, and the stream's
// first frame comes within 1.5 s. A stream beside it on the same worker goes on unharmed.
TEST(DualStackName, IPv4ServesWhenIPv6IsRefusedOrABlackhole) {
    ZR_WITH_DUAL_NAME();
    zrtest::Bystander bystander;
    ASSERT_TRUE(bystander.Start());
    const struct {
        const char* name;
        bool blackhole;
        const char* scheme;
    } cases[] = {{"IPv6 refused", false, "rtsp"},
                 {"IPv6 blackhole", true, "rtsp"},
                 {"IPv6 blackhole, both tunnel sockets", true, "rtsph"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool blackhole = c.blackhole;
        zrtest::ScriptedServer server;  // 127.0.0.1
        server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
        ASSERT_EQ(server.Start(), 0);
        // Without a listener on ::1 the kernel refuses the connection at once, which is the first
        // case. For a blackhole a listener is put on the same port as the IPv4 server, since the
        // client tries both addresses with one port.
        int hole = -1;
        std::vector<int> fillers;
        if (blackhole) {
            hole = Listen("::1", server.Port(), 0);
            ASSERT_GE(hole, 0);
            for (int i = 0; i < 3; ++i) {
                sockaddr_storage a;
                socklen_t n;
                ToSockaddr("::1", server.Port(), a, n);
                int f = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                // Non-blocking, because a connect whose SYN is dropped would otherwise hold the
                // test. The result does not matter: the attempts are only there to fill the queue,
                // and they stay open until the case ends so that it remains full.
                connect(f, reinterpret_cast<sockaddr*>(&a), n);
                fillers.push_back(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }

        // The socket alone: the IPv4 peer wins, at once or after the attempt delay.
        {
            CZrSocketTCP socket;
            const Clock::time_point start = Clock::now();
            // The time taken includes the lookup of the name, so the limits below cover resolving
            // and connecting together.
            ASSERT_EQ(socket.Open(kDualName, server.Port()), 0);
            const int64_t took = MsSince(start);
            EXPECT_TRUE(socket.GetPeerAddress().IsV4());
            // A refusal moves on at once; a blackhole holds the first attempt until the next
            // one's start.
            if (blackhole) {
                // The second attempt may not start before the delay has passed. The 10 ms allow
                // for timer granularity and for the cut to whole milliseconds.
                EXPECT_GE(took, CZrSocketTCP::kAttemptDelayMs - 10);
            } else {
                EXPECT_LT(took, CZrSocketTCP::kAttemptDelayMs);
            }
            EXPECT_LT(took, 1000);
        }

        // The stream, on the worker, beside the bystander.
        zrtest::WatchedClient* client = new zrtest::WatchedClient();
        client->SetUrl((std::string(c.scheme) + "://" + kDualName + ":" +
                        std::to_string(server.Port()) + "/live")
                           .c_str());
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(client->Start(), 0);
        int64_t slowestPump = 0;
        zrtest::RtpStream stream;
        uint32_t id = 0;
        // The loop runs up to 5 s, well past the limit checked afterwards, so a slow start is
        // reported with its real time. In each round the bystander is served first, then the new
        // stream is sent a frame, but only once it plays.
        while (client->FrameCount() == 0 && MsSince(start) < 5000) {
            const Clock::time_point pump = Clock::now();
            ASSERT_TRUE(bystander.Pump());
            // The longest single round of the bystander shows whether connecting to the dead
            // address held up the worker they share.
            slowestPump = std::max(slowestPump, MsSince(pump));
            if (client->Find(STREAM_EVENT_STATE, 0) >= 0)
                server.SendRaw(stream.Frame(zrtest::IdNal(true, id++)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const int64_t firstFrame = MsSince(start);
        EXPECT_GE(client->FrameCount(), 1u) << client->Describe();
        EXPECT_LT(firstFrame, 1500) << client->Describe();
        EXPECT_LT(slowestPump, 500);
        // The playing event must be the very first one posted: the IPv6 address that failed may
        // not surface as an error event before it.
        EXPECT_EQ(client->Find(STREAM_EVENT_STATE, 0), 0) << client->Describe();
        client->Release();
        for (int f : fillers)
            close(f);
        if (hole >= 0) close(hole);
    }
    // Checked after all the cases, so the bystander has to come through every one of them on one
    // unbroken session.
    bystander.Check();
}

// ---------------------------------------------------------------------------------------------
// GStreamer's RTSP server bound to ::1: the module plays it over each transport, and FFmpeg, a
// reference client, reads the same server.

class VideoBytes : public CZrObject {
public:
    // Collects the video as one byte stream for ffprobe. Nothing is kept until the first key
    // frame, as a decoder cannot begin with a frame that refers to earlier ones; from then on each
    // video frame is appended. The bytes are copied, so the packet is not needed after the call.
    int32_t OnEvent(CZrObject*, uint32_t code, void* data, void*) {
        if (code != STREAM_EVENT_FRAME || data == nullptr) return 0;
        CPacket* packet = static_cast<CPacket*>(data);
        if (!packet->FrameIsVideo() || (bytes.empty() && !packet->FrameIsKey())) return 0;
        bytes.append(reinterpret_cast<const char*>(packet->FrameGetData()),
                     packet->FrameGetLength());
        ++frames;
        return 0;
    }
    std::string bytes;
    int frames = 0;
};

TEST(Ipv6Gst, ModuleAndFfmpegPlayTheSameServer) {
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
    if (!zrtest::FfprobeAvailable()) GTEST_SKIP() << "ffprobe not installed";
    zrtest::GstServer server({"--address", "::1"});
    ASSERT_TRUE(server.Start()) << "server did not report READY";
    ASSERT_EQ(server.Url("/h264").compare(0, 13, "rtsp://[::1]:"), 0);
    for (const char* scheme : {"rtsp", "rtspu", "rtsph"}) {
        SCOPED_TRACE(scheme);
        zrtest::SessionDriver session;
        VideoBytes sink;
        // Attached before Connect so that no frame is missed. The sink is declared after the
        // session and so is destroyed before it, which is why it must be detached at the end of
        // the round.
        session.client->Attach(&sink, static_cast<ZrSignalHandler>(&VideoBytes::OnEvent));
        ASSERT_EQ(session.Connect(server.Url("/h264", scheme)), 0);
        ASSERT_TRUE(session.PollUntil([&] { return sink.frames >= 50; }, 20000))
            << "frames " << sink.frames << ", last pass " << session.lastPoll;
        session.Stop();
        session.client->Detach(&sink, static_cast<ZrSignalHandler>(&VideoBytes::OnEvent));
        zrtest::ProbeResult r = zrtest::FfprobeBytes(sink.bytes.data(), sink.bytes.size(), ".h264");
        ASSERT_TRUE(r.ran) << r.stderrText;
        EXPECT_FALSE(r.errors) << r.stderrText;
        ASSERT_NE(r.Video(), nullptr);
        // The server's picture size, read back from the collected stream, shows that the frames
        // were put together properly.
        EXPECT_EQ(r.Video()->width, 640);
        EXPECT_EQ(r.Video()->height, 480);
        // At least 50 frames were collected, and 45 must be found again, which leaves room for a
        // few that ffprobe does not count.
        EXPECT_GE(r.Video()->frames, 45);
    }
    // The same address read without the module. If this part fails as well, the fault is more
    // likely in the server or the setup than in the client under test.
    for (const char* transport : {"tcp", "udp"}) {
        SCOPED_TRACE(transport);
        zrtest::ProbeResult r =
            zrtest::Ffprobe(server.Url("/h264"), {"-rtsp_transport", transport});
        ASSERT_TRUE(r.ran) << r.stderrText;
        ASSERT_NE(r.Video(), nullptr);
        EXPECT_EQ(r.Video()->codecName, "h264");
        EXPECT_EQ(r.Video()->width, 640);
    }
}

}  // namespace
