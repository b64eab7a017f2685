// Small fixtures for track tests: a session with a given URL (for what the session derives: the
// track context, control URLs, the tracks of an SDP body), a capture of the diagnostics, and
// loopback UDP helpers.
#ifndef TESTS_SUPPORT_TRACK_FIXTURE_H
#define TESTS_SUPPORT_TRACK_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "rtp/rtpsdp.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "rtsp/rtsptracks.h"
#include "support/rtp_packet.h"
#include "support/zrprintf.h"
#include "support/zrthreadpool.h"

// A session at a URL, with a session-level control (null: none), before any connection.
class TrackTestClient : public CRTSPClient {
public:
    explicit TrackTestClient(const char* text, const char* control = nullptr) {
        url = text;
        if (control != nullptr) sessionControl = strdup(control);
    }
    ~TrackTestClient() override {
        free(sessionControl);
        sessionControl = nullptr;
    }
};

// The tracks a session makes of an SDP body, one per section whatever its result, as its
// DESCRIBE reply makes them; results[i] is ParseMediaSection's result for section i.
struct SdpTracks {
    SdpTracks(const CRTSPClient& session, const std::string& sdp) {
        CSdpDescription description;
        parsed = ParseSdp(sdp.data(), sdp.size(), description);
        const CRTPTrackContext context = TrackContextOf(session);
        for (const CSdpMedia& section : description.media) {
            int32_t r = 0;
            tracks.emplace_back(MakeTrack(session, section, context, r));
            results.push_back(r);
        }
    }
    int32_t parsed = 0;
    std::vector<std::unique_ptr<CRTPSocket>> tracks;
    std::vector<int32_t> results;
};

// Collects every diagnostic line while it lives.
struct PrintCapture {
    PrintCapture() {
        Text().clear();
        ZrSetPrintHook([](const char* line) { Text() += line; });
    }
    ~PrintCapture() { ZrSetPrintHook(nullptr); }
    static std::string& Text() {
        static std::string text;
        return text;
    }
};

// The captured text without the note a machine whose net.core.rmem_max is below the asked
// receive buffer gets once per process, where a test compares the whole text.
inline std::string WithoutBufferNote(const std::string& text) {
    const std::string note = "UDP receive buffer:";
    size_t at = text.find(note);
    if (at == std::string::npos) return text;
    size_t end = text.find('\n', at);
    return text.substr(0, at) + (end == std::string::npos ? "" : text.substr(end + 1));
}

inline uint16_t LocalPort(int handle) {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// A UDP socket bound to ip and port (0: any port), without address reuse. -1 when the bind fails.
inline int BoundUdpSocket(const char* ip = "127.0.0.1", uint16_t port = 0) {
    int handle = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(ip);
    address.sin_port = htons(port);
    if (bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        close(handle);
        return -1;
    }
    return handle;
}

inline bool SendDatagram(int from, const char* ip, uint16_t port,
                         const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = inet_addr(ip);
    to.sin_port = htons(port);
    return sendto(from, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == ssize_t(bytes.size());
}

// The handle holds something to read now (the check a timer's visit makes).
inline bool HoldsData(int handle) {
    uint32_t ready = 0;
    return CZrThreadPool::ReadableNow(&handle, 1, ready) == 1 && ready == 1u;
}

// A track's read as its session's timer visit makes it: each of its sockets that holds
// something now is read (OnReadable); with none, the track meets its deadline (OnDue). 1 when
// a socket was read, 0 when none held anything or the track reads nothing now.
inline int32_t ReadTrackNow(CRTPSocket& track) {
    int fds[CRTPSocket::kMaxHandles];
    const int n = track.Handles(fds, CRTPSocket::kMaxHandles);
    uint32_t ready = 0;
    CZrThreadPool::ReadableNow(fds, n, ready);
    int32_t read = 0;
    for (int k = 0; k < n; ++k)
        if ((ready & (1u << k)) != 0 && track.OnReadable(fds[k]) > 0) read = 1;
    if (ready == 0) track.OnDue();
    return read;
}

// An RTP packet of payload type 0 whose one payload byte is the sequence number.
inline std::vector<uint8_t> SmallRtp(uint8_t sequence) {
    return RtpPacket().Pt(0).Seq(sequence).Ts(1).Ssrc(2).Payload({sequence}).Build();
}

#endif
