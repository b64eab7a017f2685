// Frames assembled in the packet that delivers them: the prefix in front, the zero tail, packets
// the host still holds left alone, released ones filled again, growth that keeps the bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ZrRtsp.h"
#include "rtp/rtpframebuffer.h"
#include "rtp/rtpvideo.h"
#include "support/rtp_frame_sink.h"

namespace {

Bytes Pattern(uint32_t n, uint8_t seed) {
    Bytes b(n);
    for (uint32_t i = 0; i < n; ++i)
        b[i] = uint8_t(seed + i * 7);
    return b;
}

Bytes DataOf(const CPacket* p) {
    return Bytes(p->FrameGetData(), p->FrameGetData() + p->FrameGetLength());
}

// Fills a frame, writes `prefix` in front and takes it; the packet's length is set as the
// video classes set it.
CPacket* TakeFrame(CRTPFrameBuffer& buffer, const Bytes& prefix, const Bytes& body) {
    EXPECT_GE(buffer.AppendDAT(body.data(), uint32_t(body.size())), 0);
    if (!prefix.empty()) std::memcpy(buffer.Front(uint32_t(prefix.size())), prefix.data(), prefix.size());
    const uint32_t n = uint32_t(prefix.size()) + buffer.length;
    CPacket* p = buffer.Take(uint32_t(prefix.size()));
    if (p != nullptr) p->FrameSetLength(n);
    return p;
}

}  // namespace

TEST(RTPFrameBuffer, TakesTheFrameWithItsPrefixAndZeroTail) {
    CRTPFrameBuffer buffer(1000);
    const Bytes body = Pattern(5000, 3), prefix = Pattern(CRTPFrameBuffer::kHeadroom, 9);
    for (const Bytes& front : {Bytes{}, Bytes{0, 0, 0, 1, 0x67}, prefix}) {
        CPacket* p = TakeFrame(buffer, front, body);
        ASSERT_NE(p, nullptr);
        Bytes expected = front;
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(DataOf(p), expected);
        ASSERT_GE(p->FrameGetCapacity(), p->FrameGetLength() + CRTPFrameBuffer::kTail);
        for (uint32_t i = 0; i < CRTPFrameBuffer::kTail; ++i)
            EXPECT_EQ(p->FrameGetData()[p->FrameGetLength() + i], 0);
        EXPECT_EQ(buffer.length, 0u);
        p->Release();
    }
    EXPECT_EQ(buffer.Front(CRTPFrameBuffer::kHeadroom + 1), nullptr);
}

// A host that keeps its frames finds them as they were delivered, whatever came after; a host
// that lets each go before the next begins gets every frame in the same area.
TEST(RTPFrameBuffer, HeldPacketsStayAndReleasedOnesAreFilledAgain) {
    CRTPFrameBuffer buffer(0);
    std::vector<CPacket*> kept;
    for (uint8_t i = 0; i < 8; ++i)
        kept.push_back(TakeFrame(buffer, {}, Pattern(3000 + i * 500u, i)));
    for (uint8_t i = 0; i < 8; ++i) {
        EXPECT_EQ(DataOf(kept[i]), Pattern(3000 + i * 500u, i)) << int(i);
        for (uint8_t j = 0; j < i; ++j)
            EXPECT_NE(kept[i]->FrameGetData(), kept[j]->FrameGetData());
    }
    for (CPacket* p : kept)
        p->Release();

    std::vector<const uint8_t*> areas;
    for (uint8_t i = 0; i < 6; ++i) {
        CPacket* p = TakeFrame(buffer, {}, Pattern(4000, i));
        EXPECT_EQ(DataOf(p), Pattern(4000, i));
        areas.push_back(p->FrameGetData());
        p->Release();
    }
    for (const uint8_t* a : areas)
        EXPECT_EQ(a, areas.back());

    // A frame begun while the one before is still held: two areas take turns.
    CPacket* held = TakeFrame(buffer, {}, Pattern(100, 1));
    std::vector<const uint8_t*> turns;
    for (uint8_t i = 0; i < 6; ++i) {
        buffer.AppendDAT("x", 1);
        held->Release();
        held = TakeFrame(buffer, {}, Pattern(100, i));
        Bytes expected{'x'};
        const Bytes rest = Pattern(100, i);
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(DataOf(held), expected);
        turns.push_back(held->FrameGetData());
    }
    held->Release();
    for (size_t i = 2; i < turns.size(); ++i)
        EXPECT_EQ(turns[i], turns[i - 2]);
}

TEST(RTPFrameBuffer, GrowingKeepsTheBytes) {
    CRTPFrameBuffer buffer(16);
    Bytes all;
    for (uint32_t i = 0; i < 300; ++i) {
        const Bytes piece = Pattern(1 + i * 13 % 1400, uint8_t(i));
        ASSERT_GE(buffer.AppendDAT(piece.data(), uint32_t(piece.size())), 0);
        all.insert(all.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(buffer.length, all.size());
    EXPECT_EQ(Bytes(buffer.data, buffer.data + buffer.length), all);
    CPacket* p = buffer.Take(0);
    p->FrameSetLength(uint32_t(all.size()));
    EXPECT_EQ(DataOf(p), all);
    p->Release();
}

namespace {

// A video class whose frames carry a prefix of `announced` bytes of which it writes `written`.
class CPrefixedVideo : public CRTPMediaVideo {
public:
    explicit CPrefixedVideo(CRTPSocket* t) : CRTPMediaVideo(t) {}
    int32_t OnRecvRTP(CRTPParser* packet) override {
        int32_t r = CRTPMediaVideo::OnRecvRTP(packet);
        if (r != 0) return r;
        return AppendFrame(packet->Payload(), packet->PayloadLength());
    }
    int32_t PackFrame() override {
        return DeliverVideoFrame(FRAME_TYPE_I, CODEC_H264, 0, 0, false, announced);
    }
    int32_t WriteFramePrefix(uint8_t* target, uint32_t room) override {
        const Bytes p = Pattern(written, 0x40);
        if (written > 0 && written <= room) std::memcpy(target, p.data(), written);
        return int32_t(written);
    }
    uint32_t announced = 0, written = 0;
};

}  // namespace

// Parameter sets as long as the headroom or longer (the frame moves up for them), and a prefix
// that comes out shorter than announced: the frame follows what was written, nothing between.
TEST(RTPFrameBuffer, VideoPrefixesOfEveryLength) {
    const uint32_t room = CRTPFrameBuffer::kHeadroom;
    const struct {
        uint32_t announced, written;
    } cases[] = {{0, 0}, {40, 40}, {40, 12}, {room, room}, {room + 1, room + 1},
                 {5000, 5000}, {5000, 700}, {5000, 0}};
    for (const auto& c : cases) {
        DepackRig<CPrefixedVideo> rig(96);
        rig.media->announced = c.announced;
        rig.media->written = c.written;
        const Bytes body = Pattern(3000, 5);
        ASSERT_EQ(rig.Feed(1, 1000, body), 0);
        ASSERT_EQ(rig.Feed(2, 4600, Bytes{9}), 0);
        ASSERT_EQ(rig.sink.frames.size(), 1u) << c.announced;
        Bytes expected = Pattern(c.written, 0x40);
        expected.insert(expected.end(), body.begin(), body.end());
        EXPECT_EQ(rig.sink.frames[0].data, expected) << c.announced << " " << c.written;
    }
}
