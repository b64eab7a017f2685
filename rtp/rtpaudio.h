// G.711 (A-law, mu-law) and G.726 depacketizers: payload bytes passed through unchanged, except
// for the AAL2 packing of G.726, which is turned into the RFC 3551 packing.
#ifndef RTP_AUDIO_H
#define RTP_AUDIO_H

#include "rtp/rtpaudioframe.h"

class CRTPPCMA : public CRTPMediaAudio {
public:
    // Bytes gathered for one frame at most; a larger frame is dropped.
    static const uint32_t kMaxFrameSize = 1024 * 1024;

    explicit CRTPPCMA(CRTPSocket* track);
    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t SetupDesc(CZrMediaDesc* desc) override;
    int32_t PackFrame() override;

    bool oversizeReported = false;
    // Codec of the description and of every frame: the class's, whatever the payload type.
    uint8_t codec = CODEC_G711A;
};

class CRTPPCMU : public CRTPPCMA {
public:
    explicit CRTPPCMU(CRTPSocket* track);
};

class CRTPADPCM : public CRTPPCMA {
public:
    explicit CRTPADPCM(CRTPSocket* track);
};

class CRTPADPCMLE : public CRTPPCMA {
public:
    explicit CRTPADPCMLE(CRTPSocket* track);
};

// AAL2-G726-32 (RFC 3551 section 4.5.4): the codewords of each byte in the opposite order to
// G726-32. Each byte is turned round as it arrives, so that the frames are those of G726-32.
class CRTPADPCMAAL2 : public CRTPADPCM {
public:
    explicit CRTPADPCMAAL2(CRTPSocket* track);
    int32_t OnRecvRTP(CRTPParser* packet) override;
};

#endif
