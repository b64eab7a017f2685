// CRTPAAC on real AAC-LC: a tone encoded by ffmpeg at test time, its access units taken from
// the ADTS stream, sent as RFC 3640 AAC-hbr (13-bit size, 3-bit index) and gathered back. The
// delivered frames, written one after another, must be an ADTS stream that ffprobe reads with
// the original rate and channels, carrying the original access units. Rows for cameras that
// send the ADTS frames themselves inside the payloads, and that write no config.
#include <gtest/gtest.h>

#include "rtp/rtpaac.h"
#include "support/rtp_frame_sink.h"

namespace {

struct AdtsStream {
    uint8_t objectType = 0, sampleRateIndex = 0, channels = 0;
    std::vector<Bytes> units;   // raw access units
    std::vector<Bytes> frames;  // the ADTS frames, headers included
};

bool SplitAdts(const Bytes& f, AdtsStream& out) {
    for (size_t i = 0; i + 7 <= f.size();) {
        const uint8_t* h = f.data() + i;
        if (h[0] != 0xFF || (h[1] & 0xF0) != 0xF0) return false;
        size_t header = (h[1] & 1) ? 7 : 9;
        size_t length = size_t(h[3] & 3) << 11 | size_t(h[4]) << 3 | h[5] >> 5;
        if (length < header || i + length > f.size()) return false;
        out.objectType = uint8_t((h[2] >> 6) + 1);
        out.sampleRateIndex = (h[2] >> 2) & 15;
        out.channels = uint8_t((h[2] & 1) << 2 | h[3] >> 6);
        out.units.emplace_back(f.begin() + long(i + header), f.begin() + long(i + length));
        out.frames.emplace_back(f.begin() + long(i), f.begin() + long(i + length));
        i += length;
    }
    return !out.units.empty();
}

}  // namespace

TEST(RtpAacEncoders, FfmpegAacLcRoundTrip) {
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    enum Form { kRaw, kAdtsInside, kNoConfig };
    struct Case {
        const char* name;
        uint32_t rate;
        uint32_t channels;
        Form form;
    } cases[] = {
        {"44100 Hz stereo", 44100, 2, kRaw},
        {"8000 Hz mono", 8000, 1, kRaw},
        {"48000 Hz stereo", 48000, 2, kRaw},
        {"ADTS frames inside the payloads", 44100, 2, kAdtsInside},
        {"no config: rate and channels of the rtpmap", 44100, 2, kNoConfig},
        {"no config, 8000 Hz mono", 8000, 1, kNoConfig},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string sent = dir.File("sent.aac");
        std::string cmd = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" +
                          std::to_string(c.rate) + ":duration=1 -ac " + std::to_string(c.channels) +
                          " -c:a aac -b:a 64k -f adts '" + sent + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        AdtsStream stream;
        ASSERT_TRUE(SplitAdts(ReadFileBytes(sent), stream));
        ASSERT_GT(stream.units.size(), 5u);

        // The AudioSpecificConfig the SDP would carry: object type, frequency index, channels.
        uint32_t config = uint32_t(stream.objectType) << 11 |
                          uint32_t(stream.sampleRateIndex) << 7 | uint32_t(stream.channels) << 3;
        char fmtp[160];
        std::snprintf(fmtp, sizeof(fmtp),
                      "streamtype=5; profile-level-id=15; mode=AAC-hbr; %s%04X%s"
                      "sizelength=13; indexlength=3; indexdeltalength=3",
                      c.form == kNoConfig ? "x-config=" : "config=", config, "; ");
        DepackRig<CRTPAAC> rig(97, c.rate);
        rig.media->channels = uint16_t(c.channels);  // MPEG4-GENERIC/rate/channels
        ASSERT_EQ(rig.media->ParseFmtp(fmtp), 0);

        uint16_t seq = 65530;
        uint32_t ts = 0xFFFFF000u;
        for (const Bytes& unit : c.form == kAdtsInside ? stream.frames : stream.units) {
            uint32_t size = uint32_t(unit.size());
            Bytes payload = {0x00, 0x10, uint8_t(size >> 5), uint8_t(size << 3)};
            payload.insert(payload.end(), unit.begin(), unit.end());
            ASSERT_EQ(rig.Feed(seq++, ts, payload, true), 0);
            ts += 1024;
        }
        ASSERT_EQ(rig.sink.frames.size(), stream.units.size() - 1);
        Bytes received;
        for (size_t i = 0; i < rig.sink.frames.size(); ++i) {
            const DeliveredFrame& f = rig.sink.frames[i];
            EXPECT_EQ(f.codec, CODEC_AAC);
            EXPECT_EQ(f.freq, c.rate);
            ASSERT_GE(f.data.size(), 7u);
            EXPECT_EQ(Bytes(f.data.begin() + 7, f.data.end()), stream.units[i]) << i;
            if (c.form == kAdtsInside) {
                EXPECT_EQ(f.data, stream.frames[i]) << i;
            }
            received.insert(received.end(), f.data.begin(), f.data.end());
        }
        std::string got = dir.File("got.aac");
        WriteFileBytes(got, received);
        EXPECT_EQ(RunCapture("ffprobe -v error -f aac -show_entries "
                             "stream=codec_name,profile,sample_rate,channels -of csv=p=0 '" +
                             got + "'"),
                  "aac,LC," + std::to_string(c.rate) + "," + std::to_string(c.channels) + "\n");
        EXPECT_EQ(RunCapture("ffmpeg -v error -f aac -i '" + got + "' -f null - 2>&1"), "");
    }
}
