// G.711 and G.726 depacketizers: payloads passed through, codecs by payload type, one frame per
// RTP timestamp; and real A-law, mu-law and G.726 from ffmpeg passed through byte for byte.
#include <gtest/gtest.h>

#include "rtp/rtpaudio.h"
#include "support/rtp_frame_sink.h"

namespace {

template <class T>
void ExpectCodecs(uint16_t payloadType, uint8_t descCodec, int frameCodec) {
    DepackRig<T> rig(payloadType);
    CZrMediaDesc* desc = CZrMediaDesc::Create(1);
    EXPECT_EQ(rig.media->SetupDesc(desc), 0);
    ASSERT_NE(desc->GetAudioHead(), nullptr);
    EXPECT_EQ(desc->GetAudioHead()->GetCodec(), descCodec);
    EXPECT_EQ(desc->GetAudioHead()->GetChannels(), 1);
    EXPECT_EQ(desc->GetAudioHead()->GetFrequency(), 8000u);
    desc->Release();

    Bytes a = Filled(160, 1), b = Filled(160, 7);
    EXPECT_EQ(rig.Feed(100, 0, a), 0);
    EXPECT_EQ(rig.Feed(101, 160, b), 0);
    if (frameCodec < 0) {
        EXPECT_TRUE(rig.sink.frames.empty());
        EXPECT_EQ(rig.media->PackFrame(), -10);
        return;
    }
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    const DeliveredFrame& f = rig.sink.frames[0];
    EXPECT_EQ(f.type, FRAME_TYPE_AUDIO);
    EXPECT_EQ(f.codec, frameCodec);
    EXPECT_EQ(f.freq, 8000);
    EXPECT_FLOAT_EQ(f.fps, 1.0f);
    EXPECT_EQ(f.data, a);
    EXPECT_NE(f.time.year, 0);  // stamped with the time of delivery
}

}  // namespace

// Each row holds a pointer to one instantiation of ExpectCodecs, which lets a plain table choose
// the depacketizer class.
TEST(RtpAudio, CodecsByClass) {
    struct Case {
        const char* name;
        void (*run)(uint16_t, uint8_t, int);
        uint16_t payloadType;
        uint8_t descCodec;
        int frameCodec;  // -1: no frame is delivered
    } cases[] = {
        {"PCMA 8", ExpectCodecs<CRTPPCMA>, 8, CODEC_G711A, CODEC_G711A},
        {"PCMU 0", ExpectCodecs<CRTPPCMU>, 0, CODEC_G711U, CODEC_G711U},
        {"G726-32 104", ExpectCodecs<CRTPADPCM>, 104, CODEC_G726_32, CODEC_G726_32},
        {"G726-40 105", ExpectCodecs<CRTPADPCMLE>, 105, CODEC_G726_40, CODEC_G726_40},
        // The class gives the codec: a dynamic payload type plays as the static one does.
        {"PCMA on dynamic 97", ExpectCodecs<CRTPPCMA>, 97, CODEC_G711A, CODEC_G711A},
        {"PCMU on dynamic 96", ExpectCodecs<CRTPPCMU>, 96, CODEC_G711U, CODEC_G711U},
        {"G726-32 on dynamic 98", ExpectCodecs<CRTPADPCM>, 98, CODEC_G726_32, CODEC_G726_32},
        {"G726-40 on dynamic 127", ExpectCodecs<CRTPADPCMLE>, 127, CODEC_G726_40, CODEC_G726_40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A failed ASSERT inside run returns from ExpectCodecs alone, so the remaining rows are
        // still tried.
        c.run(c.payloadType, c.descCodec, c.frameCodec);
    }
}

// The objects are built directly because DepackRig is given a payload type of its own, which could
// hide what the constructor presets.
TEST(RtpAudio, ConstructorsPresetStaticPayloadTypes) {
    CRTPSocket track;
    CRTPPCMA pcma(&track);
    CRTPPCMU pcmu(&track);
    CRTPADPCM g726(&track);
    CRTPADPCMLE g726le(&track);
    EXPECT_EQ(pcma.payloadType, 8);
    EXPECT_EQ(pcmu.payloadType, 0);
    EXPECT_EQ(g726.payloadType, 104);
    EXPECT_EQ(g726le.payloadType, 105);
}

TEST(RtpAudio, FramesFollowTimestamps) {
    Bytes a = Filled(80, 1), b = Filled(80, 100), c = Filled(160, 50), d = Filled(40, 9);
    struct Case {
        const char* name;
        std::vector<std::pair<uint16_t, uint32_t>> packets;  // sequence, timestamp
        std::vector<Bytes> payloads;
        std::vector<Bytes> frames;
    } cases[] = {
        {"two packets of one timestamp make one frame",
         {{1, 0}, {2, 0}, {3, 160}},
         {a, b, c},
         {Concat({a, b})}},
        {"the last frame waits for the next timestamp", {{1, 0}, {2, 160}}, {a, b}, {a}},
        {"a gap inside a frame drops what came before it",
         {{1, 0}, {3, 0}, {4, 160}},
         {a, b, c},
         {b}},
        {"sequence wraps at 65535", {{65535, 0}, {0, 0}, {1, 160}}, {a, b, c}, {Concat({a, b})}},
        {"a new timestamp is not checked for a gap",
         {{1, 0}, {9, 160}, {10, 320}},
         {a, b, d},
         {a, b}},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        DepackRig<CRTPPCMA> rig(8);
        for (size_t i = 0; i < cs.packets.size(); ++i)
            EXPECT_EQ(rig.Feed(cs.packets[i].first, cs.packets[i].second, cs.payloads[i]), 0);
        ASSERT_EQ(rig.sink.frames.size(), cs.frames.size());
        for (size_t i = 0; i < cs.frames.size(); ++i)
            EXPECT_EQ(rig.sink.frames[i].data, cs.frames[i]) << i;
    }
}

// AAL2-G726-32: each packet's bytes are turned round once, also when a frame gathers several.
TEST(RtpAudio, Aal2CodewordsAreTurnedRoundPerPacket) {
    DepackRig<CRTPADPCMAAL2> rig(98);
    EXPECT_EQ(rig.Feed(1, 0, {0x12, 0x34}), 0);
    EXPECT_EQ(rig.Feed(2, 0, {0x56}), 0);
    EXPECT_EQ(rig.Feed(3, 80, {0xAB}), 0);
    EXPECT_EQ(rig.Feed(4, 160, {0x0F}), 0);
    ASSERT_EQ(rig.sink.frames.size(), 2u);
    EXPECT_EQ(rig.sink.frames[0].data, (Bytes{0x21, 0x43, 0x65}));
    EXPECT_EQ(rig.sink.frames[1].data, (Bytes{0xBA}));
    EXPECT_EQ(rig.sink.frames[0].codec, CODEC_G726_32);
}

TEST(RtpAudio, RefusedPackets) {
    DepackRig<CRTPPCMU> rig(0);
    ASSERT_EQ(rig.Feed(1, 0, Filled(160)), 0);
    // Another source: refused on its own; the frame being built stays.
    EXPECT_EQ(rig.Feed(2, 0, Filled(160), false, 255, 0x55555555), -15);
    EXPECT_EQ(rig.media->frame.length, 160u);

    // The X bit set with no room for the extension header: the record comes without data.
    Bytes cut = RtpPacket().Pt(0).Seq(3).Ts(0).Payload({0xBE, 0xDE, 0x00}).Build();
    cut[0] |= 0x10;
    EXPECT_EQ(rig.FeedBytes(cut), -1);
    EXPECT_EQ(rig.media->frame.length, 0u);
}

// Real encoder output: 1 s of a tone encoded by ffmpeg, sent in 20 ms packets and gathered back,
// unchanged; AAL2-G726-32 comes back as ffmpeg's RFC 3551 packing of the same tone.
TEST(RtpAudio, FfmpegStreamsPassThroughUnchanged) {
    if (!HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg not installed";
    TempDir dir;
    struct Case {
        const char* name;
        const char* encode;  // ffmpeg output options
        const char* expect;  // ffmpeg output options of the frames expected; null: encode's
        uint16_t payloadType;
        uint32_t packetBytes;  // 20 ms
        uint8_t codec;
        CRTPPCMA* (*make)(CRTPSocket*);
    } cases[] = {
        {"A-law", "-f alaw", nullptr, 8, 160, CODEC_G711A,
         [](CRTPSocket* t) -> CRTPPCMA* { return new CRTPPCMA(t); }},
        {"mu-law", "-f mulaw", nullptr, 0, 160, CODEC_G711U,
         [](CRTPSocket* t) -> CRTPPCMA* { return new CRTPPCMU(t); }},
        {"G.726 32 kbit/s", "-c:a g726 -b:a 32k -f g726", nullptr, 104, 80, CODEC_G726_32,
         [](CRTPSocket* t) -> CRTPPCMA* { return new CRTPADPCM(t); }},
        // ffmpeg's "g726" is the AAL2 packing (first codeword in the high nibble), "g726le"
        // the RFC 3551 one.
        {"AAL2-G726-32 on 98", "-c:a g726 -b:a 32k -f g726", "-c:a g726le -b:a 32k -f g726le", 98,
         80, CODEC_G726_32, [](CRTPSocket* t) -> CRTPPCMA* { return new CRTPADPCMAAL2(t); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto encode = [&dir](const char* options) {
            std::string out = dir.File("audio.raw");
            std::string cmd =
                "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 "
                "-ac 1 -ar 8000 " +
                std::string(options) + " '" + out + "'";
            EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
            return ReadFileBytes(out);
        };
        Bytes sent = encode(c.encode);
        Bytes expected = c.expect != nullptr ? encode(c.expect) : sent;
        ASSERT_GE(sent.size(), 4u * c.packetBytes);
        ASSERT_EQ(expected.size(), sent.size());

        FrameSink sink;
        CRTPSocket track;
        track.payloadType = c.payloadType;
        track.media = c.make(&track);
        track.media->payloadType = c.payloadType;
        uint16_t seq = 40000;
        uint32_t ts = 123456;
        size_t packets = 0;
        for (size_t at = 0; at < sent.size(); at += c.packetBytes, ++packets) {
            size_t n = std::min<size_t>(c.packetBytes, sent.size() - at);
            Bytes packet =
                RtpPacket()
                    .Pt(uint8_t(c.payloadType))
                    .Seq(seq)
                    .Ts(ts)
                    .Ssrc(0x01020304)
                    .Payload(Bytes(sent.begin() + long(at), sent.begin() + long(at + n)))
                    .Build();
            ASSERT_EQ(track.OnRecvPacket(packet.data(), uint32_t(packet.size())), 0);
            sink.Drain(track);
            ++seq;
            ts += 160;
        }
        // Every packet but the last has become a frame of its own.
        ASSERT_EQ(sink.frames.size(), packets - 1);
        Bytes received;
        for (const DeliveredFrame& f : sink.frames) {
            EXPECT_EQ(f.codec, c.codec);
            EXPECT_EQ(f.data.size(), c.packetBytes);
            received.insert(received.end(), f.data.begin(), f.data.end());
        }
        size_t lastStart = (packets - 1) * c.packetBytes;
        EXPECT_EQ(received, Bytes(expected.begin(), expected.begin() + long(lastStart)));
    }
}
