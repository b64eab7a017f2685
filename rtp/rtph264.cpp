// H.264 depacketizer (RFC 6184): single NAL unit packets, STAP-A/STAP-B and FU-A into Annex B
// access units, with the stream's parameter sets in front of key frames.
#include "rtp/rtph264.h"

#include <string>

#include "rtp/rtpaggregate.h"
#include "rtp/rtpannexb.h"
#include "rtp/rtpfmtp.h"
#include "rtp/rtpparser.h"
#include "support/zrh264head.h"
#include "support/zrprintf.h"

namespace {

enum : uint8_t {
    NAL_SLICE = 1,
    NAL_IDR = 5,
    NAL_SEI = 6,
    NAL_SPS = 7,
    NAL_PPS = 8,
    NAL_AUD = 9,
    NAL_STAP_A = 24,
    NAL_STAP_B = 25,
    NAL_MTAP16 = 26,
    NAL_MTAP24 = 27,
    NAL_FU_A = 28,
};

CZrH264Head* AsH264Head(CZrVideoHead* head) {
    return dynamic_cast<CZrH264Head*>(head);
}

}  // namespace

CRTPH264::CRTPH264(CRTPSocket* t) : CRTPMediaVideo(t) {}

CRTPH264::~CRTPH264() {
    if (head != nullptr) head->Release();
    head = nullptr;
}

//  a=fmtp:96 packetization-mode=1;profile-level-id=64001f;sprop-parameter-sets=Z2QAH6w...,aO4...
int32_t CRTPH264::ParseFmtp(const char* text) {
    ForEachFmtpPiece(text, [this](const std::string& piece) {
        if (ParseFmtpNumbers(piece, profileLevelId, packetizationMode)) return;
        if (!HasKeyNoCase(piece, "sprop-parameter-sets=")) return;
        std::string value = piece.substr(21);
        // Some cameras write the encoding name where the sets belong.
        if (value.empty() || HasKeyNoCase(value, "h264")) return;
        CZrH264Head* h = AsH264Head(head);
        if (h == nullptr) return;
        // Some cameras write each set with its start code, or all of them in one element.
        ForEachBase64Element(value, [h](const uint8_t* sets, uint32_t n) {
            ForEachAnnexBUnit(sets, n, [h](const uint8_t* unit, uint32_t length) {
                if (length >= 2) h->SetNAL(unit[0], unit + 1, int32_t(length - 1));
                return true;
            });
        });
    });
    return 0;
}

//  RTP payload (RFC 6184 5.2): the first byte is a NAL unit header or the header of an
//  aggregation or fragmentation packet.
//   +-+-+-+-+-+-+-+-+
//   |F|NRI|  Type   |
//   +-+-+-+-+-+-+-+-+
int32_t CRTPH264::OnRecvRTP(CRTPParser* packet) {
    int32_t r = CRTPMediaVideo::OnRecvRTP(packet);
    if (r != 0) return r;

    ApplyFrameHints(packet);
    if (packet->data == nullptr) return -1;
    if (packet->length <= packet->payloadOffset) return -15;
    const uint8_t* p = packet->Payload();
    uint32_t n = packet->PayloadLength();
    uint8_t type = p[0] & 0x1F;

    switch (type) {
        case NAL_STAP_A:
        case NAL_STAP_B: {
            //  STAP-A: header | size (16) | NAL unit | size (16) | NAL unit | ...
            //  STAP-B: header | DON (16) | size (16) | NAL unit | ...
            //  A unit that fails is left out and the others are still added, unless its failure
            //  dropped the frame.
            uint32_t skip = type == NAL_STAP_A ? 1 : 3;
            if (n < skip) return -15;
            CRTPAggregateReader units(p + skip, n - skip, 1);
            const uint8_t* unit;
            uint32_t size;
            while (units.Next(unit, size))
                if (OnRecvRTPNal(unit[0], unit + 1, int32_t(size - 1)) != 0 && lost) return -15;
            return units.Failed() ? -15 : 0;
        }
        case NAL_MTAP16:
            ZrPrintf("CRTPH264::%s(%d)------>MTAP16: Not support.\n", "CRTPH264::OnRecvRTP26", 168);
            ResetFrame(true);
            return -10;
        case NAL_MTAP24:
            ZrPrintf("CRTPH264::%s(%d)------>MTAP24: Not support.\n", "CRTPH264::OnRecvRTP27", 176);
            ResetFrame(true);
            return -10;
        case NAL_FU_A: {
            //  FU indicator   FU header
            //  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
            //  |F|NRI|  28     |S|E|R|  Type   |
            //  +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
            if (n < 2) return -15;
            // The R bit is ignored, as RFC 6184 5.8 asks of a receiver: some encoders set it.
            bool s = (p[1] & 0x80) != 0, e = (p[1] & 0x40) != 0;
            uint8_t header = uint8_t((p[0] & 0xE0) | (p[1] & 0x1F));
            // S and E both set: a whole unit in one fragment.
            return OnRecvFragment(s, e, &header, 1, p + 2, n - 2,
                                  [this, header](const uint8_t* fragment, uint32_t length) {
                                      return OnRecvRTPNal(header, fragment, int32_t(length));
                                  });
        }
        default:
            // Annex B inside RTP: start codes in front of or between the units of a single
            // NAL unit packet.
            if (FindStartCode(p, n) < n) return OnRecvAnnexB(p, n);
            if (type >= 1 && type <= 23) return OnRecvRTPNal(p[0], p + 1, int32_t(n - 1));
            return -15;  // 0 and 29 to 31, FU-B included
    }
}

int32_t CRTPH264::OnRecvRTPNal(uint8_t h, const uint8_t* data, int32_t length) {
    if (data == nullptr) {
        ZrPrintf("%s====>(Func = %s, line = %d)\n", "rtph264", "CRTPH264::OnRecvRTPNal", 224);
        return -4;
    }
    if (length <= 0) return -4;
    uint8_t type = h & 0x1F;
    if (type == 0 || type >= 24) return -15;
    if ((flags & FRAME_FRAGMENT) && CloseFragment() != 0 && lost) return -15;
    // A fragment's zeros are dropped when its unit closes.
    if (!openingFragment) length = int32_t(TrimTrailingZeros(data, uint32_t(length)));
    // An AUD, SPS or PPS after the frame's picture begins the next access unit.
    if (keyFrame != 255 && type >= NAL_SPS && type <= NAL_AUD && BeginNextAccessUnit() != 0)
        return -15;

    switch (type) {
        case NAL_SLICE:
        case NAL_IDR:
            // After a loss the frame is kept only if this slice begins the picture:
            // first_mb_in_slice, the first ue(v) of the slice header, is 0 (a single 1 bit).
            if (ConfirmFrameHead((data[0] & 0x80) != 0) != 0) return -15;
            keyFrame = type == NAL_IDR ? 1 : 0;
            flags &= uint16_t(~FRAME_AHEAD);
            heldStart = 0;
            break;
        case NAL_SEI:
            if (keyFrame != 255 && heldStart == 0) heldStart = frame.length;
            break;
        case NAL_SPS:
        case NAL_PPS: {
            // A set of more fragments is read when it is whole (CloseFragment).
            if (openingFragment) {
                unitDeferred = true;
                break;
            }
            CZrH264Head* h264 = AsH264Head(head);
            int32_t r = h264 != nullptr ? h264->SetNAL(h, data, length) : -7;
            if (r != 0) return r;
            flags |= type == NAL_SPS ? FRAME_SPS : FRAME_PPS;
            break;
        }
        case NAL_AUD: {
            // An access unit delimiter starts an access unit: whatever came before it is not
            // part of this frame (a picture before it has just been delivered).
            const uint16_t ahead = flags & FRAME_AHEAD;
            ResetFrame(false);
            flags |= ahead;
            break;
        }
        default:
            break;
    }
    return AppendNal(&h, 1, data, uint32_t(length));
}

// The first unit's type: that of a single NAL unit packet, of the first unit of a STAP, or of
// the unit an FU-A start begins; behind a start code when the payload puts one in front.
bool CRTPH264::StartsAccessUnit(const uint8_t* p, uint32_t n) const {
    if (n < 2) return false;
    uint8_t type = p[0] & 0x1F;
    const uint8_t* unit = p;
    uint32_t skip = 0;
    if (type == NAL_STAP_A || type == NAL_STAP_B) {
        skip = type == NAL_STAP_A ? 3 : 5;
    } else if (type == NAL_FU_A) {
        if (!(p[1] & 0x80)) return false;
        type = p[1] & 0x1F;
        skip = 2;
    } else if (type >= NAL_STAP_A) {
        return false;
    }
    if (n <= skip) return false;
    unit += skip;
    n -= skip;
    if (uint32_t code = StartCodeLength(unit, n)) {
        if (n <= code) return false;
        type = unit[code] & 0x1F;
    } else if (skip != 2) {
        type = unit[0] & 0x1F;
    }
    return type >= NAL_SEI && type <= NAL_AUD;
}

int32_t CRTPH264::OnRecvUnit(const uint8_t* unit, uint32_t n) {
    return n < 2 ? -4 : OnRecvRTPNal(unit[0], unit + 1, int32_t(n - 1));
}

int32_t CRTPH264::WriteFramePrefix(uint8_t* target, uint32_t room) {
    CZrH264Head* h264 = AsH264Head(head);
    if (h264 == nullptr || keyFrame != 1 || uint32_t(h264->GetLength(flags)) > room) return 0;
    return h264->GetData(target, flags);
}

int32_t CRTPH264::PackFrame() {
    if ((flags & FRAME_FRAGMENT) && CloseFragment() != 0) {
        ResetFrame(true);
        ZrPrintf("CRTPH264::%s(%d)---------->Error.\n", "CRTPH264::PackFrame", 286);
        return -15;
    }
    // Closing the last unit delivered the picture before it; the rest begins the next one.
    if (flags & FRAME_AHEAD) return 0;
    if (keyFrame == 255) {
        ResetFrame(true);
        return 0;
    }
    CZrH264Head* h264 = AsH264Head(head);
    if (h264 == nullptr || !h264->IsValid()) {
        ResetFrame(true);
        ZrPrintf("CRTPH264::%s(%d)---------->Error.\n", "CRTPH264::PackFrame", 292);
        return -7;
    }
    return DeliverAccessUnit(uint32_t(h264->GetLength(flags)), CODEC_H264, 16, 31);
}
