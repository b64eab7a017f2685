// MPEG-4 audio over RTP (RFC 3640, MPEG4-GENERIC). The payloads of one RTP timestamp are
// gathered into one frame, its AU-header sections are removed, and each access unit goes to
// the client behind a 7-byte ADTS header so that a plain ADTS decoder can play them.
#include "rtp/rtpaac.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rtp/rtpfmtp.h"
#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
#include "support/zrbitreader.h"
#include "support/zrprintf.h"

namespace {

// ISO/IEC 14496-3 sampling frequency table, index 0 to 12.
const uint32_t kFrequencies[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};

// The index of the table's frequency nearest to rate.
uint8_t NearestFrequencyIndex(uint32_t rate) {
    auto distance = [rate](uint8_t i) {
        return rate > kFrequencies[i] ? rate - kFrequencies[i] : kFrequencies[i] - rate;
    };
    uint8_t best = 0;
    for (uint8_t i = 1; i < 13; ++i)
        if (distance(i) < distance(best)) best = i;
    return best;
}

// Some cameras send ADTS frames inside RFC 3640 payloads: an access unit that is one or more
// whole ADTS frames (sync word, frame lengths that add up to it) already has its headers.
bool IsAdtsFrames(const uint8_t* p, uint32_t n) {
    uint32_t pos = 0;
    while (pos + CRTPAAC::kAdtsHeaderSize <= n) {
        const uint8_t* h = p + pos;
        if (h[0] != 0xFF || (h[1] & 0xF6) != 0xF0) return false;
        uint32_t length = uint32_t(h[3] & 3) << 11 | uint32_t(h[4]) << 3 | h[5] >> 5;
        if (length < CRTPAAC::kAdtsHeaderSize || length > n - pos) return false;
        pos += length;
    }
    return n != 0 && pos == n;
}

}  // namespace

CRTPAAC::CRTPAAC(CRTPSocket* t) : CRTPMediaAudio(t) {
    payloadType = 97;
}

CRTPAAC::~CRTPAAC() {}

uint32_t CRTPAAC::FrequencyOfIndex(uint8_t index) {
    return index < 13 ? kFrequencies[index] : 65535;
}

// The parameters of "a=fmtp:", e.g. "streamtype=5; profile-level-id=15; mode=AAC-hbr;
// config=1210; sizelength=13; indexlength=3; indexdeltalength=3". Names match in any case
// (VLC writes "SizeLength"); anything else is ignored.
int32_t CRTPAAC::ParseFmtp(const char* text) {
    if (text == nullptr) return -4;
    const char* item = CZrString::TrimL(text);
    while (*item != 0) {
        item = CZrString::TrimL(item);
        const char* end = std::strchr(item, ';');
        uint32_t n = end != nullptr ? uint32_t(end - item) : uint32_t(std::strlen(item));
        if (n != 0) {
            char* copy = CZrString::Clone(item, n);
            if (copy != nullptr) {
                unsigned b0 = 0, b1 = 0;
                int value = 0;
                const char* v;
                // The first 13 bits of the AudioSpecificConfig: object type (5), frequency
                // index (4), channel configuration (4).
                if ((v = FmtpValueNoCase(copy, "config=")) != nullptr &&
                    std::sscanf(v, "%02X%02X", &b0, &b1) == 2) {
                    objectType = uint8_t(b0 >> 3);
                    sampleRateIndex = uint8_t(((b0 & 7) << 1) | (b1 >> 7));
                    channelConfig = uint8_t((b1 >> 3) & 15);
                    hasConfig = true;
                } else if ((v = FmtpValueNoCase(copy, "sizelength=")) != nullptr &&
                           std::sscanf(v, "%d", &value) == 1) {
                    sizeLength = uint8_t(value);
                } else if ((v = FmtpValueNoCase(copy, "indexlength=")) != nullptr &&
                           std::sscanf(v, "%d", &value) == 1) {
                    indexLength = uint8_t(value);
                } else if ((v = FmtpValueNoCase(copy, "indexdeltalength=")) != nullptr &&
                           std::sscanf(v, "%d", &value) == 1) {
                    indexDeltaLength = uint8_t(value);
                }
                std::free(copy);
            }
        }
        if (end == nullptr) break;
        item = end + 1;
    }
    return 0;
}

uint32_t CRTPAAC::SampleRate() const {
    // Index 15 writes the frequency out in the config; the rtpmap's rate is the same number.
    if (hasConfig && sampleRateIndex < 13) return FrequencyOfIndex(sampleRateIndex);
    return clockRate;
}

uint16_t CRTPAAC::Channels() const {
    // ISO/IEC 14496-3 Table 1.19: configurations 1 to 6 have that many channels, 7 has eight;
    // 0 leaves them to a program config element, which the SDP does not show.
    if (hasConfig && channelConfig >= 1 && channelConfig <= 7)
        return channelConfig == 7 ? 8 : channelConfig;
    return channels != 0 ? channels : 1;
}

int32_t CRTPAAC::SetupDesc(CZrMediaDesc* desc) {
    if (desc == nullptr) return -4;
    desc->SetupAudio(CODEC_AAC, Channels(), SampleRate());
    return 0;
}

// RFC 3640 3.2.1: AU-headers-length (16 bits, in bits), then the AU headers, each an AU-size of
// sizelength bits and an AU-Index (first header) or AU-Index-delta (the others).
//
//   +---------+-----------+-----------+---------------+
//   | RTP     | AU Header | Auxiliary | Access Unit   |
//   | Header  | Section   | Section   | Data Section  |
//   +---------+-----------+-----------+---------------+
//
// Reads the AU-header section at the front of a payload: the size of each access unit it
// announces (at most `max`), and the section's length with its 2-byte length field. Returns the
// number of access units, 0 when the section does not fit the payload.
uint32_t CRTPAAC::ReadAuSizes(const uint8_t* payload, uint32_t n, uint32_t* sizes, uint32_t max,
                              uint32_t* sectionBytes) const {
    if (sizeLength == 0 || n < 2) return 0;
    uint32_t sectionBits = uint32_t(payload[0]) << 8 | payload[1];
    uint32_t bytes = (sectionBits + 7) / 8;
    if (n - 2 < bytes) return 0;
    *sectionBytes = 2 + bytes;
    CZrBitReader reader(payload + 2, bytes);
    uint32_t count = 0, used = 0;
    for (bool first = true; used + sizeLength <= sectionBits && count < max; first = false) {
        uint32_t indexBits = first ? indexLength : indexDeltaLength;
        uint32_t size = reader.ReadBits(sizeLength);
        reader.Skip(indexBits);
        if (reader.Failed()) break;
        used += sizeLength + indexBits;
        sizes[count++] = size;
    }
    return count;
}

// True when the payload's access units are larger than the data it carries: the payload is a
// fragment of one access unit.
bool CRTPAAC::IsFragment(const uint8_t* payload, uint32_t n) const {
    uint32_t sizes[kMaxUnits], section = 0;
    uint32_t count = ReadAuSizes(payload, n, sizes, kMaxUnits, &section);
    uint64_t units = 0;
    for (uint32_t i = 0; i < count; ++i)
        units += sizes[i];
    return count > 0 && units > n - section;
}

// A frame that lost a packet is never delivered: the base marks a gap inside the frame, or one
// right after its last packet when that packet had no marker (the sender marks the last packet
// of whole access units). A frame that begins after a gap with a fragment of an access unit may
// have lost its head, and is dropped too.
int32_t CRTPAAC::OnRecvRTP(CRTPParser* packet) {
    int32_t result = CRTPMediaAudio::OnRecvRTP(packet);
    if (result != 0) return result;
    if (packet->data == nullptr) return -1;
    if (startAfterGap && frame.length == 0 && !lost &&
        IsFragment(packet->Payload(), packet->PayloadLength()))
        lost = true;
    if (lost) return -15;
    const uint8_t* data = packet->Payload();
    uint32_t n = packet->PayloadLength();
    if (sizeLength != 0 && frame.length != 0) {
        // A later packet of the same timestamp carries the next fragment of the access unit
        // behind an AU-header section of its own (RFC 3640 3.2.3): gather only the data, so the
        // access unit comes out whole. PackFrame removes the first packet's section.
        uint32_t skip = n < 2 ? n + 1 : 2 + ((uint32_t(data[0]) << 8 | data[1]) + 7) / 8;
        if (skip > n) {
            lost = true;
            return -15;
        }
        data += skip;
        n -= skip;
    }
    // Only frames below kMaxAdtsFrame are delivered; gathering stops well before memory does.
    if (frame.length + n > kMaxGather) {
        ReportOversize(frame.length + n);
        frame.Empty(false);
        lost = true;
        return -15;
    }
    frame.AppendDAT(data, n);
    return 0;
}

void CRTPAAC::ReportOversize(uint32_t bytes) {
    if (oversizeReported) return;
    ZrPrintf("CRTPAAC::PackFrame: frame of %u bytes does not fit ADTS, dropped.\n", bytes);
    oversizeReported = true;
}

// ISO/IEC 13818-7 adts_fixed_header and adts_variable_header, no CRC:
//   syncword 12 | ID 1 | layer 2 | protection_absent 1 | profile 2 | sampling_frequency_index 4
//   | private 1 | channel_configuration 3 | original/copy, home, two copyright bits 4
//   | aac_frame_length 13 | adts_buffer_fullness 11 | number_of_raw_data_blocks 2
//  Without "config=" the header names AAC LC at the rtpmap's rate and channels: some cameras
//  write no config, and a header of 96 kHz and no channels plays as noise or not at all.
void CRTPAAC::MakeAdtsHeader(uint8_t* out, uint32_t total) const {
    uint8_t object = hasConfig ? objectType : 2;
    uint8_t rateIndex = hasConfig ? sampleRateIndex : NearestFrequencyIndex(SampleRate());
    // Configurations 1 to 6 have that many channels, 7 has eight.
    uint16_t count = Channels();
    uint8_t channelsCode = uint8_t(count == 8 ? 7 : count <= 6 ? count : 0);
    if (hasConfig) channelsCode = channelConfig;
    uint8_t profile = uint8_t((object - 1) & 3);
    out[0] = 0xFF;
    out[1] = 0xF1;
    out[2] = uint8_t(profile << 6 | (rateIndex & 15) << 2 | (channelsCode >> 2 & 1));
    out[3] = uint8_t((channelsCode & 3) << 6 | (total >> 11 & 3));
    out[4] = uint8_t(total >> 3);
    out[5] = uint8_t((total & 7) << 5 | 0x1F);
    out[6] = 0xFC;
}

int32_t CRTPAAC::PackFrame() {
    if (track != nullptr && track->payloadType != payloadType) return -4;
    if (lost) return -15;
    const uint8_t* src = reinterpret_cast<const uint8_t*>(frame.data);
    uint32_t n = frame.length;
    // Access units of the frame: several when one packet carried several whole ones, each of
    // which gets its own ADTS header (an ADTS frame holds one raw data block); else one.
    uint32_t sizes[kMaxUnits];
    uint32_t units = 1;
    if (sizeLength != 0) {
        uint32_t skip = 0;
        units = ReadAuSizes(src, n, sizes, kMaxUnits, &skip);
        if (units == 0 || n <= skip) return -15;
        src += skip;
        n -= skip;
        uint64_t sum = 0;
        for (uint32_t i = 0; i < units; ++i)
            sum += sizes[i];
        if (units > 1 && sum != n) units = 1;  // not whole units: keep the data together
    }
    if (units == 1) sizes[0] = n;
    bool adts[kMaxUnits];
    uint32_t total = n;
    for (uint32_t i = 0, at = 0; i < units; at += sizes[i++]) {
        adts[i] = IsAdtsFrames(src + at, sizes[i]);
        if (adts[i]) continue;
        if (sizes[i] == 0 || sizes[i] + kAdtsHeaderSize >= kMaxAdtsFrame) {
            ReportOversize(sizes[i] + kAdtsHeaderSize);
            return -15;
        }
        total += kAdtsHeaderSize;
    }

    CPacket* packet = CPacket::Acquire(total + 20, 0);
    if (packet == nullptr) return -1;
    uint8_t* out = packet->FrameGetData();
    packet->FrameInit();
    packet->FrameSetType(FRAME_TYPE_AUDIO);
    packet->FrameSetCodec(CODEC_AAC);
    packet->FrameSetLength(total);
    packet->FrameSetFreq(uint16_t(hasConfig ? FrequencyOfIndex(sampleRateIndex) : SampleRate()));
    packet->FrameSetObjType(1);
    StampAudioTime(packet, frameTimestamp);
    for (uint32_t i = 0; i < units; ++i) {
        if (!adts[i]) {
            MakeAdtsHeader(out, sizes[i] + kAdtsHeaderSize);
            out += kAdtsHeaderSize;
        }
        std::memcpy(out, src, sizes[i]);
        out += sizes[i];
        src += sizes[i];
    }
    DeliverFrame(packet);
    return 0;
}
