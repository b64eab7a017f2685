// Hostile media on a live session (H.264 over interleaved TCP, on the module's one worker): RTP
// headers with every field at its extremes, packets whose header cannot be right, an SSRC that
// changes, a payload type that changes and comes back, and 30 % random packet loss. The session
// goes on (after an SSRC change, with the new source), never delivers a frame that lost a
// packet, and resumes at key frames; another stream on the same worker keeps delivering
// meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/fault_rig.h"
#include "support/h26x_stream.h"
#include "support/reliability_log.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"

namespace {

using zrtest::IdNal;
using zrtest::ScriptedServer;
using zrtest::WatchedClient;

// RTP fixed header (RFC 3550 section 5.1):
//    0                   1                   2                   3
//   |V=2|P|X|  CC   |M|     PT      |       sequence number         |
//   |                           timestamp                           |
//   |                             SSRC                              |
std::string Header(uint8_t first, uint8_t second, uint16_t seq, uint32_t ts,
                   uint32_t ssrc = 0x11223344) {
    std::string h;
    h += char(first);
    h += char(second);
    h += char(seq >> 8);
    h += char(seq);
    for (int i = 0; i < 4; ++i)
        h += char(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i)
        h += char(ssrc >> (24 - 8 * i));
    return h;
}

// The id that IdNal wrote into the last NAL unit of a delivered frame, or -1.
int FrameId(const std::string& frame) {
    size_t start = frame.rfind(std::string("\0\0\1", 3));
    if (start == std::string::npos || start + 7 > frame.size()) return -1;
    return (uint8_t(frame[start + 5]) << 8) | uint8_t(frame[start + 6]);
}

std::vector<int> FrameIds(const std::vector<WatchedClient::Frame>& frames) {
    std::vector<int> ids;
    for (const auto& f : frames)
        ids.push_back(FrameId(f.data));
    return ids;
}

// Single-NAL frames in this order (each call takes the stream's next sequence number).
std::string Frames(zrtest::RtpStream& stream, const std::vector<std::string>& nals) {
    std::string out;
    for (const std::string& nal : nals)
        out += stream.Frame(nal);
    return out;
}

std::string Join(const std::vector<int>& ids) {
    std::string out;
    for (int id : ids)
        out += std::to_string(id) + " ";
    return out;
}

class RtpFaults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bystander.Start());
        server.OnRequest(zrtest::StandardScript(zrtest::SimpleSdp(false)));
        ASSERT_EQ(server.Start(), 0);
        c = new WatchedClient();
        c->SetUrl(server.Url("/live").c_str());
        ASSERT_EQ(c->Start(), 0);
        ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0), 0) << c->Describe();
    }
    void TearDown() override {
        if (c != nullptr) c->Release();
        bystander.Check();
    }
    // Waits until a frame whose last unit carries this id has been delivered.
    bool WaitForId(int id) {
        return zrtest::WaitUntil(
            [&] {
                std::vector<int> ids = FrameIds(c->Frames());
                return !ids.empty() && ids.back() == id;
            },
            10000);
    }

    zrtest::Bystander bystander;
    ScriptedServer server;
    WatchedClient* c = nullptr;
    zrtest::ReliabilityLog log;
};

// Every header field at its extremes, on packets that are right: each frame is delivered whole,
// across the wrap of the sequence number and of the timestamp, with no loss reported. Then
// packets whose header cannot be right are refused, and what they carry is never delivered.
TEST_F(RtpFaults, HeaderFieldsAtTheirExtremes) {
    zrtest::PrintCapture printed;
    uint16_t seq = 65532;
    uint32_t ts = 0xFFFFFFFFu - 2 * 3600 + 1;  // the third frame's timestamp wraps to 1
    std::vector<int> expected;
    std::vector<std::string> rows;
    auto send = [&](const char* name, const std::string& packet, int id) {
        ASSERT_TRUE(server.SendInterleaved(0, packet));
        if (id >= 0) expected.push_back(id);
        rows.push_back(name);
        ts += 3600;
    };
    // One frame of one single-NAL packet with a chosen first header byte and a tail (CSRCs,
    // extension) between the header and the NAL unit, then padding.
    auto frame = [&](uint8_t first, uint8_t pt, const std::string& tail, const std::string& nal,
                     const std::string& pad = "") {
        return Header(first, uint8_t(0x80 | pt), seq++, ts) + tail + nal + pad;
    };

    send("key frame", frame(0x80, 96, "", IdNal(true, 1)), 1);
    for (int id = 2; id <= 6; ++id)  // sequence 65533..1, timestamp through 2^32
        send(id == 3   ? "timestamp wrap"
             : id == 5 ? "sequence number wrap"
                       : "P frame",
             frame(0x80, 96, "", IdNal(false, id)), id);
    const std::string csrcs(15 * 4, '\xCC');
    send("CC 15: fifteen CSRCs", frame(0x8F, 96, csrcs, IdNal(false, 7)), 7);
    // The longest extension an interleaved frame can carry with a 24-byte NAL unit behind it.
    const uint16_t words = (65535 - 12 - 4 - 24) / 4;
    std::string extension = std::string("\xBE\xDE", 2) + char(words >> 8) + char(words) +
                            std::string(4u * words, '\xEE');
    send("X with the longest extension that fits", frame(0x90, 96, extension, IdNal(false, 8)), 8);
    const std::string pad255 = std::string(254, '\0') + '\xFF';
    send("V2 P X CC 15 at once, padding 255",
         frame(0xBF, 96, csrcs + std::string("\xBE\xDE\x00\x64", 4) + std::string(400, '\xEE'),
               IdNal(false, 9), pad255),
         9);
    send("P with pad count 255", frame(0xA0, 96, "", IdNal(false, 10), pad255), 10);
    // Another payload type, with its own numbering: not this track's media, ignored.
    ASSERT_TRUE(
        server.SendInterleaved(0, Header(0x80, 0x80 | 127, 4242, 0x55555555) + IdNal(true, 99)));
    rows.push_back("PT 127, marker set");
    send("P frame after PT 127", frame(0x80, 96, "", IdNal(false, 11)), 11);
    send("key frame", frame(0x80, 96, "", IdNal(true, 12)), 12);
    // Every packet carries the marker, so once it is trusted each frame is delivered as it is
    // read, the last one too.
    send("flush", frame(0x80, 96, "", IdNal(false, 13)), 13);
    ASSERT_TRUE(WaitForId(13)) << Join(FrameIds(c->Frames()));
    std::vector<WatchedClient::Frame> frames = c->Frames();
    EXPECT_EQ(FrameIds(frames), expected) << Join(FrameIds(frames));
    for (const auto& f : frames) {
        int id = FrameId(f.data);
        EXPECT_TRUE(zrtest::EndsWithUnit(f.data, IdNal(id == 1 || id == 12, uint32_t(id))))
            << "frame " << id << " is not the unit sent";
        EXPECT_EQ(f.type, id == 1 || id == 12 ? FRAME_TYPE_I : FRAME_TYPE_P) << id;
    }
    EXPECT_EQ(printed.Count("SN Error"), 0) << "a loss was seen where there was none";

    // Headers that cannot be right: refused before the depacketizer, so the key frame that
    // follows each is delivered and what they carry never is. Each takes a sequence number of
    // the stream, so the key frame after it sees a gap.
    struct Bad {
        const char* name;
        std::string packet;
    } bad[] = {
        {"CC 15 in a packet shorter than its CSRC list", Header(0x8F, 0xE0, 0, 0) + "abcd"},
        {"X whose extension passes the end of the packet",
         Header(0x90, 0xE0, 0, 0) + std::string("\xBE\xDE\x00\x1E", 4) + IdNal(true, 98, 84)},
        {"P with pad count 255 in a 40-byte packet",
         Header(0xA0, 0xE0, 0, 0) + IdNal(true, 96, 27) + '\xFF'},
        {"header only, no payload", Header(0x80, 0xE0, 0, 0)},
        {"shorter than a header", "\x80\xE0\x00\x01"},
        {"CC 15 and X, the extension header cut", Header(0x9F, 0xE0, 0, 0) + csrcs + "\xBE\xDE"},
    };
    int id = 20;
    for (Bad& b : bad) {
        SCOPED_TRACE(b.name);
        // The stream's next sequence number and timestamp, so that only the header decides.
        if (b.packet.size() >= 12) {
            b.packet[2] = char(seq >> 8);
            b.packet[3] = char(seq);
            for (int i = 0; i < 4; ++i)
                b.packet[4 + i] = char(ts >> (24 - 8 * i));
        }
        ++seq;
        ts += 3600;
        ASSERT_TRUE(server.SendInterleaved(0, b.packet));
        send("key frame", frame(0x80, 96, "", IdNal(true, id)), id);
        send("flush", frame(0x80, 96, "", IdNal(false, id + 1)), id + 1);
        ASSERT_TRUE(WaitForId(id + 1)) << Join(FrameIds(c->Frames()));
        rows.push_back(b.name);
        id += 2;
    }
    std::vector<int> ids = FrameIds(c->Frames());
    EXPECT_EQ(ids, expected) << Join(ids);
    for (int refused : {96, 98, 99})
        EXPECT_EQ(std::count(ids.begin(), ids.end(), refused), 0)
            << "the payload of a refused packet was delivered: " << Join(ids);
    EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0) << c->Describe();
    EXPECT_TRUE(bystander.Pump());
    for (const std::string& row : rows)
        if (row != "key frame" && row != "flush" && row.compare(0, 7, "P frame") != 0)
            log.Row({"fault", "rtp header", row, "went on", zrtest::Verdict()});
}

// An extension length word of 16383 or more would wrap a 16-bit size (65535 words give 0 bytes)
// and the payload would be taken from inside the extension; the packet is refused instead. Here
// the extension's first word is 0x6588, so a misread payload would be an IDR slice.
TEST_F(RtpFaults, ExtensionLengthThatWrapsIsRefused) {
    zrtest::RtpStream s;
    for (uint16_t words : {uint16_t(0xFFFF), uint16_t(0x3FFF)}) {
        SCOPED_TRACE(words);
        std::string packet = Header(0x90, 0x80 | 96, s.sequence++, s.timestamp) + "\x65\x88" +
                             char(words >> 8) + char(words) + std::string(80, '\x11');
        s.timestamp += 3600;
        std::string bytes = zrtest::Interleaved(0, packet);
        bytes += Frames(s, {IdNal(true, 1), IdNal(false, 2)});
        ASSERT_TRUE(server.SendRaw(bytes));
        ASSERT_TRUE(WaitForId(1)) << Join(FrameIds(c->Frames()));
        EXPECT_EQ(Join(FrameIds(c->Frames())), "1 ") << "the wrapped extension was read as payload";
        c->Release();
        c = new WatchedClient();
        c->SetUrl(server.Url("/live").c_str());
        ASSERT_EQ(c->Start(), 0);
        ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0), 0);
    }
}

// The SSRC changes in mid-stream for good: after a run of packets of the new source the track
// follows it and resumes at its next key frame, with no silence and no reconnection.
TEST_F(RtpFaults, SsrcSwitchIsFollowedAtTheNextKeyFrame) {
    zrtest::PrintCapture printed;
    zrtest::RtpStream a;
    ASSERT_TRUE(server.SendRaw(Frames(a, {IdNal(true, 1), IdNal(false, 2)})));
    ASSERT_TRUE(WaitForId(1));
    zrtest::RtpStream b = a;
    b.ssrc = 0x99887766;
    b.sequence = uint16_t(a.sequence + 1000);
    std::string switched;
    for (int id = 3; id <= 40; ++id)
        switched += b.Frame(IdNal(id == 3 || id == 39, uint32_t(id)));
    ASSERT_TRUE(server.SendRaw(switched));
    ASSERT_TRUE(WaitForId(40)) << Join(FrameIds(c->Frames()));
    EXPECT_EQ(Join(FrameIds(c->Frames())), "1 39 40 ");
    EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0);
    EXPECT_EQ(printed.Count("video SSRC: the stream moved from 0x11223344 to 0x99887766"), 1);
    log.Row({"fault", "rtp stream", "SSRC switch in mid-stream", "followed", zrtest::Verdict()});
}

// The payload type changes for three packets and comes back: those packets are ignored, the
// frame before them is delivered (it ended with its marker), the P frame after the gap waits for
// the next key frame, and the frames after it come out on their markers.
TEST_F(RtpFaults, PayloadTypeSwitchAndBack) {
    zrtest::RtpStream s;
    std::string bytes = Frames(s, {IdNal(true, 1), IdNal(false, 2)});
    s.payloadType = 97;
    for (int id = 3; id <= 5; ++id)
        bytes += s.Frame(IdNal(id == 3, uint32_t(id)));
    s.payloadType = 96;
    for (int id = 6; id <= 9; ++id)
        bytes += s.Frame(IdNal(id == 7, uint32_t(id)));
    ASSERT_TRUE(server.SendRaw(bytes));
    ASSERT_TRUE(WaitForId(9)) << Join(FrameIds(c->Frames()));
    EXPECT_EQ(Join(FrameIds(c->Frames())), "1 2 7 8 9 ");
    EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0) << c->Describe();
    log.Row({"fault", "rtp stream", "payload type 96 -> 97 -> 96", "went on", zrtest::Verdict()});
}

// 30 % of the packets of an H.264 stream lost at random (seeded): every delivered frame is one
// that arrived whole, a P frame only when nothing was lost since its key frame, and every key
// frame that arrived whole is delivered.
TEST_F(RtpFaults, ThirtyPercentPacketLoss) {
    const uint32_t kSeed = 20240611;
    const int kFrames = 300, kGop = 10;
    std::mt19937 random(kSeed);
    struct Sent {
        int frame;
        std::string packet;
        bool lost;
    };
    std::vector<Sent> packets;
    std::vector<std::string> units;
    uint16_t seq = 65000;  // wraps on the way
    uint32_t ts = 0x7FFF0000;
    for (int i = 0; i < kFrames; ++i, ts += 3600) {
        bool key = i % kGop == 0;
        units.push_back(IdNal(key, uint32_t(i), key ? 4000 : (i % 2 ? 300 : 1500)));
        Bytes unit(units.back().begin(), units.back().end());
        std::vector<Bytes> payloads = h26x::H264Packets(unit, 1200);
        for (size_t k = 0; k < payloads.size(); ++k) {
            std::string payload(payloads[k].begin(), payloads[k].end());
            bool last = k + 1 == payloads.size();
            packets.push_back(Sent{i, zrtest::RtpPacket(96, seq++, ts, last, payload),
                                   std::uniform_int_distribution<int>(0, 99)(random) < 30});
        }
    }
    std::vector<bool> whole(kFrames, true);
    int lostCount = 0;
    for (const Sent& p : packets) {
        if (p.lost) whole[p.frame] = false;
        lostCount += p.lost;
    }
    std::string bytes;
    for (const Sent& p : packets) {
        if (p.lost) continue;
        bytes += zrtest::Interleaved(0, p.packet);
        if (bytes.size() > 60000) {
            ASSERT_TRUE(server.SendRaw(bytes));
            bytes.clear();
        }
    }
    // Two key frames more, whole: the second is delivered after every frame before it has been
    // handled. Both are left out of the check.
    const int kLast = 5000;
    bytes += zrtest::Interleaved(0, zrtest::RtpPacket(96, seq++, ts, true, IdNal(true, kLast)));
    bytes += zrtest::Interleaved(
        0, zrtest::RtpPacket(96, seq++, ts + 3600, true, IdNal(true, kLast + 1)));
    ASSERT_TRUE(server.SendRaw(bytes));
    ASSERT_TRUE(WaitForId(kLast + 1)) << Join(FrameIds(c->Frames()));

    std::vector<WatchedClient::Frame> frames = c->Frames();
    frames.pop_back();
    ASSERT_EQ(FrameId(frames.back().data), kLast);
    frames.pop_back();
    int previous = -1, keys = 0, pFrames = 0, damaged = 0;
    std::set<int> delivered;
    for (const auto& f : frames) {
        int id = FrameId(f.data);
        ASSERT_GT(id, previous) << "out of order or repeated";
        ASSERT_LT(id, kFrames);
        previous = id;
        delivered.insert(id);
        const bool key = id % kGop == 0;
        bool clean = zrtest::EndsWithUnit(f.data, units[size_t(id)]);
        for (int j = id - id % kGop; j <= id && clean; ++j)
            clean = whole[size_t(j)];
        if (!clean) ++damaged;
        EXPECT_TRUE(clean) << "frame " << id << " may have lost a packet";
        EXPECT_EQ(f.type, key ? FRAME_TYPE_I : FRAME_TYPE_P) << id;
        key ? ++keys : ++pFrames;
    }
    for (int i = 0; i < kFrames; i += kGop)
        if (whole[size_t(i)]) {
            EXPECT_EQ(delivered.count(i), 1u)
                << "key frame " << i << " arrived whole, not delivered";
        }
    EXPECT_GT(keys, 0);
    EXPECT_GT(pFrames, 0);
    EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0) << c->Describe();
    log.Row({"fault", "packet loss",
             "30 % random loss on H.264, seed " + std::to_string(kSeed) + ": " +
                 std::to_string(lostCount) + " of " + std::to_string(packets.size()) +
                 " packets lost, " + std::to_string(frames.size()) + " of " +
                 std::to_string(kFrames) + " frames delivered, " + std::to_string(damaged) +
                 " damaged",
             "went on", zrtest::Verdict()});
}

}  // namespace

namespace {

// The figures a host relies on, written out rather than taken from the module's constants: the
// data timer ends a session 10 s after its last frame, the next connect comes 10 s later. Seen
// late by at most a clock step of AdvanceClock and a loaded machine's real time.
TEST_F(RtpFaults, SilenceAfterFramesTimesOutAtTenSeconds) {
    const uint64_t kFrameLimitMs = 10000, kDelayMs = 10000, kLateMs = 2500;
    zrtest::RtpStream a;
    ASSERT_TRUE(server.SendRaw(Frames(a, {IdNal(true, 1), IdNal(false, 2)})));
    ASSERT_TRUE(WaitForId(1));
    ASSERT_TRUE(zrtest::AdvanceClock(kFrameLimitMs - 3000, bystander));
    EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0) << "timed out before 10 s: " << c->Describe();
    ASSERT_TRUE(zrtest::AdvanceClock(3000, bystander));
    const int broken = c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 10000, true);
    ASSERT_GE(broken, 1) << c->Describe();
    const std::vector<WatchedClient::Note> notes = c->Notes();
    EXPECT_EQ(notes[size_t(broken) - 1].result, ZR_ETIMEOUT);
    const uint64_t silence = notes[size_t(broken) - 1].atMs - c->LastFrameMs();
    EXPECT_GE(silence, kFrameLimitMs);
    EXPECT_LE(silence, kFrameLimitMs + kLateMs);

    ASSERT_TRUE(bystander.Pump());
    ASSERT_TRUE(zrtest::AdvanceClock(kDelayMs - 3000, bystander));
    EXPECT_EQ(c->Find(STREAM_EVENT_STATE, 0, size_t(broken) + 1), -1) << "connected before 10 s";
    ASSERT_TRUE(zrtest::AdvanceClock(3000, bystander));
    const int played = c->WaitNote(STREAM_EVENT_STATE, 0, size_t(broken) + 1);
    ASSERT_GE(played, 0) << c->Describe();
    const uint64_t delay = c->Notes()[size_t(played)].atMs - notes[size_t(broken)].atMs;
    EXPECT_GE(delay, kDelayMs);
    EXPECT_LE(delay, kDelayMs + kLateMs);
}

}  // namespace
