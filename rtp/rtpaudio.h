// G.711 (A-law, mu-law) and G.726 depacketizers: payload bytes passed through unchanged.
#ifndef RTP_AUDIO_H
#define RTP_AUDIO_H

#include "rtp/rtpmedia.h"

class CRTPPCMA : public CRTPMediaAudio {
public:
    // Bytes gathered for one frame at most; a larger frame is dropped.
    static const uint32_t kMaxFrameSize = 1024 * 1024;

    explicit CRTPPCMA(CRTPSocket* track);
    int32_t OnRecvRTP(CRTPParser* packet) override;
    int32_t SetupDesc(CZrMediaDesc* desc) override;
    int32_t PackFrame() override;

    bool oversizeReported = false;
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

#endif
