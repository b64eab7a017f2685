#include "rtp/rtpaac.h"
// STUB: to be implemented.
CRTPAAC::CRTPAAC(CRTPSocket* t) : CRTPMediaAudio(t) { payloadType = 97; }
CRTPAAC::~CRTPAAC() {}
int32_t CRTPAAC::ParseFmtp(const char*) { return 0; }
int32_t CRTPAAC::OnRecvRTP(CRTPParser*) { return 0; }
int32_t CRTPAAC::SetupDesc(CZrMediaDesc*) { return 0; }
int32_t CRTPAAC::PackFrame() { return 0; }
