// G.711 A-law and mu-law (RFC 3551 PCMA/PCMU) and G.726 (G726-32, G726-40): the payload bytes
// of one RTP timestamp are gathered unchanged into one frame.
#include "rtp/rtpaudio.h"

#include <cstring>

#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
#include "rtsp/rtspclient.h"
#include "support/zrprintf.h"

namespace {

// Codec of a frame by payload type; 0 for a payload type this family does not know.
uint8_t CodecOfPayloadType(uint16_t payloadType) {
    switch (payloadType) {
        case 0:
            return CODEC_G711U;
        case 8:
            return CODEC_G711A;
        case 104:
            return CODEC_G726_32;
        case 105:
            return CODEC_G726_40;
        default:
            return 0;
    }
}

}  // namespace

CRTPPCMA::CRTPPCMA(CRTPSocket* t) : CRTPMediaAudio(t) {
    payloadType = 8;
}

CRTPPCMU::CRTPPCMU(CRTPSocket* t) : CRTPPCMA(t) {
    payloadType = 0;
}

CRTPADPCM::CRTPADPCM(CRTPSocket* t) : CRTPPCMA(t) {
    payloadType = 104;
}

CRTPADPCMLE::CRTPADPCMLE(CRTPSocket* t) : CRTPPCMA(t) {
    payloadType = 105;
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

// An unknown payload type is described as mu-law, the commonest narrow-band codec.
int32_t CRTPPCMA::SetupDesc(CZrMediaDesc* desc) {
    if (desc == nullptr) return -4;
    uint8_t codec = CodecOfPayloadType(payloadType);
    desc->SetupAudio(codec != 0 ? codec : uint8_t(CODEC_G711U), 1, 8000);
    return 0;
}

int32_t CRTPPCMA::PackFrame() {
    uint8_t codec = CodecOfPayloadType(track != nullptr ? track->payloadType : payloadType);
    if (codec == 0) return -10;
    uint32_t n = frame.length;
    CPacket* packet = CPacket::Acquire(n + 20, 0);
    if (packet == nullptr) return -1;
    packet->FrameInit();
    packet->FrameSetType(FRAME_TYPE_AUDIO);
    packet->FrameSetLength(n);
    packet->FrameSetCodec(codec);
    packet->FrameSetFreq(8000);
    packet->FrameSetFPS(1.0f);
    CZrTime now;
    now.FillCurrentTime(false);
    ZrTimeRecord record;
    now.GetTime(record);
    packet->FrameSetTime(record, now.GetMillisecond());
    if (n != 0) std::memcpy(packet->FrameGetData(), frame.data, n);
    if (track != nullptr && track->client != nullptr) track->client->OnFrame(packet);
    packet->Release();
    return 0;
}
