#include "rtp/rtpparser.h"
#include "rtp/rtpsocket.h"
// STUB: to be implemented.
void CRTPParser::Dump() {}
int32_t CRTPSocket::OnRecvPacket(const uint8_t*, uint32_t) { return -4; }
