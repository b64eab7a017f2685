// Real H.264/H.265 clips for end-to-end depacketizer tests: ffmpeg encodes a short clip with an
// access unit delimiter in front of every access unit, the clip is split into access units and
// packetized into RTP (single NAL unit, STAP-A/AP, FU-A/FU at a 1400-byte MTU, marker on the
// last packet of each access unit), and what a depacketizer delivers is written one frame after
// the other for ffprobe.
#ifndef TESTS_SUPPORT_H26X_CLIP_H
#define TESTS_SUPPORT_H26X_CLIP_H

#include <string>
#include <vector>

#include "rtp/rtph264.h"
#include "rtp/rtph265.h"
#include "support/h26x_stream.h"
#include "support/zrh264head.h"
#include "support/zrh265head.h"

namespace h26x {

const size_t kMtu = 1400;

struct Clip {
    std::vector<std::vector<Bytes>> accessUnits;  // NAL units of each, in decoding order
    std::string error;
};

// Encodes `frames` frames of testsrc2 at `size` ("642x362") with libx264 or libx265. With
// openGop, x265 makes its key pictures after the first CRA, with RASL pictures after them.
inline Clip EncodeClip(const TempDir& dir, bool h265, const std::string& size, int frames,
                       bool openGop = false) {
    Clip clip;
    std::string out = dir.File(h265 ? "clip.hevc" : "clip.h264");
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + size +
                      ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt yuv420p ";
    if (h265)
        cmd += "-c:v libx265 -x265-params aud=1:keyint=10:min-keyint=10:open-gop=" +
               std::string(openGop ? "1" : "0") + ":slices=3:log-level=error -f hevc ";
    else
        cmd += "-c:v libx264 -g 10 -x264-params aud=1:slices=3 -f h264 ";
    cmd += "'" + out + "' 2>&1";
    std::string messages = RunCapture(cmd);
    Bytes stream = ReadFileBytes(out);
    if (stream.empty()) {
        clip.error = "ffmpeg: " + messages;
        return clip;
    }
    for (Bytes& unit : SplitAnnexB(stream)) {
        bool aud = h265 ? H265Type(unit) == 35 : H264Type(unit) == 9;
        if (aud || clip.accessUnits.empty()) clip.accessUnits.emplace_back();
        clip.accessUnits.back().push_back(std::move(unit));
    }
    return clip;
}

// An RTP packet: fixed header (SSRC 0x5E551001), then the payload.
inline Bytes RtpPacketOf(uint8_t pt, uint16_t seq, uint32_t ts, bool marker, const Bytes& payload) {
    return RtpPacket().Pt(pt).Seq(seq).Ts(ts).Marker(marker).Ssrc(0x5E551001).Payload(payload).Build();
}

// A track with an H.264 or H.265 depacketizer and an empty head, as the factory makes them;
// packets go through the track's RTP parsing.
struct TrackRig {
    TrackRig(bool h265, uint8_t pt) : payloadType(pt) {
        track.payloadType = pt;
        if (h265) {
            media = new CRTPH265(&track);
            media->head = new CZrH265Head();
        } else {
            media = new CRTPH264(&track);
            media->head = new CZrH264Head();
        }
        media->payloadType = pt;
        media->clockRate = 90000;
        track.media = media;
    }
    int32_t Feed(const Bytes& p) {
        int32_t r = track.OnRecvPacket(p.data(), uint32_t(p.size()));
        sink.Drain(track);
        return r;
    }
    int32_t Feed(uint16_t seq, uint32_t ts, const Bytes& payload, bool marker = false) {
        return Feed(RtpPacketOf(payloadType, seq, ts, marker, payload));
    }

    uint8_t payloadType;
    FrameSink sink;
    CRTPSocket track;
    CRTPMediaVideo* media = nullptr;
};

// RTP packets (header included) of the clip: payload type pt, 3600 ticks per access unit.
inline std::vector<Bytes> PacketizeClip(const Clip& clip, bool h265, uint8_t pt,
                                        uint16_t seq0 = 65000) {
    std::vector<Bytes> packets;
    uint16_t seq = seq0;
    uint32_t ts = 0x7FFF0000;
    for (const std::vector<Bytes>& au : clip.accessUnits) {
        std::vector<Bytes> payloads = PacketizeAccessUnit(au, kMtu, h265);
        for (size_t i = 0; i < payloads.size(); ++i, ++seq) {
            bool last = i + 1 == payloads.size();
            Bytes p = RtpPacketOf(pt, seq, ts, last, payloads[i]);
            packets.push_back(std::move(p));
        }
        ts += 3600;
    }
    return packets;
}

// The delivered frame holds the access unit, possibly after parameter sets put in front.
inline bool FrameHoldsAccessUnit(const Bytes& frame, const std::vector<Bytes>& au) {
    std::vector<Bytes> units = SplitAnnexB(frame);
    if (units.size() < au.size()) return false;
    return std::equal(au.begin(), au.end(), units.end() - long(au.size()));
}

inline std::string WriteFrames(const TempDir& dir, const std::vector<DeliveredFrame>& frames,
                               bool h265) {
    std::string path = dir.File(h265 ? "out.hevc" : "out.h264");
    Bytes all;
    for (const DeliveredFrame& f : frames)
        all.insert(all.end(), f.data.begin(), f.data.end());
    WriteFileBytes(path, all);
    return path;
}

}  // namespace h26x

#endif
