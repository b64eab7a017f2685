// Test harness for depacketizers: a track whose finished frames are taken and recorded as the
// session takes them (CRTPSocket::TakeFrame), RTP packet building, and small helpers to run
// ffmpeg/ffprobe on what was delivered.
#ifndef TESTS_SUPPORT_RTP_FRAME_SINK_H
#define TESTS_SUPPORT_RTP_FRAME_SINK_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "rtp/rtpmedia.h"
#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
#include "support/rtp_packet.h"

using Bytes = std::vector<uint8_t>;

struct DeliveredFrame {
    uint8_t type = 0, codec = 0, objType = 0;
    uint16_t width = 0, height = 0, freq = 0;
    float fps = 0.0f;
    ZrTimeRecord time{};
    uint16_t millisecond = 0;
    Bytes data;
};

// Milliseconds since 1970 of a frame's date-time record read as UTC: differences between
// frames come out in ms whatever the local zone.
inline int64_t RecordMs(const ZrTimeRecord& r, uint16_t ms) {
    struct tm t = {};
    t.tm_year = r.year - 1900;
    t.tm_mon = r.month - 1;
    t.tm_mday = r.day;
    t.tm_hour = r.hour;
    t.tm_min = r.minute;
    t.tm_sec = r.second;
    return int64_t(timegm(&t)) * 1000 + ms;
}

// A copy of every frame a track finished, taken from the track as the session takes them.
struct FrameSink {
    static DeliveredFrame Copy(const CPacket* packet) {
        DeliveredFrame f;
        f.type = packet->FrameGetType();
        f.codec = packet->FrameGetCodec();
        f.objType = packet->FrameGetObjType();
        f.width = packet->FrameGetWidth();
        f.height = packet->FrameGetHeight();
        f.freq = packet->FrameGetFreq();
        f.fps = packet->FrameGetFPS();
        f.time = packet->FrameGetTime();
        f.millisecond = packet->FrameGetMillisecond();
        f.data.assign(packet->FrameGetData(), packet->FrameGetData() + packet->FrameGetLength());
        return f;
    }
    // Takes every frame the track queued.
    void Drain(CRTPSocket& track) {
        while (CPacket* packet = track.TakeFrame()) {
            frames.push_back(Copy(packet));
            packet->Release();
        }
    }
    std::vector<DeliveredFrame> frames;
};

// One track with a depacketizer of class T, its frames taken into sink after every packet. The
// track owns the depacketizer.
template <class T>
struct DepackRig {
    explicit DepackRig(uint16_t payloadType, uint32_t clockRate = 0) {
        track.payloadType = payloadType;
        media = new T(&track);
        media->payloadType = payloadType;
        media->clockRate = clockRate;
        track.media = media;
    }

    // Feeds one RTP packet, built by RtpPacket and decoded by the module's header parser,
    // through the depacketizer and returns its result: through OnRecvRTP, where a frame ends on
    // the next timestamp, or with `viaReceive` as the track does, where a trusted marker ends
    // it too. A packet the header parser refuses never reaches the depacketizer: its result.
    int32_t Feed(const RtpPacket& packet) { return FeedBytes(packet.Build()); }
    int32_t FeedBytes(const Bytes& bytes) {
        CRTPParser rtp;
        int32_t r = ParseRtpHeader(bytes.data(), uint32_t(bytes.size()), rtp);
        if (r == 0) r = viaReceive ? media->Receive(&rtp) : media->OnRecvRTP(&rtp);
        sink.Drain(track);
        return r;
    }
    // The same for a packet of the track's payload type (pt 255) with these fields.
    int32_t Feed(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false,
                 uint8_t pt = 255, uint32_t packetSsrc = 0x11223344) {
        return Feed(RtpPacket()
                        .Pt(uint8_t(pt == 255 ? track.payloadType : pt))
                        .Seq(seq)
                        .Ts(ts)
                        .Marker(marker)
                        .Ssrc(packetSsrc)
                        .Payload(payload));
    }

    bool viaReceive = false;
    FrameSink sink;
    CRTPSocket track;
    T* media = nullptr;
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes Filled(size_t n, uint8_t first = 0) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = uint8_t(first + i);
    return out;
}

// --- External tools -------------------------------------------------------------------------

inline bool HaveTool(const char* name) {
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Runs a shell command and returns its standard output (empty on failure).
inline std::string RunCapture(const std::string& cmd) {
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
        out.append(buffer, n);
    pclose(f);
    return out;
}

inline Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// A fresh temporary directory, removed with its files when the object goes.
struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/zrrtsp-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (made != nullptr) path = made;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

#endif
