// CRTPAAC: fmtp parsing, the AU-header section, the ADTS header, losses and limits; and real
// AAC-LC from ffmpeg sent as RFC 3640 AAC-hbr and decoded back with ffprobe.
#include <gtest/gtest.h>

#include <string>

#include "rtp/rtpaac.h"
#include "rtp/rtpsdp.h"
#include "support/rtp_frame_sink.h"
#include "support/track_fixture.h"
#include "support/zrprintf.h"

namespace {

// The config digits 1210 are binary 00010 0100 0010 000: object type 2, rate index 4 (44100 Hz),
// channel configuration 2. Lengths of 13 and 3 bits make the 16-bit AU headers that HbrSection
// writes, so the two must change together.
const char* const kFmtp44100 =
    "streamtype=5; profile-level-id=15; mode=AAC-hbr; config=1210; sizelength=13; "
    "indexlength=3; indexdeltalength=3";

// AU-header section of AAC-hbr (13-bit size, 3-bit index) for access units of these sizes.
Bytes HbrSection(std::initializer_list<uint32_t> sizes) {
    // The section opens with its length in bits, not bytes, as a big-endian 16-bit number. Two
    // sizes give 32 bits, written 00 20.
    uint32_t bits = uint32_t(sizes.size()) * 16;
    Bytes out = {uint8_t(bits >> 8), uint8_t(bits)};
    for (uint32_t s : sizes) {
        // The 13-bit size sits above a 3-bit index that stays 0. For 300 (0x12C) the first byte is
        // 300 >> 5 = 09 and the second is the low byte of 300 << 3 = 60. A size above 8191 would
        // lose its top bits here.
        out.push_back(uint8_t(s >> 5));
        out.push_back(uint8_t(s << 3));
    }
    return out;
}

}  // namespace

TEST(RtpAac, ParseFmtp) {
    struct Case {
        const char* text;
        int32_t result;
        // The rows fill these by position, so the order must not change. A zero means the text
        // left the field unset: config=12 sets none of the first three, yet the result is still 0,
        // because only the null text is expected to fail.
        uint8_t objectType, sampleRateIndex, channelConfig, sizeLength, indexLength, indexDelta;
    } cases[] = {
        {kFmtp44100, 0, 2, 4, 2, 13, 3, 3},
        {"streamtype=5;profile-level-id=15;mode=AAC-hbr;config=1588;sizelength=13", 0, 2, 11, 1, 13,
         0, 0},
        {"  config=1190; sizelength=13", 0, 2, 3, 2, 13, 0, 0},  // 48000 stereo
        {"config=121056E500", 0, 2, 4, 2, 0, 0, 0},  // digits past the first four are ignored
        {"config=12", 0, 0, 0, 0, 0, 0, 0},          // too few hex digits
        {"sizeLength=13; indexLength=3; Config=1210", 0, 2, 4, 2, 13, 3, 0},  // names in any case
        {"sizelength=6;;indexlength=2", 0, 0, 0, 0, 6, 2, 0},
        {"sizelength=269", 0, 0, 0, 0, 13, 0, 0},  // low 8 bits
        {nullptr, -4, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // A fresh rig for each row keeps values parsed from one text from showing up as the result
        // of the next.
        DepackRig<CRTPAAC> rig(97, 44100);
        EXPECT_EQ(rig.media->ParseFmtp(c.text), c.result);
        EXPECT_EQ(rig.media->objectType, c.objectType);
        EXPECT_EQ(rig.media->sampleRateIndex, c.sampleRateIndex);
        EXPECT_EQ(rig.media->channelConfig, c.channelConfig);
        EXPECT_EQ(rig.media->sizeLength, c.sizeLength);
        EXPECT_EQ(rig.media->indexLength, c.indexLength);
        EXPECT_EQ(rig.media->indexDeltaLength, c.indexDelta);
    }
}

// One row per frame layout: what the gathered payload is and what the frame must carry.
TEST(RtpAac, FramesWithAdtsHeader) {
    Bytes au300 = Filled(300, 1), au200 = Filled(200, 9);
    // The expected header follows from the config and the size. With 1210 the third byte is (2 -
    // 1) << 6 | 4 << 2 = 0x50, and channel configuration 2 puts 0x80 in the fourth. A frame of 7 +
    // 300 = 307 bytes gives 307 >> 3 = 0x26, then (307 & 7) << 5 | 0x1F = 0x7F.
    struct Case {
        const char* name;
        const char* fmtp;
        std::vector<Bytes> payloads;  // packets of one timestamp
        Bytes adts;                   // the 7-byte header expected
        Bytes audio;                  // the bytes expected after it
        uint16_t freq;
    } cases[] = {
        {"AAC-hbr, one access unit",
         kFmtp44100,
         {Concat({{0x00, 0x10, 0x25, 0x60}, au300})},
         {0xFF, 0xF1, 0x50, 0x80, 0x26, 0x7F, 0xFC},
         au300,
         44100},
        {"config 1588: 8000 Hz mono",
         "config=1588; sizelength=13; indexlength=3; indexdeltalength=3",
         {Concat({HbrSection({300}), au300})},
         {0xFF, 0xF1, 0x6C, 0x40, 0x26, 0x7F, 0xFC},
         au300,
         8000},
        {"sizelength 6: one 8-bit AU header",
         "config=1210; sizelength=6; indexlength=2",
         {Concat({{0x00, 0x08, 0x00}, au300})},
         {0xFF, 0xF1, 0x50, 0x80, 0x26, 0x7F, 0xFC},
         au300,
         44100},
        {"no sizelength: the payload is the audio",
         "config=1210",
         {au300},
         {0xFF, 0xF1, 0x50, 0x80, 0x26, 0x7F, 0xFC},
         au300,
         44100},
        {"names in mixed case, as VLC writes them",
         "config=1210; SizeLength=13; IndexLength=3; IndexDeltaLength=3",
         {Concat({{0x00, 0x10, 0x25, 0x60}, au300})},
         {0xFF, 0xF1, 0x50, 0x80, 0x26, 0x7F, 0xFC},
         au300,
         44100},
        {"a fragmented access unit comes out whole, without the later sections",
         kFmtp44100,
         {Concat({HbrSection({500}), Filled(250)}), Concat({HbrSection({500}), Filled(250, 7)})},
         {0xFF, 0xF1, 0x50, 0x80, 0x3F, 0x7F, 0xFC},  // 7 + 500 = 507
         Concat({Filled(250), Filled(250, 7)}),
         44100},
        {"index 15: frequency 65535",
         "config=17900000; sizelength=13",
         {Concat({HbrSection({300}), au300})},
         {0xFF, 0xF1, 0x7C, 0x80, 0x26, 0x7F, 0xFC},
         au300,
         65535},
        {"no config: AAC LC at the rtpmap's 44100 Hz, one channel when it names none",
         "sizelength=13",
         {Concat({HbrSection({300}), au300})},
         {0xFF, 0xF1, 0x50, 0x40, 0x26, 0x7F, 0xFC},
         au300,
         44100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DepackRig<CRTPAAC> rig(97, 44100);
        rig.media->ParseFmtp(c.fmtp);
        uint16_t seq = 7;
        // These packets share timestamp 1000 and all have the marker set, even the first half of
        // the fragmented unit, so it is the timestamp that holds a frame together here. Where a
        // row writes 25 60 by hand, the declared size is 1196 while 300 bytes follow: a single
        // unit's header counts the bytes that arrived.
        for (const Bytes& p : c.payloads)
            ASSERT_EQ(rig.Feed(seq++, 1000, p, true), 0);
        // The new timestamp closes the frame before it and gets it delivered. This packet's own
        // frame stays pending, which is why exactly one frame is expected. Its sequence number
        // follows on directly, so no loss is seen.
        ASSERT_EQ(rig.Feed(seq, 2024, Concat({HbrSection({10}), Filled(10)}), true), 0);
        ASSERT_EQ(rig.sink.frames.size(), 1u);
        const DeliveredFrame& f = rig.sink.frames[0];
        EXPECT_EQ(f.type, FRAME_TYPE_AUDIO);
        EXPECT_EQ(f.codec, CODEC_AAC);
        // The rows all describe AAC LC, object type 2 in a config. The delivered frame carries 1,
        // the same number as the ADTS profile bits, which hold the object type minus one.
        EXPECT_EQ(f.objType, 1);
        EXPECT_EQ(f.freq, c.freq);
        // This has to be a fatal check: the slices below take the first 7 bytes and would run past
        // the end of a shorter frame.
        ASSERT_EQ(f.data.size(), 7 + c.audio.size());
        Bytes adts(f.data.begin(), f.data.begin() + 7);
        // The frame length field must count the header and the audio bytes.
        uint32_t length = uint32_t(adts[3] & 3) << 11 | uint32_t(adts[4]) << 3 | adts[5] >> 5;
        EXPECT_EQ(length, f.data.size());
        EXPECT_EQ(adts, c.adts);
        EXPECT_EQ(Bytes(f.data.begin() + 7, f.data.end()), c.audio);
    }
}

// An ADTS frame holds one raw data block, so a packet that carries several whole access units
// becomes one frame of several ADTS frames, each unit behind its own header.
TEST(RtpAac, SeveralAccessUnitsInOnePacketEachGetAHeader) {
    Bytes au300 = Filled(300, 1), au200 = Filled(200, 9);
    DepackRig<CRTPAAC> rig(97, 44100);
    rig.media->ParseFmtp(kFmtp44100);
    // The section declares 300 and 200, which add up to the 500 bytes of data after it, so the
    // packet can be split into units.
    ASSERT_EQ(rig.Feed(7, 1000, Concat({HbrSection({300, 200}), au300, au200}), true), 0);
    ASSERT_EQ(rig.Feed(8, 3048, Concat({HbrSection({10}), Filled(10)}), true), 0);
    ASSERT_EQ(rig.sink.frames.size(), 1u);
    const Bytes& got = rig.sink.frames[0].data;
    // The second length is 7 + 200 = 207, giving 207 >> 3 = 0x19 and (207 & 7) << 5 | 0x1F = 0xFF.
    // The other header bytes are the same for both units.
    Bytes expected = Concat({{0xFF, 0xF1, 0x50, 0x80, 0x26, 0x7F, 0xFC},
                             au300,
                             {0xFF, 0xF1, 0x50, 0x80, 0x19, 0xFF, 0xFC},
                             au200});  // 307, 207
    EXPECT_EQ(got, expected);

    // Sizes that do not add up to the data are not whole units: one header over all of it.
    DepackRig<CRTPAAC> odd(97, 44100);
    odd.media->ParseFmtp(kFmtp44100);
    // Here 300 + 100 = 400 is declared but 500 bytes follow. No audio is dropped: the frame comes
    // out as 7 + 500 bytes.
    ASSERT_EQ(odd.Feed(7, 1000, Concat({HbrSection({300, 100}), au300, au200}), true), 0);
    ASSERT_EQ(odd.Feed(8, 3048, Concat({HbrSection({10}), Filled(10)}), true), 0);
    ASSERT_EQ(odd.sink.frames.size(), 1u);
    EXPECT_EQ(odd.sink.frames[0].data.size(), 7u + 500u);
}

TEST(RtpAac, FrequencyTable) {
    // Indexes 0 to 12 have a rate. The last three have none and give 65535, the value also
    // expected from a config with index 15.
    const uint32_t expected[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                   16000, 12000, 11025, 8000,  7350,  65535, 65535, 65535};
    for (uint8_t i = 0; i < 16; ++i)
        EXPECT_EQ(CRTPAAC::FrequencyOfIndex(i), expected[i]) << int(i);
    // Delivered as 16 bits: 96000 and 88200 keep their low 16 bits.
    for (uint8_t index : {0, 1}) {
        DepackRig<CRTPAAC> rig(97);
        // The fields are set by hand in place of a ParseFmtp call, so hasConfig has to be set
        // along with them.
        rig.media->sizeLength = 13;
        rig.media->objectType = 2;
        rig.media->sampleRateIndex = index;
        rig.media->hasConfig = true;
        rig.Feed(1, 0, Concat({HbrSection({20}), Filled(20)}), true);
        rig.Feed(2, 1024, Concat({HbrSection({20}), Filled(20)}), true);
        ASSERT_EQ(rig.sink.frames.size(), 1u);
        // 96000 - 65536 = 30464 and 88200 - 65536 = 22664.
        EXPECT_EQ(rig.sink.frames[0].freq, index == 0 ? 30464 : 22664);
    }
}

// The description carries the stream's own rate and channels: those of the config, else those
// of the rtpmap entry. The section goes through the SDP reader, as a DESCRIBE reply's does.
TEST(RtpAac, DescriptionFollowsTheConfigElseTheRtpmap) {
    // The digits decode as in the fmtp test. 11B8 is 00010 0011 0111 000, rate index 3 and channel
    // configuration 7, which stands for 8 channels and not 7. 1380 is 00010 0111 0000 000, index 7
    // and configuration 0, so only the channel count has to come from the rtpmap.
    const struct {
        const char* name;
        const char* attributes;
        uint16_t channels;
        uint32_t frequency;
    } cases[] = {
        {"config 1210: 44100 Hz stereo",
         "a=rtpmap:97 MPEG4-GENERIC/44100/2\r\na=fmtp:97 config=1210;sizelength=13\r\n", 2, 44100},
        {"config 1588: 8000 Hz mono",
         "a=rtpmap:97 MPEG4-GENERIC/8000/1\r\na=fmtp:97 config=1588\r\n", 1, 8000},
        {"the config wins over the rtpmap",
         "a=rtpmap:97 MPEG4-GENERIC/90000/1\r\na=fmtp:97 config=1190\r\n", 2, 48000},
        {"config 11B8: 48000 Hz, configuration 7 is 8 channels",
         "a=rtpmap:97 MPEG4-GENERIC/48000\r\na=fmtp:97 config=11B8\r\n", 8, 48000},
        {"config 1380: channels in a program config element, the rtpmap's",
         "a=rtpmap:97 MPEG4-GENERIC/22050/2\r\na=fmtp:97 config=1380\r\n", 2, 22050},
        {"no config: the rtpmap's",
         "a=rtpmap:97 MPEG4-GENERIC/32000/2\r\na=fmtp:97 mode=AAC-hbr;sizelength=13\r\n", 2, 32000},
        {"no channels anywhere: mono", "a=rtpmap:97 MPEG4-GENERIC/16000\r\n", 1, 16000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The payload type 97 in the media line must match the one in the rtpmap and fmtp
        // attributes of the rows.
        std::string body = std::string("m=audio 0 RTP/AVP 97\r\n") + c.attributes;
        CSdpDescription sdp;
        ASSERT_EQ(ParseSdp(body.data(), body.size(), sdp), 0);
        CRTPSocket track;
        ASSERT_EQ(track.ParseMediaSection(sdp.media[0], nullptr, CRTPTrackContext()), 0);
        // The encoding name in the rtpmap has to select the AAC class. Without this check, the
        // values below could come from another media type.
        ASSERT_NE(dynamic_cast<CRTPAAC*>(track.media), nullptr);
        CZrMediaDesc* desc = CZrMediaDesc::Create(1);
        EXPECT_EQ(track.media->SetupDesc(desc), 0);
        ASSERT_NE(desc->GetAudioHead(), nullptr);
        EXPECT_EQ(desc->GetAudioHead()->GetCodec(), CODEC_AAC);
        EXPECT_EQ(desc->GetAudioHead()->GetChannels(), c.channels);
        EXPECT_EQ(desc->GetAudioHead()->GetFrequency(), c.frequency);
        // Released only after the last read, since the audio head is reached through desc.
        desc->Release();
    }
}

// Frames that are refused: nothing is delivered for them, and what follows still plays.
TEST(RtpAac, RefusedFrames) {
    struct Step {
        uint16_t seq;
        uint32_t ts;
        Bytes payload;
        bool marker;
        uint8_t pt = 255;  // 255: the track's
    };
    // The two good frames differ in size, so the delivered sizes show which of them came through
    // and not just how many.
    Bytes good = Concat({HbrSection({100}), Filled(100)});
    Bytes good2 = Concat({HbrSection({120}), Filled(120, 3)});
    struct Case {
        const char* name;
        // The frame of a row's last timestamp stays pending and is missing from the delivered
        // list, so a row needs one more good packet after the frame it wants to see.
        std::vector<Step> steps;
        // Sizes leave out the 7 header bytes. The ADTS length field has 13 bits, at most 8191, so
        // 8184 bytes of audio still fit (8191) and 8185 do not (8192).
        std::vector<size_t> delivered;  // audio sizes of the delivered frames
        // Of the refusals here, only the oversized frame is expected to print a line. Short
        // packets and losses are dropped silently.
        bool diagnostic;
    } cases[] = {
        {"shorter than its AU-header section",
         {{1, 0, {0x00, 0x10, 0x25}, true}, {2, 1024, good, true}, {3, 2048, good, true}},
         {100},
         false},
        {"one byte: no room for the section length",
         {{1, 0, {0x00}, true}, {2, 1024, good, true}, {3, 2048, good, true}},
         {100},
         false},
        {"ADTS frame of 8192 bytes",
         {{1, 0, Concat({HbrSection({8185}), Filled(8185)}), true},
          {2, 1024, good, true},
          {3, 2048, good, true}},
         {100},
         true},
        {"ADTS frame of 8191 bytes is delivered",
         {{1, 0, Concat({HbrSection({8184}), Filled(8184)}), true}, {2, 1024, good, true}},
         {8184},
         false},
        {"fragment lost inside a frame",
         {{1, 0, Concat({HbrSection({600}), Filled(200)}), false},
          {3, 0, Concat({HbrSection({600}), Filled(200)}), true},
          {4, 1024, good, true},
          {5, 2048, good2, true}},
         {100},
         false},
        {"last fragment lost at a timestamp change",
         {{1, 0, Concat({HbrSection({600}), Filled(300)}), false},
          {3, 1024, good, true},
          {4, 2048, good2, true}},
         {100},
         false},
        {"whole frames lost between two complete frames",
         {{1, 0, good, true}, {5, 1024, good2, true}, {6, 2048, good, true}},
         {100, 120},
         false},
        {"first fragment of a frame lost",
         {{1, 0, good, true},
          {3, 1024, Concat({HbrSection({600}), Filled(300)}), true},
          {4, 2048, good2, true},
          {5, 3072, good, true}},
         {100, 120},
         false},
        {"another payload type adds nothing",
         {{1, 0, good, true}, {2, 0, good2, true, 96}, {3, 1024, good, true}},
         {100},
         false},
    };
    // A sequence gap alone does not condemn the next frame. After whole lost frames, a packet
    // declaring 120 bytes and holding 120 is delivered. When a first fragment is lost, the packet
    // declares 600 but holds 300, and its frame is dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Static, because the hook is a lambda without captures and could not reach an ordinary
        // local. It therefore outlives a row and must be cleared for the next one.
        static std::vector<std::string> lines;
        lines.clear();
        ZrSetPrintHook([](const char* text) { lines.push_back(text); });
        DepackRig<CRTPAAC> rig(97);
        rig.media->ParseFmtp(kFmtp44100);
        for (const Step& s : c.steps)
            rig.Feed(s.seq, s.ts, s.payload, s.marker, s.pt);
        // The hook is removed before the fatal check below, which may leave the test early and
        // would otherwise keep the hook installed for later tests.
        ZrSetPrintHook(nullptr);
        ASSERT_EQ(rig.sink.frames.size(), c.delivered.size());
        for (size_t i = 0; i < c.delivered.size(); ++i)
            EXPECT_EQ(rig.sink.frames[i].data.size(), 7 + c.delivered[i]) << i;
        // Only lines that name the class count, so output from other code does not affect the
        // result.
        bool reported = false;
        for (const std::string& l : lines)
            if (l.find("CRTPAAC") != std::string::npos) reported = true;
        EXPECT_EQ(reported, c.diagnostic);
    }
}

TEST(RtpAac, OversizeReportedOncePerSession) {
    static int reports = 0;
    // A static keeps its value when the test is repeated in one process, so it is reset by hand.
    reports = 0;
    ZrSetPrintHook([](const char* text) {
        if (std::string(text).find("CRTPAAC") != std::string::npos) ++reports;
    });
    DepackRig<CRTPAAC> rig(97);
    rig.media->ParseFmtp(kFmtp44100);
    // 8190 + 7 = 8197 is over the 8191 limit. Of the four timestamps, the first three are closed
    // by the packet after them, so several refusals must add up to a single report.
    for (uint16_t i = 0; i < 4; ++i)
        rig.Feed(i, i * 1024u, Concat({HbrSection({8190}), Filled(8190)}), true);
    ZrSetPrintHook(nullptr);
    EXPECT_TRUE(rig.sink.frames.empty());
    EXPECT_EQ(reports, 1);
}

TEST(RtpAac, PayloadTypeMismatchDeliversNothing) {
    DepackRig<CRTPAAC> rig(97);
    rig.media->ParseFmtp(kFmtp44100);
    // Changed after the rig was set up for 97, so the packet below, sent as 97, no longer matches
    // the track.
    rig.track.payloadType = 96;
    Bytes p = Concat({HbrSection({20}), Filled(20)});
    rig.Feed(1, 0, p, true, 97);
    // Called directly because no later timestamp arrives to close the frame. With nothing gathered
    // from the refused packet, it returns -4.
    EXPECT_EQ(rig.media->PackFrame(), -4);
    EXPECT_TRUE(rig.sink.frames.empty());
}
