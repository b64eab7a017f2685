// H.264 and H.265 streams for depacketizer tests: NAL units as the tests need them, a small RTP
// packetizer (single NAL unit, STAP-A / AP, FU-A / FU at a given MTU), an Annex B splitter, and
// a runner that feeds frames of packets with chosen losses into a depacketizer rig.
#ifndef TESTS_SUPPORT_H26X_STREAM_H
#define TESTS_SUPPORT_H26X_STREAM_H

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "rtp/rtph264.h"
#include "rtp/rtph265.h"
#include "support/rtp_frame_sink.h"
#include "support/zrh264head.h"
#include "support/zrh265head.h"

namespace h26x {

inline Bytes Fixture(const std::string& name) {
    std::ifstream in(std::string(ZR_SOURCE_DIR) + "/tests/fixtures/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// NAL units, each split out of an Annex B stream (start codes of 3 or 4 bytes).
inline std::vector<Bytes> SplitAnnexB(const Bytes& data) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 2 < data.size(); ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    std::vector<Bytes> units;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : data.size();
        while (end > starts[k] && data[end - 1] == 0)
            --end;  // zero byte of a 4-byte code
        units.emplace_back(data.begin() + long(starts[k]), data.begin() + long(end));
    }
    return units;
}

inline uint8_t H264Type(const Bytes& unit) {
    return unit.empty() ? 0xFF : unit[0] & 0x1F;
}
inline uint8_t H265Type(const Bytes& unit) {
    return unit.empty() ? 0xFF : (unit[0] >> 1) & 0x3F;
}

// The NAL unit types of a delivered frame, in order.
inline std::vector<int> H264Types(const Bytes& frame) {
    std::vector<int> out;
    for (const Bytes& u : SplitAnnexB(frame))
        out.push_back(H264Type(u));
    return out;
}
inline std::vector<int> H265Types(const Bytes& frame) {
    std::vector<int> out;
    for (const Bytes& u : SplitAnnexB(frame))
        out.push_back(H265Type(u));
    return out;
}

// --- H.264 units ---------------------------------------------------------------------------
// A slice: header byte, then a slice header whose first ue(v) is first_mb_in_slice (0 for the
// first slice of a picture, 1 otherwise), then n filler bytes that identify it.
inline Bytes H264Slice(uint8_t header, bool first, size_t n = 12, uint8_t id = 0) {
    Bytes u{header, uint8_t(first ? 0x88 : 0x48)};
    for (size_t i = 0; i < n; ++i)
        u.push_back(uint8_t(0x10 + id + i));
    return u;
}
inline Bytes H264Idr(bool first = true, size_t n = 12) {
    return H264Slice(0x65, first, n, 1);
}
inline Bytes H264P(bool first = true, size_t n = 12) {
    return H264Slice(0x41, first, n, 2);
}
inline Bytes H264Sei() {
    return Bytes{0x06, 0x05, 0x02, 0x11, 0x22, 0x80};
}
inline Bytes H264Aud() {
    return Bytes{0x09, 0xF0};
}

// --- H.265 units ---------------------------------------------------------------------------
// A slice segment: two header bytes (type, layer 0, TID 1), first_slice_segment_in_pic_flag as
// the top bit, then filler.
inline Bytes H265Unit(uint8_t type, bool first = true, size_t n = 12) {
    Bytes u{uint8_t(type << 1), 0x01, uint8_t(first ? 0xA0 : 0x20)};
    for (size_t i = 0; i < n; ++i)
        u.push_back(uint8_t(0x30 + type + i));
    return u;
}

// --- Packetizer ----------------------------------------------------------------------------
// H.264 payloads of one NAL unit: a single NAL unit packet when it fits in mtu, FU-A otherwise.
inline std::vector<Bytes> H264Packets(const Bytes& unit, size_t mtu) {
    if (unit.size() <= mtu) return {unit};
    std::vector<Bytes> out;
    size_t pos = 1, room = mtu - 2;
    while (pos < unit.size()) {
        size_t n = std::min(room, unit.size() - pos);
        uint8_t fuHeader = uint8_t(unit[0] & 0x1F);
        if (pos == 1) fuHeader |= 0x80;
        if (pos + n == unit.size()) fuHeader |= 0x40;
        Bytes p{uint8_t((unit[0] & 0xE0) | 28), fuHeader};
        p.insert(p.end(), unit.begin() + long(pos), unit.begin() + long(pos + n));
        out.push_back(p);
        pos += n;
    }
    return out;
}

// H.264 FU-A of a unit cut into `parts` fragments.
inline std::vector<Bytes> H264FuA(const Bytes& unit, size_t parts) {
    return H264Packets(unit, (unit.size() - 1 + parts - 1) / parts + 2);
}

inline Bytes H264StapA(const std::vector<Bytes>& units) {
    Bytes p{0x78};  // NRI 3, type 24
    for (const Bytes& u : units) {
        p.push_back(uint8_t(u.size() >> 8));
        p.push_back(uint8_t(u.size()));
        p.insert(p.end(), u.begin(), u.end());
    }
    return p;
}

inline std::vector<Bytes> H265Packets(const Bytes& unit, size_t mtu) {
    if (unit.size() <= mtu) return {unit};
    std::vector<Bytes> out;
    size_t pos = 2, room = mtu - 3;
    uint8_t type = (unit[0] >> 1) & 0x3F;
    while (pos < unit.size()) {
        size_t n = std::min(room, unit.size() - pos);
        uint8_t fuHeader = type;
        if (pos == 2) fuHeader |= 0x80;
        if (pos + n == unit.size()) fuHeader |= 0x40;
        Bytes p{uint8_t((unit[0] & 0x81) | (49 << 1)), unit[1], fuHeader};
        p.insert(p.end(), unit.begin() + long(pos), unit.begin() + long(pos + n));
        out.push_back(p);
        pos += n;
    }
    return out;
}

inline std::vector<Bytes> H265Fu(const Bytes& unit, size_t parts) {
    return H265Packets(unit, (unit.size() - 2 + parts - 1) / parts + 3);
}

inline Bytes H265Ap(const std::vector<Bytes>& units) {
    Bytes p{uint8_t(48 << 1), 0x01};
    for (const Bytes& u : units) {
        p.push_back(uint8_t(u.size() >> 8));
        p.push_back(uint8_t(u.size()));
        p.insert(p.end(), u.begin(), u.end());
    }
    return p;
}

// Access units packetized at an MTU: parameter sets and other small units that fit together
// go into one aggregation packet, the rest single or fragmented.
inline std::vector<Bytes> PacketizeAccessUnit(const std::vector<Bytes>& units, size_t mtu,
                                              bool h265) {
    std::vector<Bytes> out;
    std::vector<Bytes> pending;
    size_t pendingSize = h265 ? 2 : 1;
    auto flush = [&]() {
        if (pending.size() == 1) out.push_back(pending[0]);
        if (pending.size() > 1) out.push_back(h265 ? H265Ap(pending) : H264StapA(pending));
        pending.clear();
        pendingSize = h265 ? 2 : 1;
    };
    for (const Bytes& u : units) {
        if (u.size() + 2 + pendingSize <= mtu && u.size() < 200) {
            pending.push_back(u);
            pendingSize += u.size() + 2;
            continue;
        }
        flush();
        for (Bytes& p : h265 ? H265Packets(u, mtu) : H264Packets(u, mtu))
            out.push_back(p);
    }
    flush();
    return out;
}

// --- Runner --------------------------------------------------------------------------------
// One frame: its payloads in order, all with one timestamp.
using FramePackets = std::vector<Bytes>;

struct Fed {
    std::vector<int32_t> results;  // OnRecvRTP result of every packet, lost ones as 1
};

// Feeds frames 3600 ticks apart from `ts0`, sequence numbers from `seq0` (wrapping), skipping
// the packets whose index (over the whole stream, from 0) is in `lost`. With `marker` the last
// packet of every frame carries the marker bit. A non-empty `flush` is sent last with a new
// timestamp, so that the last frame is delivered too.
template <class Rig>
Fed FeedFrames(Rig& rig, const std::vector<FramePackets>& frames, const std::set<int>& lost,
               bool marker, const Bytes& flush, uint16_t seq0 = 65530, uint32_t ts0 = 90000) {
    Fed fed;
    uint16_t seq = seq0;
    int index = 0;
    uint32_t ts = ts0;
    for (const FramePackets& frame : frames) {
        for (size_t i = 0; i < frame.size(); ++i, ++index, ++seq) {
            if (lost.count(index)) {
                fed.results.push_back(1);
                continue;
            }
            bool last = i + 1 == frame.size();
            fed.results.push_back(rig.Feed(seq, ts, frame[i], marker && last));
        }
        ts += 3600;
    }
    if (!flush.empty()) rig.Feed(seq, ts, flush);
    return fed;
}

// A parameter set (NAL unit, header included) put into a head as sprop-parameter-sets puts it.
inline void SetParameterSet(CZrH264Head& head, const Bytes& unit) {
    head.SetNAL(unit[0], unit.data() + 1, int32_t(unit.size() - 1));
}
inline void SetParameterSet(CZrH265Head& head, const Bytes& unit) {
    head.SetNAL(uint16_t(unit[0] | (unit[1] << 8)), unit.data() + 2, int32_t(unit.size() - 2));
}

// The one rig of the H.264 and H.265 depacketizer tests: class Media at 90 kHz with the head
// the factory gives it (Head), holding the parameter sets given, in order.
template <class Media, class Head>
struct H26xRig : DepackRig<Media> {
    H26xRig(uint16_t payloadType, const std::vector<Bytes>& sets)
        : DepackRig<Media>(payloadType, 90000), head(new Head()) {
        this->media->head = head;
        for (const Bytes& unit : sets)
            SetParameterSet(*head, unit);
    }
    Head* head;
};

}  // namespace h26x

#endif
