// JPEG over RTP (RFC 2435). The payload carries only the entropy-coded scan and a few
// parameters; the first packet of each frame gets a full baseline JPEG header written in front
// of its scan data, and the image is closed with EOI when the sender did not write one.
#include "rtp/rtpjpeg.h"

#include <cstring>

#include "rtp/rtpparser.h"

namespace {

// ITU-T T.81 Table K.1 (luminance) and K.2 (chrominance), in natural (row) order.
const uint8_t kLumaQuant[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
const uint8_t kChromaQuant[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

// Natural-order index of the i-th coefficient in zigzag order: DQT segments and RTP/JPEG
// in-band tables both list the entries in zigzag order.
const uint8_t kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// T.81 Annex K.3: the standard Huffman tables, as DHT segment bodies (16 code counts, then
// the values).
const uint8_t kDcLumaCounts[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
const uint8_t kDcChromaCounts[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
const uint8_t kDcValues[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

const uint8_t kAcLumaCounts[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
const uint8_t kAcLumaValues[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61,
    0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52,
    0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25,
    0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45,
    0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99,
    0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6,
    0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3,
    0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8,
    0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

const uint8_t kAcChromaCounts[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
const uint8_t kAcChromaValues[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61,
    0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33,
    0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18,
    0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44,
    0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63,
    0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97,
    0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4,
    0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca,
    0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7,
    0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa,
};

uint32_t Read16(const uint8_t* p) {
    return uint32_t(p[0]) << 8 | p[1];
}

// Writes one DHT segment: marker, length, class/table byte, counts, values.
uint8_t* PutHuffman(uint8_t* out, uint8_t classAndId, const uint8_t counts[16],
                    const uint8_t* values, uint32_t valueCount) {
    uint32_t length = 2 + 1 + 16 + valueCount;
    *out++ = 0xFF;
    *out++ = 0xC4;
    *out++ = uint8_t(length >> 8);
    *out++ = uint8_t(length);
    *out++ = classAndId;
    std::memcpy(out, counts, 16);
    out += 16;
    std::memcpy(out, values, valueCount);
    return out + valueCount;
}

}  // namespace

// RFC 2435 3.1: the main JPEG header, then a restart marker header for types 64 to 127, then
// in the first packet of a frame with Q 128 to 255 a quantization table header.
//
//    0                   1                   2                   3
//    0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
//   +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
//   | Type-specific |              Fragment Offset                  |
//   |      Type     |       Q       |     Width     |     Height    |
//   |       Restart Interval        |F|L|       Restart Count       |  (type >= 64)
//   |      MBZ      |   Precision   |             Length            |  (offset 0, Q >= 128)
//   |                    Quantization Table Data                    |
int32_t CRTPJpegHeader::Parse(const uint8_t* p, uint32_t n) {
    if (p == nullptr || n < 8) return -1;
    fragmentOffset = uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
    type = p[4];
    q = p[5];
    width = p[6] ? uint16_t(p[6] * 8) : 2048;
    height = p[7] ? uint16_t(p[7] * 8) : 2048;
    restartInterval = 0;
    tables = nullptr;
    tableLength = 0;
    uint32_t h = 8;
    if (type >= 64) {
        if (n < 12) return -1;
        restartInterval = uint16_t(Read16(p + 8));
        h = 12;
    }
    if (fragmentOffset == 0 && q >= 128) {
        if (n < h + 4) return -1;
        // A non-zero MBZ byte means these four bytes are scan data, not a table header.
        if (p[h] == 0) {
            uint32_t length = Read16(p + h + 2);
            if (n - h - 4 < length) return -1;
            if (length != 0) {
                tables = p + h + 4;
                tableLength = length;
            }
            h += 4 + length;
        }
    }
    scan = p + h;
    scanLength = n - h;
    return 0;
}

CRTPMJPEG::CRTPMJPEG(CRTPSocket* t) : CRTPMediaVideo(t) {}

CRTPMJPEG::~CRTPMJPEG() {}

int32_t CRTPMJPEG::OnRecvRTP(CRTPParser* packet) {
    int32_t result = CRTPMediaVideo::OnRecvRTP(packet);
    if (result != 0) return result;
    if (packet->data == nullptr) return -1;
    return ParseJpegPayload(packet->Payload(), packet->PayloadLength());
}

// RFC 2435 Appendix A: Q 1 to 99 scale the T.81 tables; Q 0 and Q of 100 and above are taken
// as 1 and 99.
void CRTPMJPEG::MakeQuantTables(uint8_t q, uint8_t out[128]) {
    uint32_t scale;
    if (q == 0)
        scale = 5000;
    else if (q < 50)
        scale = 5000 / q;
    else if (q < 100)
        scale = 200 - 2 * uint32_t(q);
    else
        scale = 2;
    for (int i = 0; i < 64; ++i) {
        uint32_t luma = (kLumaQuant[kZigzag[i]] * scale + 50) / 100;
        uint32_t chroma = (kChromaQuant[kZigzag[i]] * scale + 50) / 100;
        out[i] = uint8_t(luma < 1 ? 1 : luma > 255 ? 255 : luma);
        out[64 + i] = uint8_t(chroma < 1 ? 1 : chroma > 255 ? 255 : chroma);
    }
}

int32_t CRTPMJPEG::ParseJpegPayload(const uint8_t* payload, uint32_t length) {
    lastPayloadLength = int32_t(length);
    if (length >= 2) {
        lastPayloadTail[0] = payload[length - 2];
        lastPayloadTail[1] = payload[length - 1];
    }
    CRTPJpegHeader header;
    if (header.Parse(payload, length) != 0) return -1;
    width = header.width;
    height = header.height;

    if (header.fragmentOffset != 0) {
        // After a loss the frame's start may be missing: it is dropped.
        if (ConfirmFrameHead(false) != 0) return -15;
        // A later fragment continues a header; without one (the first packet was refused)
        // there is nothing to continue.
        if (frame.length == 0) return 0;
        return AppendFrame(header.scan, header.scanLength);
    }
    ConfirmFrameHead(true);

    uint8_t computed[128];
    const uint8_t* tables = header.tables;
    uint32_t tableLength = header.tableLength;
    if (tables == nullptr) {
        MakeQuantTables(header.q, computed);
        tables = computed;
        tableLength = sizeof(computed);
    }
    // A first packet starts the image again, whatever an earlier first packet of this timestamp
    // left in the buffer.
    frame.Empty(false);
    MakeJpegHeader(header.type & 1, header.width, header.height, tables, tableLength,
                   header.restartInterval);
    if (lost) return -15;
    return AppendFrame(header.scan, header.scanLength);
}

void CRTPMJPEG::MakeJpegHeader(bool yuv420, uint16_t w, uint16_t h, const uint8_t* tables,
                               uint32_t tableLength, uint16_t restartInterval) {
    uint32_t l1 = tableLength > 64 ? tableLength / 2 : tableLength;
    uint32_t l2 = tableLength - l1;
    uint8_t head[kHeaderSizeDRI];
    uint8_t* o = head;

    // SOI, then APP0 (JFIF 1.1, no density unit, 1:1, no thumbnail).
    static const uint8_t kStart[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 0x4A, 0x46, 0x49, 0x46,
                                     0x00, 0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
    std::memcpy(o, kStart, sizeof(kStart));
    o += sizeof(kStart);
    if (restartInterval != 0) {
        const uint8_t dri[] = {
            0xFF, 0xDD, 0x00, 0x04, uint8_t(restartInterval >> 8), uint8_t(restartInterval)};
        std::memcpy(o, dri, sizeof(dri));
        o += sizeof(dri);
    }
    // The DQT segments go straight into the frame: in-band tables may be of any length.
    AppendFrame(head, uint32_t(o - head));
    o = head;
    for (uint32_t t = 0; t < 2; ++t) {
        uint32_t n = t == 0 ? l1 : l2;
        if (t == 1 && tableLength <= 64) break;
        const uint8_t dqt[] = {0xFF, 0xDB, uint8_t((n + 3) >> 8), uint8_t(n + 3), uint8_t(t)};
        AppendFrame(dqt, sizeof(dqt));
        AppendFrame(tables + (t == 0 ? 0 : l1), n);
    }

    // SOF0: 8-bit, three components; Y sampled 2x1 (4:2:2) or 2x2 (4:2:0), Cb and Cr 1x1.
    uint8_t chromaTable = tableLength > 64 ? 1 : 0;
    uint8_t sof[] = {0xFF, 0xC0, 0x00, 0x11, 0x08, 0,    0,    0,    0,   0x03,
                     0x01, 0x21, 0x00, 0x02, 0x11, 0x00, 0x03, 0x11, 0x00};
    sof[5] = uint8_t(h >> 8);
    sof[6] = uint8_t(h);
    sof[7] = uint8_t(w >> 8);
    sof[8] = uint8_t(w);
    if (yuv420) sof[11] = 0x22;
    sof[15] = sof[18] = chromaTable;
    std::memcpy(o, sof, sizeof(sof));
    o += sizeof(sof);
    o = PutHuffman(o, 0x00, kDcLumaCounts, kDcValues, sizeof(kDcValues));
    o = PutHuffman(o, 0x10, kAcLumaCounts, kAcLumaValues, sizeof(kAcLumaValues));
    o = PutHuffman(o, 0x01, kDcChromaCounts, kDcValues, sizeof(kDcValues));
    o = PutHuffman(o, 0x11, kAcChromaCounts, kAcChromaValues, sizeof(kAcChromaValues));
    // SOS: three components with their DC/AC tables, full spectrum, no approximation.
    static const uint8_t kScan[] = {0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00,
                                    0x02, 0x11, 0x03, 0x11, 0x00, 0x3F, 0x00};
    std::memcpy(o, kScan, sizeof(kScan));
    o += sizeof(kScan);
    AppendFrame(head, uint32_t(o - head));
}

// The base calls this only for a frame that lost nothing; a frame that began without its first
// packet never gets this far either.
int32_t CRTPMJPEG::PackFrame() {
    if (frame.length == 0) return 0;
    if (lastPayloadLength < 2 || lastPayloadTail[0] != 0xFF || lastPayloadTail[1] != 0xD9) {
        static const uint8_t kEoi[] = {0xFF, 0xD9};
        if (AppendFrame(kEoi, sizeof(kEoi)) != 0) return 0;
    }
    DeliverVideoFrame(FRAME_TYPE_JPEG, CODEC_JPEG, width, height, true, 0);
    return 0;
}
