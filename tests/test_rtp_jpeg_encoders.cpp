// CRTPMJPEG on real JPEG images: pictures encoded by ffmpeg and by GStreamer's jpegenc at test
// time, cut into RFC 2435 packets by the small packetizer below and fed through the
// depacketizer. Every delivered image must decode with ffmpeg at the right size to the same
// pixels as the original.
#include <gtest/gtest.h>

#include <map>

#include "rtp/rtpjpeg.h"
#include "support/rtp_frame_sink.h"

namespace {

// What an RFC 2435 sender takes from a baseline JFIF file.
struct JpegParts {
    uint16_t width = 0, height = 0;
    uint8_t type = 0;  // 0: 4:2:2, 1: 4:2:0
    uint16_t restartInterval = 0;
    Bytes tables;  // the luminance table, then the chrominance table when it is another one
    Bytes scan;    // entropy-coded data after SOS, EOI included
};

// Only what RFC 2435 types 0 and 1 can carry: Y sampled 2x1 or 2x2, Cb and Cr 1x1 on one table.
bool SplitJpeg(const Bytes& f, JpegParts& out) {
    if (f.size() < 4 || f[0] != 0xFF || f[1] != 0xD8) return false;
    std::map<uint8_t, Bytes> tables;  // 8-bit DQT tables by id, zigzag order
    for (size_t i = 2; i + 4 <= f.size();) {
        if (f[i] != 0xFF) return false;
        uint8_t marker = f[i + 1];
        size_t length = size_t(f[i + 2]) << 8 | f[i + 3];
        if (i + 2 + length > f.size()) return false;
        const uint8_t* body = f.data() + i + 4;
        if (marker == 0xDB) {
            for (size_t at = 0; at + 65 <= length - 2; at += 65) {
                if (body[at] >> 4 != 0) return false;  // 16-bit tables are not sent
                tables[body[at] & 15] = Bytes(body + at + 1, body + at + 65);
            }
        } else if (marker == 0xC0) {
            out.height = uint16_t(body[1] << 8 | body[2]);
            out.width = uint16_t(body[3] << 8 | body[4]);
            uint8_t ySampling = body[7];
            if (ySampling == 0x22)
                out.type = 1;
            else if (ySampling == 0x21)
                out.type = 0;
            else
                return false;
            if (body[5] != 3 || body[10] != 0x11 || body[13] != 0x11 || body[11] != body[14])
                return false;
            if (tables.count(body[8]) == 0 || tables.count(body[11]) == 0) return false;
            out.tables = tables[body[8]];
            if (body[11] != body[8])
                out.tables.insert(out.tables.end(), tables[body[11]].begin(),
                                  tables[body[11]].end());
        } else if (marker == 0xDD) {
            out.restartInterval = uint16_t(body[0] << 8 | body[1]);
        } else if (marker == 0xDA) {
            out.scan.assign(f.begin() + long(i + 2 + length), f.end());
            return true;
        }
        i += 2 + length;
    }
    return false;
}

// RFC 2435 packets of one image: main header, restart header when needed, quantization table
// header in the first packet when Q is 128 or more, scan data cut at maxPayload.
std::vector<Bytes> Packetize(const JpegParts& j, uint8_t q, uint32_t maxPayload, bool sendEoi) {
    const Bytes& tables = j.tables;
    Bytes scan = j.scan;
    if (!sendEoi && scan.size() >= 2) scan.resize(scan.size() - 2);
    uint8_t type = uint8_t(j.type + (j.restartInterval != 0 ? 64 : 0));
    std::vector<Bytes> packets;
    for (uint32_t offset = 0; offset < scan.size();) {
        Bytes p = {0, uint8_t(offset >> 16), uint8_t(offset >> 8), uint8_t(offset), type,
                   q, uint8_t(j.width / 8),  uint8_t(j.height / 8)};
        if (j.restartInterval != 0)
            p.insert(p.end(),
                     {uint8_t(j.restartInterval >> 8), uint8_t(j.restartInterval), 0xFF, 0xFF});
        if (offset == 0 && q >= 128) {
            p.insert(p.end(), {0, 0, uint8_t(tables.size() >> 8), uint8_t(tables.size())});
            p.insert(p.end(), tables.begin(), tables.end());
        }
        uint32_t room = maxPayload > p.size() ? uint32_t(maxPayload - p.size()) : 1;
        uint32_t n = std::min<uint32_t>(room, uint32_t(scan.size() - offset));
        p.insert(p.end(), scan.begin() + offset, scan.begin() + offset + n);
        packets.push_back(p);
        offset += n;
    }
    return packets;
}

std::string Decode(const std::string& file) {
    return RunCapture("ffmpeg -v error -i '" + file + "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

struct Encoder {
    const char* name;
    std::string command;  // writes img%02d.jpg into the directory given by {dir}
    uint8_t q;            // 255: tables in band; below 128: the receiver computes them
    uint32_t maxPayload;
    bool sendEoi;
    bool identical;  // the rebuilt file equals the encoder's byte for byte
    uint16_t width, height;
};

std::string WithDir(std::string command, const std::string& dir) {
    size_t at = command.find("{dir}");
    while (at != std::string::npos) {
        command.replace(at, 5, dir);
        at = command.find("{dir}");
    }
    return command;
}

}  // namespace

TEST(RtpJpegEncoders, DeliveredImagesDecodeLikeTheOriginals) {
    if (!HaveTool("ffmpeg") || !HaveTool("ffprobe")) GTEST_SKIP() << "ffmpeg not installed";
    const std::string ffmpeg = "ffmpeg -v error -y -f lavfi -i testsrc=rate=5:size=";
    std::vector<Encoder> encoders = {
        {"ffmpeg 320x240 4:2:0, one table in band",
         ffmpeg + "320x240 -frames:v 4 -c:v mjpeg -pix_fmt yuvj420p -huffman default -q:v 5 "
                  "'{dir}/img%02d.jpg'",
         255, 1400, true, false, 320, 240},
        {"ffmpeg 640x480 4:2:0, whole image in one 65535-byte interleaved payload",
         ffmpeg + "640x480 -frames:v 4 -c:v mjpeg -pix_fmt yuvj420p -huffman default -q:v 2 "
                  "-force_duplicated_matrix 1 '{dir}/img%02d.jpg'",
         255, 65535, true, false, 640, 480},
    };
    // jpegenc writes the tables computed from its quality as RFC 2435 computes them from Q, and
    // the same header layout: the rebuilt files equal its own byte for byte.
    if (HaveTool("gst-launch-1.0")) {
        const std::string gst = "gst-launch-1.0 -q videotestsrc num-buffers=4 pattern=";
        const std::string sink = " ! multifilesink location='{dir}/img%02d.jpg' index=1";
        encoders.push_back({"jpegenc 320x240 4:2:0 quality 50, tables computed from Q",
                            gst +
                                "smpte ! video/x-raw,width=320,height=240,format=I420 ! "
                                "jpegenc quality=50" +
                                sink,
                            50, 1000, true, true, 320, 240});
        encoders.push_back({"jpegenc 640x480 4:2:2 quality 85, tables in band, no EOI sent",
                            gst +
                                "ball ! video/x-raw,width=640,height=480,format=Y42B ! "
                                "jpegenc quality=85" +
                                sink,
                            255, 1400, false, true, 640, 480});
    }

    for (const Encoder& e : encoders) {
        SCOPED_TRACE(e.name);
        TempDir dir;
        ASSERT_EQ(std::system(WithDir(e.command, dir.path).c_str()), 0) << e.command;

        DepackRig<CRTPMJPEG> rig(26);
        std::vector<Bytes> originals;
        uint16_t seq = 65000;  // wraps during the stream
        for (int i = 1; i <= 4; ++i) {
            char name[32];
            std::snprintf(name, sizeof(name), "img%02d.jpg", i);
            Bytes file = ReadFileBytes(dir.File(name));
            JpegParts parts;
            ASSERT_TRUE(SplitJpeg(file, parts)) << name;
            if (e.maxPayload == 65535) {
                ASSERT_LE(parts.scan.size() + 8 + 4 + 128, 65535u);
            }
            originals.push_back(file);
            std::vector<Bytes> packets = Packetize(parts, e.q, e.maxPayload, e.sendEoi);
            for (size_t k = 0; k < packets.size(); ++k)
                ASSERT_EQ(rig.Feed(seq++, uint32_t(i) * 18000, packets[k], k + 1 == packets.size()),
                          0);
        }
        // The last image waits for a packet of the next timestamp.
        ASSERT_EQ(rig.sink.frames.size(), 3u);
        for (size_t i = 0; i < rig.sink.frames.size(); ++i) {
            SCOPED_TRACE(i);
            const DeliveredFrame& f = rig.sink.frames[i];
            EXPECT_EQ(f.type, FRAME_TYPE_JPEG);
            EXPECT_EQ(f.codec, CODEC_JPEG);
            EXPECT_EQ(f.width, e.width);
            EXPECT_EQ(f.height, e.height);
            std::string got = dir.File("got.jpg"), original = dir.File("original.jpg");
            WriteFileBytes(got, f.data);
            WriteFileBytes(original, originals[i]);
            EXPECT_EQ(
                RunCapture("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" +
                           got + "'"),
                std::to_string(e.width) + "," + std::to_string(e.height) + "\n");
            EXPECT_EQ(RunCapture("ffmpeg -v error -i '" + got + "' -f null - 2>&1"), "");
            std::string pixels = Decode(got);
            EXPECT_EQ(pixels.size(), size_t(e.width) * e.height * 3);
            EXPECT_TRUE(pixels == Decode(original)) << "decoded pixels differ";
            if (e.identical) {
                EXPECT_EQ(f.data, originals[i]);
            }
        }
    }
}
