#include "rtp/rtph265.h"
// STUB: to be implemented.
CRTPH265::CRTPH265(CRTPSocket* t) : CRTPMediaVideo(t) {}
CRTPH265::~CRTPH265() {}
int32_t CRTPH265::ParseFmtp(const char*) { return 0; }
int32_t CRTPH265::ParseParameterSets(const char*) { return 0; }
int32_t CRTPH265::OnRecvRTP(CRTPParser*) { return 0; }
int32_t CRTPH265::PackFrame() { return 0; }
int32_t CRTPH265::OnRecvRTPNal(uint16_t, const uint8_t*, int32_t) { return 0; }
