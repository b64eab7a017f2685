#include "rtp/rtpaudio.h"
// STUB: to be implemented.
CRTPPCMA::CRTPPCMA(CRTPSocket* t) : CRTPMediaAudio(t) { payloadType = 8; }
int32_t CRTPPCMA::OnRecvRTP(CRTPParser*) { return 0; }
int32_t CRTPPCMA::SetupDesc(CZrMediaDesc*) { return 0; }
int32_t CRTPPCMA::PackFrame() { return 0; }
CRTPPCMU::CRTPPCMU(CRTPSocket* t) : CRTPPCMA(t) { payloadType = 0; }
CRTPADPCM::CRTPADPCM(CRTPSocket* t) : CRTPPCMA(t) { payloadType = 104; }
CRTPADPCMLE::CRTPADPCMLE(CRTPSocket* t) : CRTPPCMA(t) { payloadType = 105; }
