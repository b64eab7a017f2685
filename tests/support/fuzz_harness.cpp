// Fuzz harnesses shared by the libFuzzer targets and the regression test.
#include "fuzz_harness.h"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rtp/rtcp.h"
#include "rtp/rtcptrack.h"
#include "rtp/rtpsync.h"
#include "rtp/rtpvideo.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtspcommand.h"
#include "rtp/rtpsdp.h"
#include "rtsp/rtsptracks.h"
#include "rtsp/rtsptransport.h"
#include "support/zrh264head.h"
#include "support/zrh265head.h"
#include "support/zrsocket.h"
#include "support/zrtime.h"

namespace zrfuzz {
namespace {

volatile uint32_t gSink = 0;

// A broken contract of the module: reported on descriptor 2 (the fuzz targets silence the C
// stream stderr) and turned into a crash that the fuzzer and the test both see.
[[noreturn]] void Fail(const char* what, long a = 0, long b = 0) {
    dprintf(2, "fuzz harness: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}

const char kUrl[] = "rtsp://127.0.0.1:8554/live";

// A client whose frame sink reads every byte of every delivered frame, so that a frame length
// beyond the packet's data shows up under AddressSanitizer, before the real sink runs.
class FuzzClient : public CRTSPClient {
public:
    int32_t OnFrame(CPacket* packet) override {
        if (packet != nullptr) {
            const uint8_t* p = packet->FrameGetData();
            uint32_t n = packet->FrameGetLength();
            if (n > 0 && p == nullptr) Fail("a frame with a length and no data", long(n));
            if (n > packet->FrameGetCapacity())
                Fail("a frame longer than its packet", long(n), long(packet->FrameGetCapacity()));
            uint32_t sum = 0;
            for (uint32_t i = 0; i < n; ++i)
                sum += p[i];
            gSink = gSink + sum + packet->FrameGetWidth() + packet->FrameGetHeight();
        }
        return CRTSPClient::OnFrame(packet);
    }
};

// Open descriptors of the process.
int CountDescriptors() {
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return -1;
    int n = 0;
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

// Fails when an input leaves a descriptor open: every socket a session or a track opens must be
// closed by the time the harness has stopped the session.
class DescriptorCheck {
public:
    DescriptorCheck() : before(CountDescriptors()) {}
    ~DescriptorCheck() {
        int after = CountDescriptors();
        if (before >= 0 && after != before)
            Fail("descriptors open before and after", before, after);
    }

private:
    int before;
};

FuzzClient* MakeClient(const char* url, int32_t mode) {
    FuzzClient* client = new FuzzClient();
    client->SetUrl(url);
    client->transportMode = mode;
    client->GetRecvBuf().Init(CRTSPClient::kRecvBufferSize);
    return client;
}

// Closes the session the way the worker does after a failed pass, then frees the client.
// No worker serves what the TEARDOWN left to write: it is dropped with the connection.
void EndClient(FuzzClient* client) {
    client->OnStop();
    CZrSocketTCP::DropClosing();
    if (client->control.handle >= 0) CZrSocket::CloseHandle(client->control.handle);
    delete client;
}

void Touch(const char* text) {
    if (text != nullptr) gSink = gSink + static_cast<uint32_t>(std::strlen(text));
}

// Reads everything a client can be asked from the host's side.
void QueryClient(CRTSPClient* client) {
    CZrMediaDesc* desc = nullptr;
    if (client->GetMediaDesc(&desc) == 0 && desc != nullptr) {
        if (desc->GetVideoHead() != nullptr) gSink = gSink + desc->GetVideoHead()->GetWidth();
        desc->Release();
    }
    CPacket* key = nullptr;
    if (client->GetKeyFrame(&key) == 0 && key != nullptr) key->Release();
    gSink = gSink + client->GetBitRate();
}

// Replaces every "multicast", in any case, by "multicasX" unless multicast cannot leave the
// process's own network namespace. Lengths stay the same, so a Content-Length still matches.
void MaskMulticast(std::string& text) {
    if (PrivateNetwork()) return;
    static const char kToken[] = "multicast";
    const size_t n = sizeof(kToken) - 1;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        if (strncasecmp(text.data() + i, kToken, n) == 0) text[i + n - 1] = 'X';
    }
}

// Reads a 16-bit big-endian length and that many bytes; false at the end of the input.
bool NextRecord(const uint8_t*& p, const uint8_t* end, std::vector<uint8_t>& out) {
    if (end - p < 2) return false;
    size_t n = (size_t(p[0]) << 8) | p[1];
    p += 2;
    if (size_t(end - p) < n) n = size_t(end - p);
    // A copy of exactly the record's size: a read past its end is caught by the sanitizer
    // instead of landing in the next record.
    out.assign(p, p + n);
    p += n;
    return true;
}

// Creates a track from the first media section of an SDP text through the module's factory.
CRTPSocket* MakeFuzzTrack(CRTSPClient* client, const std::string& sdp) {
    CSdpDescription description;
    if (ParseSdp(sdp.data(), sdp.size(), description) != 0) return nullptr;
    int32_t r = 0;
    CRTPSocket* track = MakeTrack(*client, description.media[0], TrackContextOf(*client), r);
    if (r != 0) {
        delete track;
        return nullptr;
    }
    return track;
}

// Hands a track to its client, which frees it in OnStop as it frees the tracks of a session.
void Adopt(CRTSPClient* client, CRTPSocket* track) {
    if (track == nullptr) return;
    CRTPSocket*& slot = track->mediaType == MEDIA_VIDEO ? client->videoTrack : client->audioTrack;
    if (slot != nullptr) {
        delete track;
        return;
    }
    slot = track;
}

void DescribeTrack(CRTPSocket* track) {
    if (track == nullptr || track->media == nullptr) return;
    CZrMediaDesc* desc = CZrMediaDesc::Create(1);
    if (desc == nullptr) return;
    track->media->SetupDesc(desc);
    if (desc->GetVideoHead() != nullptr) gSink = gSink + desc->GetVideoHead()->GetHeight();
    if (desc->GetAudioHead() != nullptr) gSink = gSink + desc->GetAudioHead()->GetFrequency();
    desc->Release();
    CZrVideoHead* head = track->media->GetVideoHead();
    if (head != nullptr) gSink = gSink + head->GetWidth();
}

const char kSdpHead[] = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=fuzz\r\nt=0 0\r\na=control:*\r\n";

// Media sections of the RTP harnesses, with the attribute lines of real servers and encoders
// (GStreamer's RTSP server, FFmpeg's RTP muxer).
const char kH264Fmtp[] =
    "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0LAHtoCgPbAWoMDA1KAAAADAIAAABlHixdQ,"
    "aM48gA==;profile-level-id=42c01e;level-asymmetry-allowed=1\r\n";
const char kH265Fmtp[] =
    "a=fmtp:96 "
    "sprop-vps=QAEMAf//BAgAAAMAmAgAAAMAAFq6AkA=;sprop-sps=QgEBBAgAAAMAmAgAAAMAAFqQAKBAPCKU"
    "t0lJhf/gACAALUGBgYEAAAMAAQAAAwAZCA==;sprop-pps=RAHAcDBgMSA=\r\n";

const std::vector<std::string>& Sections(Codec codec) {
    static const std::vector<std::string> h264 = {
        std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n") + kH264Fmtp +
            "a=control:stream=0\r\n",
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1\r\n",
        std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n") + kH264Fmtp +
            "a=ZrFrame:VI=5;PB=6;codec=20\r\n",
    };
    static const std::vector<std::string> h265 = {
        std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n") + kH265Fmtp,
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n",
        std::string("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n") + kH265Fmtp +
            "a=ZrFrame:VI=7;PB=8\r\n",
    };
    static const std::vector<std::string> jpeg = {
        "m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=framerate:25\r\n",
    };
    static const std::vector<std::string> g711 = {
        "m=audio 0 RTP/AVP 0\r\n",
        "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000\r\n",
        "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n",
    };
    static const std::vector<std::string> g726 = {
        "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 G726-32/8000\r\n",
        "m=audio 0 RTP/AVP 99\r\na=rtpmap:99 G726-40/8000\r\n",
        "m=audio 0 RTP/AVP 104\r\n",
        "m=audio 0 RTP/AVP 105\r\n",
    };
    static const std::vector<std::string> aac = {
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\na=fmtp:97 streamtype=5;"
        "profile-level-id=2;mode=AAC-hbr;config=119056e500;sizelength=13;indexlength=3;"
        "indexdeltalength=3\r\n",
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 "
        "profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;indexdeltalength=3; "
        "config=1408\r\n",
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/8000/1\r\na=fmtp:97 streamtype=5;"
        "mode=AAC-lbr;config=1588;sizelength=6;indexlength=2;indexdeltalength=2\r\n",
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/44100/2\r\n",
    };
    switch (codec) {
        case Codec::H264:
            return h264;
        case Codec::H265:
            return h265;
        case Codec::JPEG:
            return jpeg;
        case Codec::G711:
            return g711;
        case Codec::G726:
            return g726;
        case Codec::AAC:
            break;
    }
    return aac;
}

// Sends a packet to a track; with force, the packet first gets version 2, the track's payload
// type and a fixed SSRC, so that the fuzzer spends its time on the payload and the sequence.
void SendPacket(CRTSPClient* client, CRTPSocket* track, std::vector<uint8_t>& packet, bool force) {
    if (force && packet.size() >= 12) {
        packet[0] = uint8_t(0x80 | (packet[0] & 0x3F));
        packet[1] = uint8_t((packet[1] & 0x80) | (track->payloadType & 0x7F));
        packet[8] = 0x11;
        packet[9] = 0x22;
        packet[10] = 0x33;
        packet[11] = 0x44;
    }
    track->OnRecvPacket(packet.empty() ? nullptr : packet.data(), uint32_t(packet.size()));
    client->DrainFrames(track);
}

// ---------------------------------------------------------------------------------------------
// Control connection.

const uint16_t kStates[8] = {RTSP_DESCRIBE,   RTSP_SETUP,    RTSP_PLAY, RTSP_KEEPALIVE,
                             RTSP_TUNNEL_GET, RTSP_TEARDOWN, RTSP_IDLE, RTSP_TUNNEL_POST};
const int32_t kModes[4] = {TRANSPORT_TCP, TRANSPORT_UDP, TRANSPORT_HTTP, TRANSPORT_MULTICAST};

std::string DescribeReply(const std::string& sdp) {
    return "RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\nContent-Base: " +
           std::string(kUrl) + "/\r\nContent-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" +
           sdp;
}

// Tracks made beforehand by a DESCRIBE reply, for inputs that begin in a later state.
std::string PreloadReply(int which) {
    static const char* const kPairs[3][2] = {
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n", "m=audio 0 RTP/AVP 0\r\n"},
        {"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n",
         "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/16000/1\r\na=fmtp:97 mode=AAC-hbr;"
         "sizelength=13;indexlength=3;indexdeltalength=3;config=1408\r\n"},
        {"m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\n",
         "m=audio 0 RTP/AVP 98\r\na=rtpmap:98 G726-32/8000\r\n"},
    };
    std::string sdp = kSdpHead;
    sdp += kPairs[which][0];
    sdp += "a=control:stream=0\r\n";
    sdp += kPairs[which][1];
    sdp += "a=control:stream=1\r\n";
    return DescribeReply(sdp);
}

struct SocketPair {
    int fd[2] = {-1, -1};
    bool Open() {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return false;
        int size = 1 << 20;
        setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
        fcntl(fd[1], F_SETFL, fcntl(fd[1], F_GETFL) | O_NONBLOCK);
        return true;
    }
    // Drops what the client wrote: its requests are not looked at here.
    void Drain() {
        char scratch[4096];
        while (fd[1] >= 0 && recv(fd[1], scratch, sizeof(scratch), MSG_DONTWAIT) > 0) {
        }
    }
    void ClosePeer() {
        if (fd[1] >= 0) close(fd[1]);
        fd[1] = -1;
    }
};

uint32_t NextRandom(uint32_t& x) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
}

// Length of the next receive, from the split seed: its top three bits choose everything at
// once, single bytes, random lengths up to 8, 64, 512, 4096 or 65536 bytes, or (7) the fixed
// length in its low twelve bits.
size_t ChunkLength(uint16_t seed, uint32_t& rng) {
    static const uint32_t kSpans[5] = {8, 64, 512, 4096, 65536};
    uint32_t kind = seed >> 13;
    if (kind == 0) return SIZE_MAX;
    if (kind == 1) return 1;
    if (kind == 7) return (seed & 0x0FFF) + 1;
    return 1 + NextRandom(rng) % kSpans[kind - 2];
}

}  // namespace

bool PrivateNetwork() {
    static int cached = -1;
    if (cached < 0) {
        cached = 1;
        struct if_nameindex* list = if_nameindex();
        if (list == nullptr) {
            cached = 0;
        } else {
            for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
                if (std::strcmp(i->if_name, "lo") != 0) cached = 0;
            }
            if_freenameindex(list);
        }
    }
    return cached == 1;
}

int RunRtspRecv(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    DescriptorCheck descriptors;
    const uint8_t options = data[0];
    const uint16_t seed = uint16_t((data[1] << 8) | data[2]);
    std::string stream(reinterpret_cast<const char*>(data + 3), size - 3);
    MaskMulticast(stream);

    SocketPair control, post;
    // Descriptors that a session fails to close pile up over the inputs until none is left.
    if (!control.Open()) Fail("no descriptor left for a socketpair", errno);
    FuzzClient* client = MakeClient(kUrl, kModes[(options >> 3) & 3]);
    client->control.handle = control.fd[0];
    if ((options & 0x80) && post.Open()) {
        // The tunnel's POST socket; the tunnel is the connection in its own mode only.
        client->ChooseConnection();
        client->tunnel.post.handle = post.fd[0];
    }
    int preload = (options >> 5) & 3;
    if (preload != 0) {
        std::string reply = PreloadReply(preload - 1);
        client->state = RTSP_DESCRIBE;
        client->OnRtspData(reply.data(), int32_t(reply.size()));
        if (client->videoTrack != nullptr) client->videoTrack->serverRtpPort = 0;
        if (client->audioTrack != nullptr) client->audioTrack->serverRtpPort = 2;
        control.Drain();
    }
    client->state = kStates[options & 7];

    // Bit 12 of the seed moves the clock past the keep-alive interval before every receive.
    const bool advance = (seed & 0x1000) != 0 && (seed >> 13) != 7;
    uint32_t rng = (uint32_t(seed) * 2654435761u) | 1u;
    size_t at = 0;
    bool failed = false;
    // At most kMaxReceives receives; what is left after them arrives in one.
    const int kMaxReceives = 1024;
    for (int receives = 1; at < stream.size() && !failed; ++receives) {
        size_t n = receives < kMaxReceives ? ChunkLength(seed, rng) : SIZE_MAX;
        n = std::min(n, stream.size() - at);
        ssize_t written = send(control.fd[1], stream.data() + at, n, MSG_NOSIGNAL);
        if (written <= 0) break;
        at += size_t(written);
        if (advance) CZrTime::AdvanceForTest(10500);
        // One pass of the worker: timers, the tracks' sockets, the writes and the receive walk.
        failed = client->Poll() < 0;
        control.Drain();
        post.Drain();
    }
    if (!failed) {
        // Bytes that stayed in the socket, then the server closing the connection.
        failed = client->Poll() < 0;
        control.ClosePeer();
        if (!failed) failed = client->Poll() < 0;
    }
    if (failed) client->Notify(STREAM_EVENT_BROKEN, -1);
    QueryClient(client);
    EndClient(client);
    control.ClosePeer();
    post.ClosePeer();
    return 0;
}

int RunDescribe(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    DescriptorCheck descriptors;
    static const char* const kUrls[4] = {
        kUrl,
        "rtsp://user:secret@10.1.2.3:554/cam/realmonitor?channel=1&subtype=0",
        "rtsp://127.0.0.1/tracks/101?starttime=20240105T120000Z&endtime=20240105T130000Z&x=1",
        "rtsp://[::1]:8554/playback?starttime=2024_01_05_12_00_00&endtime=2024_01_05_13_00_00&x=1",
    };
    const uint8_t options = data[0];
    std::string sdp(reinterpret_cast<const char*>(data + 1), size - 1);
    MaskMulticast(sdp);
    std::string reply = DescribeReply(sdp);
    FuzzClient* client = MakeClient(kUrls[options & 3], kModes[(options >> 2) & 3]);
    client->state = RTSP_DESCRIBE;
    if (options & 0x10) {
        // The reply in two pieces, cut where byte 0 says.
        size_t cut = std::min(reply.size(), size_t(options >> 5) * 37);
        int32_t c = client->OnRtspData(reply.data(), int32_t(cut));
        if (c >= 0) client->OnRtspData(reply.data() + c, int32_t(reply.size() - size_t(c)));
    } else {
        client->OnRtspData(reply.data(), int32_t(reply.size()));
    }
    DescribeTrack(client->videoTrack);
    DescribeTrack(client->audioTrack);
    QueryClient(client);
    EndClient(client);
    return 0;
}

int RunTransport(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    DescriptorCheck descriptors;
    const uint8_t options = data[0];
    std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
    value.resize(std::strlen(value.c_str()));
    MaskMulticast(value);

    FuzzClient* client = MakeClient(kUrl, TRANSPORT_TCP);
    CRTPSocket* track = MakeFuzzTrack(client, (options & 1) ? "m=audio 0 RTP/AVP 0\r\n"
                                                            : "m=video 0 RTP/AVP 96\r\n"
                                                              "a=rtpmap:96 H264/90000\r\n");
    if (track != nullptr) {
        // The SETUP request that came before the reply: none, or one of each mode.
        static const int32_t kSetupModes[4] = {0, TRANSPORT_UDP, TRANSPORT_TCP,
                                               TRANSPORT_MULTICAST};
        int32_t mode = kSetupModes[(options >> 1) & 3];
        if (mode != 0) {
            CZrString request;
            AskTrackTransport(*track, mode, &request);
            Touch(request.c_str());
        }
        ApplyTrackTransport(*track, (options & 8) ? nullptr : value.c_str());
        track->state = TRACK_PLAYING;
        // Each socket the transport left the track, as its handler reads it, then its deadline.
        int handles[CRTPSocket::kMaxHandles];
        const int n = track->Handles(handles, CRTPSocket::kMaxHandles);
        for (int k = 0; k < n; ++k)
            client->ReadTrack(track, handles[k]);
        client->ReadTrack(track, -1);
        gSink = gSink + track->serverRtpPort + track->serverRtcpPort + uint32_t(track->transport);
        Touch(track->destination);
        Adopt(client, track);
    }
    EndClient(client);
    return 0;
}

int RunRtp(Codec codec, const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<std::string>& sections = Sections(codec);
    const std::string& section = sections[(data[0] & 0x7F) % sections.size()];
    const bool force = (data[0] & 0x80) != 0;

    FuzzClient* client = MakeClient(kUrl, TRANSPORT_TCP);
    CRTPSocket* track = MakeFuzzTrack(client, std::string(kSdpHead) + section);
    if (track == nullptr) Fail("the factory made no track for a codec's SDP", long(codec));
    DescribeTrack(track);
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    std::vector<uint8_t> packet;
    while (NextRecord(p, end, packet))
        SendPacket(client, track, packet, force);
    DescribeTrack(track);
    Adopt(client, track);
    QueryClient(client);
    EndClient(client);
    return 0;
}

int RunFmtp(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    static const char* const kSections[3] = {
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n",
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\n",
        "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/2\r\n",
    };
    // A frame each codec can take, so that what the parameters set is used once: an IDR slice,
    // an IDR slice of H.265, and one AAC access unit behind its AU header (RFC 3640, 13 bits of
    // size and 3 of index when the parameters keep the common layout).
    static const uint8_t kPackets[3][24] = {
        {0x80, 96, 0, 1, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x65, 0x88, 0x84, 0x00, 0x33, 0xFF},
        {0x80, 96, 0, 1, 0, 0, 0, 1, 0x11, 0x22, 0x33, 0x44, 0x26, 0x01, 0xAF, 0x00, 0x00, 0x33},
        {0x80, 97,   0,    1,    0,    0,    0,    1,    0x11, 0x22, 0x33, 0x44,
         0x00, 0x10, 0x00, 0x20, 0x21, 0x10, 0x05, 0x00, 0x80, 0x40, 0x20, 0x10},
    };
    static const uint32_t kPacketLengths[3] = {18, 18, 24};
    for (int i = 0; i < 3; ++i) {
        FuzzClient* client = MakeClient(kUrl, TRANSPORT_TCP);
        CRTPSocket* track = MakeFuzzTrack(client, std::string(kSdpHead) + kSections[i]);
        if (track != nullptr && track->media != nullptr) {
            track->media->ParseFmtp(text.c_str());
            DescribeTrack(track);
            std::vector<uint8_t> packet(kPackets[i], kPackets[i] + kPacketLengths[i]);
            track->OnRecvPacket(packet.data(), uint32_t(packet.size()));
            client->DrainFrames(track);
            packet[3] = 2;  // the next packet, of the next frame: delivers the first
            packet[7] = 0x10;
            track->OnRecvPacket(packet.data(), uint32_t(packet.size()));
            client->DrainFrames(track);
        }
        Adopt(client, track);
        EndClient(client);
    }
    return 0;
}

int RunUrl(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.resize(std::strlen(text.c_str()));
    CZrUrl url(text.c_str());
    Touch(url.GetScheme());
    Touch(url.GetText());
    Touch(url.GetRequestUrl());
    Touch(url.GetHostText());
    Touch(url.GetConnectHost());
    Touch(url.GetPath());
    Touch(url.GetUser());
    Touch(url.GetPassword());
    gSink = gSink + url.GetPort() + (url.IsEmptyUrl() ? 1 : 0) +
            (CZrUrl::IsAbsolute(text.c_str()) ? 1 : 0);

    // The range is read from the session URL when the rtpmap line comes first, and from the
    // track's control URL when its control line comes first.
    static const char* const kSections[2] = {
        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n",
        "m=audio 0 RTP/AVP 8\r\na=control:trackID=2\r\na=rtpmap:8 PCMA/8000\r\n",
    };
    FuzzClient* client = MakeClient(text.c_str(), TRANSPORT_TCP);
    for (const char* section : kSections) {
        CRTPSocket* track = MakeFuzzTrack(client, std::string(kSdpHead) + section);
        if (track != nullptr) {
            Touch(track->controlUrl);
            gSink = gSink + track->server.GetV4();
            if (track->media != nullptr) {
                CZrTime* times[2] = {track->media->startTime, track->media->endTime};
                for (CZrTime* t : times) {
                    if (t == nullptr) continue;
                    ZrTimeRecord record;
                    t->GetTime(record);
                    gSink = gSink + record.year + record.second + t->GetMillisecond();
                }
            }
        }
        Adopt(client, track);
    }
    EndClient(client);
    return 0;
}

int RunSps(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool h265 = (data[0] & 1) != 0;
    CZrH264Head h264Head;
    CZrH265Head h265Head;
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    std::vector<uint8_t> nal;
    while (NextRecord(p, end, nal)) {
        if (h265) {
            if (nal.size() < 2) continue;
            std::vector<uint8_t> rest(nal.begin() + 2, nal.end());
            h265Head.SetNAL(uint16_t(nal[0] | (nal[1] << 8)), rest.empty() ? nullptr : rest.data(),
                            int32_t(rest.size()));
        } else {
            if (nal.empty()) continue;
            std::vector<uint8_t> rest(nal.begin() + 1, nal.end());
            h264Head.SetNAL(nal[0], rest.empty() ? nullptr : rest.data(), int32_t(rest.size()));
        }
    }
    CZrVideoHead* head = h265 ? static_cast<CZrVideoHead*>(&h265Head) : &h264Head;
    gSink = gSink + head->GetWidth() + head->GetHeight() + head->GetCodec();
    gSink = gSink + (h265 ? h265Head.IsValid() : h264Head.IsValid());
    static const uint16_t kFlags[6] = {0,         FRAME_SPS,
                                       FRAME_PPS, FRAME_SPS | FRAME_PPS,
                                       FRAME_VPS, FRAME_VPS | FRAME_SPS | FRAME_PPS};
    for (uint16_t flags : kFlags) {
        int32_t n = h265 ? h265Head.GetLength(flags) : h264Head.GetLength(flags);
        if (n <= 0) continue;
        // Exactly the announced size: writing more is caught by the sanitizer.
        std::vector<uint8_t> target(static_cast<size_t>(n));
        int32_t written =
            h265 ? h265Head.GetData(target.data(), flags) : h264Head.GetData(target.data(), flags);
        if (written != n) Fail("GetData wrote another count than GetLength gave", n, written);
    }
    CZrMediaHead* copy = head->Clone();
    if (copy != nullptr) copy->Release();
    return 0;
}

namespace {

// Every field of every packet of one datagram, as a reader of it would take them.
void WalkRtcp(const uint8_t* data, uint32_t n) {
    CRTCPReader reader(data, n);
    CRTCPPacket packet;
    while (reader.Next(packet)) {
        if (packet.body == nullptr && packet.bodyLength != 0) Fail("packet body without bytes");
        CRTCPReport report;
        if (ParseRtcpReport(packet, report)) {
            gSink += report.ssrc + uint32_t(report.sender.ntp) + report.sender.rtpTimestamp;
            for (uint32_t i = 0; i < report.blockCount; ++i) {
                CRTCPReportBlock b = report.Block(i);
                gSink += b.ssrc + b.fractionLost + uint32_t(b.cumulativeLost) + b.highestSequence +
                         b.jitter + b.lsr + b.dlsr;
            }
        }
        if (packet.type == kRtcpSDES) {
            CRTCPSdesReader sdes(packet);
            CRTCPSdesChunk chunk;
            while (sdes.Next(chunk))
                for (uint8_t i = 0; chunk.cname != nullptr && i < chunk.cnameLength; ++i)
                    gSink += uint8_t(chunk.cname[i]);
        }
        CRTCPBye bye;
        if (ParseRtcpBye(packet, bye)) {
            for (uint32_t i = 0; i < bye.count; ++i)
                gSink += bye.Ssrc(i);
            for (uint8_t i = 0; bye.reason != nullptr && i < bye.reasonLength; ++i)
                gSink += uint8_t(bye.reason[i]);
        }
    }
}

// The track's own compound report: an RR with one block per source heard (at most the
// track's sources), then SDES with our CNAME; nothing malformed.
void CheckOwnReport(CRTCPTrack& track, uint64_t nowUs) {
    static const char kCname[] = "zr-fuzz";
    const uint32_t kOwn = 0x5A524631;
    uint8_t out[CRTCPTrack::kMaxReport];
    uint32_t n = track.BuildReport(out, nowUs, kOwn, kCname, uint8_t(sizeof(kCname) - 1));
    if (n == 0 || n > sizeof(out)) Fail("own report length", long(n));
    CRTCPReader reader(out, n);
    CRTCPPacket packet;
    CRTCPReport report;
    if (!reader.Next(packet) || !ParseRtcpReport(packet, report) || report.hasSenderInfo ||
        report.ssrc != kOwn || report.blockCount > CRTCPTrack::kMaxSources ||
        report.blockCount > track.SourcesHeard())
        Fail("own report: not an RR of ours", long(report.blockCount));
    if (!reader.Next(packet) || packet.type != kRtcpSDES) Fail("own report: no SDES");
    CRTCPSdesReader sdes(packet);
    CRTCPSdesChunk chunk;
    if (!sdes.Next(chunk) || chunk.ssrc != kOwn || chunk.cnameLength != sizeof(kCname) - 1)
        Fail("own report: no CNAME");
    if (reader.Next(packet) || reader.Failed()) Fail("own report: more than RR and SDES");
}

}  // namespace

int RunRtcp(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static const uint32_t kRates[4] = {90000, 8000, 48000, 1};
    CRTPSync sync;
    sync.Reset(3, (data[0] & 0x04) != 0);
    CRTCPTrack track;
    track.Setup(kRates[data[0] & 0x03], &sync, (data[0] >> 3) & 1);
    // Arrival steps from 0 (every record at once) to about a minute.
    const uint64_t stepUs = uint64_t(data[0] >> 4) * uint64_t(data[0] >> 4) * 250000;
    uint64_t nowUs = 1000000;
    int64_t wallUs = 1767225600LL * 1000000;  // 2026-01-01
    const uint8_t* p = data + 1;
    const uint8_t* end = data + size;
    std::vector<uint8_t> record;
    while (end - p >= 2) {
        const bool rtp = (p[0] & 0x80) != 0;
        size_t n = (size_t(p[0] & 0x7F) << 8) | p[1];
        p += 2;
        if (size_t(end - p) < n) n = size_t(end - p);
        // A copy of exactly the record's size, as NextRecord makes.
        record.assign(p, p + n);
        p += n;
        nowUs += stepUs;
        wallUs += int64_t(stepUs);
        if (rtp) {
            track.OnRtp(record.data(), uint32_t(record.size()), nowUs);
        } else {
            WalkRtcp(record.data(), uint32_t(record.size()));
            track.OnRtcp(record.data(), uint32_t(record.size()), nowUs, wallUs, 0x5A524631);
        }
        CheckOwnReport(track, nowUs);
        uint64_t ntp = 0;
        if (record.size() >= 12) {
            const uint32_t ssrc = (uint32_t(record[8]) << 24) | (uint32_t(record[9]) << 16) |
                                  (uint32_t(record[10]) << 8) | record[11];
            if (track.NtpOf(ssrc, 0x12345678, ntp)) {
                int64_t us = 0;
                gSink += uint32_t(sync.WallUsOf((data[0] >> 3) & 1, ntp, us)) + uint32_t(us);
            }
        }
    }
    gSink += track.Ended() + track.Dropped() + track.Byes() + track.SenderReports();
    return 0;
}

const char* const kTargets[] = {
    "fuzz_rtsp_recv", "fuzz_describe", "fuzz_transport", "fuzz_rtp_h264", "fuzz_rtp_h265",
    "fuzz_rtp_jpeg",  "fuzz_rtp_g711", "fuzz_rtp_g726",  "fuzz_rtp_aac",  "fuzz_fmtp",
    "fuzz_url",       "fuzz_sps",      "fuzz_rtcp",     nullptr,
};

int RunTarget(const char* target, const uint8_t* data, size_t size) {
    std::string name = target;
    if (name == "fuzz_rtsp_recv") return RunRtspRecv(data, size);
    if (name == "fuzz_describe") return RunDescribe(data, size);
    if (name == "fuzz_transport") return RunTransport(data, size);
    if (name == "fuzz_rtp_h264") return RunRtp(Codec::H264, data, size);
    if (name == "fuzz_rtp_h265") return RunRtp(Codec::H265, data, size);
    if (name == "fuzz_rtp_jpeg") return RunRtp(Codec::JPEG, data, size);
    if (name == "fuzz_rtp_g711") return RunRtp(Codec::G711, data, size);
    if (name == "fuzz_rtp_g726") return RunRtp(Codec::G726, data, size);
    if (name == "fuzz_rtp_aac") return RunRtp(Codec::AAC, data, size);
    if (name == "fuzz_fmtp") return RunFmtp(data, size);
    if (name == "fuzz_url") return RunUrl(data, size);
    if (name == "fuzz_sps") return RunSps(data, size);
    if (name == "fuzz_rtcp") return RunRtcp(data, size);
    return -1;
}

}  // namespace zrfuzz
