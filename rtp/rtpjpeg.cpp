#include "rtp/rtpjpeg.h"
// STUB: to be implemented.
CRTPMJPEG::CRTPMJPEG(CRTPSocket* t) : CRTPMediaVideo(t) {}
CRTPMJPEG::~CRTPMJPEG() {}
int32_t CRTPMJPEG::OnRecvRTP(CRTPParser*) { return 0; }
int32_t CRTPMJPEG::PackFrame() { return 0; }
int32_t CRTPMJPEG::ParseJpegPayload(const uint8_t*, uint32_t) { return 0; }
void CRTPMJPEG::MakeJpegHeader(bool, uint16_t, uint16_t, const uint8_t*, uint32_t, uint16_t) {}
