#include "rtp/rtph264.h"
// STUB: to be implemented.
CRTPH264::CRTPH264(CRTPSocket* t) : CRTPMediaVideo(t) {}
CRTPH264::~CRTPH264() {}
int32_t CRTPH264::ParseFmtp(const char*) { return 0; }
int32_t CRTPH264::OnRecvRTP(CRTPParser*) { return 0; }
int32_t CRTPH264::PackFrame() { return 0; }
int32_t CRTPH264::OnRecvRTPNal(uint8_t, const uint8_t*, int32_t) { return 0; }
