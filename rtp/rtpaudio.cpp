// G.711 A-law and mu-law (RFC 3551 PCMA/PCMU) and G.726 (G726-32, G726-40, AAL2-G726-32): the
// payload bytes of one RTP timestamp are gathered into one frame. The class, chosen by the
// rtpmap name or the static payload type, gives the codec; the payload type number does not.
#include "rtp/rtpaudio.h"

#include <cstring>

#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
#include "support/zrprintf.h"

CRTPPCMA::CRTPPCMA(CRTPSocket* t) : CRTPMediaAudio(t) {
    payloadType = 8;
}

CRTPPCMU::CRTPPCMU(CRTPSocket* t) : CRTPPCMA(t) {
    payloadType = 0;
    codec = CODEC_G711U;
}

CRTPADPCM::CRTPADPCM(CRTPSocket* t) : CRTPPCMA(t) {
    payloadType = 104;
    codec = CODEC_G726_32;
}

CRTPADPCMLE::CRTPADPCMLE(CRTPSocket* t) : CRTPPCMA(t) {
    payloadType = 105;
    codec = CODEC_G726_40;
}

CRTPADPCMAAL2::CRTPADPCMAAL2(CRTPSocket* t) : CRTPADPCM(t) {}

// 32 kbit/s: two 4-bit codewords per byte. AAL2 puts the first in the high nibble, RFC 3551 in
// the low one, so each byte of this packet's payload, now at the end of the frame, is swapped.
int32_t CRTPADPCMAAL2::OnRecvRTP(CRTPParser* packet) {
    int32_t result = CRTPADPCM::OnRecvRTP(packet);
    if (result != 0) return result;
    uint32_t n = packet->PayloadLength();
    if (frame.length < n) return 0;  // the append failed; nothing of this packet to turn
    uint8_t* p = reinterpret_cast<uint8_t*>(frame.data) + frame.length - n;
    for (uint32_t i = 0; i < n; ++i)
        p[i] = uint8_t((p[i] << 4) | (p[i] >> 4));
    return 0;
}

int32_t CRTPPCMA::OnRecvRTP(CRTPParser* packet) {
    int32_t result = CRTPMediaAudio::OnRecvRTP(packet);
    if (result != 0) return result;
    if (packet->data == nullptr) return -1;
    // A frame is one timestamp's worth (20 ms is 160 bytes); a sender that never moves its
    // timestamp on must not grow the buffer without end.
    if (frame.length + packet->PayloadLength() > kMaxFrameSize) {
        if (!oversizeReported) {
            ZrPrintf("CRTPPCMA::OnRecvRTP: frame larger than %u bytes dropped.\n", kMaxFrameSize);
            oversizeReported = true;
        }
        frame.Empty(false);
        return -15;
    }
    frame.AppendDAT(packet->Payload(), packet->PayloadLength());
    return 0;
}

int32_t CRTPPCMA::SetupDesc(CZrMediaDesc* desc) {
    if (desc == nullptr) return -4;
    desc->SetupAudio(codec, 1, 8000);
    return 0;
}

int32_t CRTPPCMA::PackFrame() {
    uint32_t n = frame.length;
    CPacket* packet = CPacket::Acquire(n + 20, 0);
    if (packet == nullptr) return -1;
    packet->FrameInit();
    packet->FrameSetType(FRAME_TYPE_AUDIO);
    packet->FrameSetLength(n);
    packet->FrameSetCodec(codec);
    packet->FrameSetFreq(8000);
    packet->FrameSetFPS(1.0f);
    StampAudioTime(packet, frameTimestamp);
    if (n != 0) std::memcpy(packet->FrameGetData(), frame.data, n);
    DeliverFrame(packet);
    return 0;
}
