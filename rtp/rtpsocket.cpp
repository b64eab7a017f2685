#include "rtp/rtpsocket.h"
#include "rtp/rtpmedia.h"
// STUB: to be implemented.
CRTPSocket::CRTPSocket() {}
CRTPSocket::~CRTPSocket() { delete media; }
int32_t CRTPSocket::BuildTransport(CZrString*, int32_t) { return -7; }
int32_t CRTPSocket::ParseTransport(CRTSPCommand*) { return -7; }
int32_t CRTPSocket::PollRecv() { return 0; }
int OpenUdpSocket(struct sockaddr_in*) { return -1; }
int32_t ConnectUdpSocket(int, const char*, uint16_t) { return -1; }
int MulticastOpen(uint16_t, const char*, uint16_t) { return -1; }
