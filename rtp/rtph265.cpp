// H.265 depacketizer (RFC 7798): single NAL unit packets, aggregation packets and fragmentation
// units into Annex B access units, with VPS, SPS and PPS in front of key frames. No form here
// carries a DON field (sprop-max-don-diff 0).
#include "rtp/rtph265.h"

#include <string>

#include "rtp/rtpaggregate.h"
#include "rtp/rtpannexb.h"
#include "rtp/rtpfmtp.h"
#include "rtp/rtpparser.h"
#include "support/zrh265head.h"
#include "support/zrprintf.h"

namespace {

enum : uint8_t {
    NAL_RASL_N = 8,
    NAL_RASL_R = 9,
    NAL_BLA_W_LP = 16,
    NAL_BLA_N_LP = 18,
    NAL_IDR_W_RADL = 19,
    NAL_IDR_N_LP = 20,
    NAL_CRA = 21,
    NAL_VPS = 32,
    NAL_SPS = 33,
    NAL_PPS = 34,
    NAL_AUD = 35,
    NAL_EOS = 36,
    NAL_EOB = 37,
    NAL_FD = 38,
    NAL_SEI_PREFIX = 39,
    NAL_SEI_SUFFIX = 40,
    NAL_AP = 48,
    NAL_FU = 49,
};

// The 16-bit header value: first byte low, second byte high.
uint16_t HeaderValue(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
uint8_t TypeOf(uint16_t h) {
    return (h >> 1) & 0x3F;
}

CZrH265Head* AsH265Head(CZrVideoHead* head) {
    return dynamic_cast<CZrH265Head*>(head);
}

}  // namespace

CRTPH265::CRTPH265(CRTPSocket* t) : CRTPMediaVideo(t) {
    nalHeaderLength = 2;
}

namespace {

// The types that begin an access unit after a picture (ITU-T H.265 7.4.2.4.4); a prefix SEI
// there is held (heldStart) until one of them follows.
bool BeginsAccessUnit(uint8_t type) {
    return type >= NAL_VPS && type <= NAL_AUD;
}

}  // namespace

CRTPH265::~CRTPH265() {
    if (head != nullptr) head->Release();
    head = nullptr;
}

//  a=fmtp:96 sprop-vps=QAEMAf//...; sprop-sps=QgEBAWAAAAMA...; sprop-pps=RAHA8vA8kAA=
int32_t CRTPH265::ParseFmtp(const char* text) {
    ForEachFmtpPiece(text, [this](const std::string& piece) {
        if (ParseFmtpNumbers(piece, profileLevelId, packetizationMode)) return;
        if (HasKeyNoCase(piece, "sprop-parameter-sets=")) {
            ParseParameterSets(piece.c_str() + 21);
        } else if (HasKeyNoCase(piece, "sprop-vps=") || HasKeyNoCase(piece, "sprop-sps=") ||
                   HasKeyNoCase(piece, "sprop-pps=")) {
            ParseParameterSets(piece.c_str() + 10);
        }
    });
    return 0;
}

int32_t CRTPH265::ParseParameterSets(const char* text) {
    if (text == nullptr || *text == 0) return -4;
    std::string value(text);
    if (HasKeyNoCase(value, "h265")) return -4;
    CZrH265Head* h = AsH265Head(head);
    if (h == nullptr) return 0;
    // Some cameras write each set with its start code, or all of them in one element.
    ForEachBase64Element(value, [h](const uint8_t* sets, uint32_t n) {
        ForEachAnnexBUnit(sets, n, [h](const uint8_t* unit, uint32_t length) {
            if (length >= 3) h->SetNAL(HeaderValue(unit), unit + 2, int32_t(length - 2));
            return true;
        });
    });
    return 0;
}

//  Payload header (RFC 7798 1.1.4), also the NAL unit header of a single NAL unit packet:
//   +---------------+---------------+
//   |F|   Type    |  LayerId  | TID |
//   +---------------+---------------+
int32_t CRTPH265::OnRecvRTP(CRTPParser* packet) {
    int32_t r = CRTPMediaVideo::OnRecvRTP(packet);
    if (r != 0) return r;

    ApplyFrameHints(packet);
    if (packet->data == nullptr) return -1;
    if (packet->length < packet->payloadOffset + 2) return -15;
    const uint8_t* p = packet->Payload();
    uint32_t n = packet->PayloadLength();
    uint8_t type = TypeOf(HeaderValue(p));

    if (type <= 40) {
        // Annex B inside RTP: start codes in front of or between the units of a single NAL
        // unit packet (a start code in front reads as type 0).
        if (FindStartCode(p, n) < n) return OnRecvAnnexB(p, n);
        return OnRecvRTPNal(HeaderValue(p), p + 2, int32_t(n - 2));
    }

    if (type == NAL_AP) {
        //  payload header | size (16) | NAL unit | size (16) | NAL unit | ...
        //  The first unit that fails ends the packet with its result; the units before it stay.
        CRTPAggregateReader units(p + 2, n - 2, 2);
        const uint8_t* unit;
        uint32_t size;
        while (units.Next(unit, size)) {
            r = OnRecvRTPNal(HeaderValue(unit), unit + 2, int32_t(size - 2));
            if (r != 0) return r;
        }
        return units.Failed() ? -15 : 0;
    }

    if (type == NAL_FU) {
        //  payload header (type 49) | FU header | fragment
        //  +-+-+-+-+-+-+-+-+
        //  |S|E|  FuType   |
        //  +-+-+-+-+-+-+-+-+
        if (n < 3) return -15;
        bool s = (p[2] & 0x80) != 0, e = (p[2] & 0x40) != 0;
        uint8_t fuType = p[2] & 0x3F;
        if (s && e) {
            // RFC 7798 forbids a fragment that is both first and last.
            ZrPrintf("CRTPH265::%s(%d)------>Error(s = %u, e = %u, type = %u, len = %d)\n",
                     "CRTPH265::OnRecvRTP49", 174, unsigned(s), unsigned(e), unsigned(fuType),
                     int(n));
            ResetFrame(true);
            return -15;
        }
        // The NAL header rebuilt: the fragment's type with the payload header's LayerId and TID
        // (the forbidden bit cleared).
        uint16_t header = uint16_t(((fuType << 1) | (p[0] & 1)) | (p[1] << 8));
        const uint8_t rebuilt[2] = {uint8_t(header & 0xFF), uint8_t(header >> 8)};
        return OnRecvFragment(s, e, rebuilt, 2, p + 3, n - 3,
                              [this, header](const uint8_t* fragment, uint32_t length) {
                                  return OnRecvRTPNal(header, fragment, int32_t(length));
                              });
    }
    return -15;  // 41 to 47 and 50 to 63
}

int32_t CRTPH265::OnRecvRTPNal(uint16_t h, const uint8_t* data, int32_t length) {
    if (data == nullptr || length <= 0) return -4;
    uint8_t type = TypeOf(h);
    if ((flags & FRAME_FRAGMENT) && CloseFragment() != 0 && lost) return -15;
    // A fragment's zeros are dropped when its unit closes.
    if (!openingFragment) length = int32_t(TrimTrailingZeros(data, uint32_t(length)));
    // An AUD, VPS, SPS or PPS after the frame's picture begins the next access unit.
    if (keyFrame != 255 && BeginsAccessUnit(type) && BeginNextAccessUnit() != 0) return -15;

    switch (type) {
        case NAL_VPS:
        case NAL_SPS:
        case NAL_PPS: {
            // A set of more fragments is read when it is whole (CloseFragment).
            if (openingFragment) {
                unitDeferred = true;
                break;
            }
            CZrH265Head* h265 = AsH265Head(head);
            int32_t r = h265 != nullptr ? h265->SetNAL(h, data, length) : -7;
            if (r != 0) return r;
            flags |= type == NAL_VPS ? FRAME_VPS : type == NAL_SPS ? FRAME_SPS : FRAME_PPS;
            break;
        }
        case NAL_AUD: {
            const uint16_t ahead = flags & FRAME_AHEAD;
            ResetFrame(false);
            flags |= ahead;
            break;
        }
        case NAL_EOS:
        case NAL_EOB:
            if (keyFrame == 255) return -1;
            break;
        case NAL_SEI_PREFIX:
            if (keyFrame != 255 && heldStart == 0) heldStart = frame.length;
            break;
        case NAL_FD:
        case NAL_SEI_SUFFIX:
            break;
        default:
            // Coded slices (0 to 31): after a loss the frame is kept only if this segment
            // begins the picture (first_slice_segment_in_pic_flag, the first bit after the
            // header). The random access pictures, BLA, IDR and CRA (16 to 21), decode alone:
            // they are key frames, so that a client joining an open-GOP stream, whose key
            // pictures are CRA, gets one. The reserved types count as non-key pictures.
            if (type <= 31 && ConfirmFrameHead((data[0] & 0x80) != 0) != 0) return -15;
            keyFrame = (type >= NAL_BLA_W_LP && type <= NAL_CRA) ? 1 : 0;
            pictureType = type;
            flags &= uint16_t(~FRAME_AHEAD);
            heldStart = 0;
            break;
    }
    const uint8_t header[2] = {uint8_t(h & 0xFF), uint8_t(h >> 8)};
    return AppendNal(header, 2, data, uint32_t(length));
}

// The first unit's type: that of a single NAL unit packet, of the first unit of an AP, or of
// the unit an FU start begins; behind a start code when the payload puts one in front.
bool CRTPH265::StartsAccessUnit(const uint8_t* p, uint32_t n) const {
    if (n < 3) return false;
    uint8_t type = TypeOf(HeaderValue(p));
    uint32_t skip = 0;
    if (type == NAL_AP) {
        skip = 4;
    } else if (type == NAL_FU) {
        if (!(p[2] & 0x80)) return false;
        type = p[2] & 0x3F;
        skip = 3;
    } else if (type > NAL_SEI_SUFFIX) {
        return false;
    }
    if (n <= skip + 1) return false;
    const uint8_t* unit = p + skip;
    n -= skip;
    if (uint32_t code = StartCodeLength(unit, n)) {
        if (n <= code) return false;
        type = (unit[code] >> 1) & 0x3F;
    } else if (skip != 3) {
        type = TypeOf(HeaderValue(unit));
    }
    return BeginsAccessUnit(type) || type == NAL_SEI_PREFIX;
}

int32_t CRTPH265::OnRecvUnit(const uint8_t* unit, uint32_t n) {
    return n < 3 ? -4 : OnRecvRTPNal(HeaderValue(unit), unit + 2, int32_t(n - 2));
}

int32_t CRTPH265::WriteFramePrefix(uint8_t* target, uint32_t room) {
    CZrH265Head* h265 = AsH265Head(head);
    if (h265 == nullptr || keyFrame != 1 || uint32_t(h265->GetLength(flags)) > room) return 0;
    return h265->GetData(target, flags);
}

int32_t CRTPH265::PackFrame() {
    if ((flags & FRAME_FRAGMENT) && CloseFragment() != 0) {
        ResetFrame(true);
        ZrPrintf("CRTPH265::%s(%d)---------->Error.\n", "CRTPH265::PackFrame", 285);
        return -15;
    }
    // Closing the last unit delivered the picture before it; the rest begins the next one.
    if (flags & FRAME_AHEAD) return 0;
    if (keyFrame == 255) {
        ResetFrame(true);
        return 0;
    }
    CZrH265Head* h265 = AsH265Head(head);
    if (h265 == nullptr || !h265->IsValid()) {
        ResetFrame(true);
        return -7;
    }
    // RASL pictures refer to pictures before their CRA or BLA. After a BLA, and after a CRA
    // where decoding begins (the first key frame, or the first after a loss), those pictures
    // are missing: the RASL pictures cannot be decoded and are left out. No later picture
    // refers to them.
    if (keyFrame == 1) {
        skipRasl = pictureType <= NAL_BLA_N_LP ||
                   (pictureType == NAL_CRA && (broken != 0 || !keyDelivered));
        keyDelivered = true;
    } else if (skipRasl && (pictureType == NAL_RASL_N || pictureType == NAL_RASL_R)) {
        return 0;
    }
    return DeliverAccessUnit(uint32_t(h265->GetLength(flags)), CODEC_H265, 32, 47);
}
