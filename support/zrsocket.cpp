#include "support/zrsocket.h"
// STUB: to be implemented.
int32_t CZrSocket::EnableBlock(int, bool) { return 0; }
void CZrSocket::CloseHandle(int& h) { h = -1; }
CZrSocketTCP::CZrSocketTCP() {}
CZrSocketTCP::~CZrSocketTCP() {}
int32_t CZrSocketTCP::Open(const char*, uint16_t) { return -1; }
void CZrSocketTCP::Close() {}
int32_t CZrSocketTCP::Send(const void*, uint32_t, int32_t) { return -1; }
int32_t CZrSocketTCP::OnSend(const ZrPollSet*) { return 0; }
int32_t CZrSocketTCP::OnSend(const ZrPollSet*, const void*, uint32_t) { return 0; }
int32_t CZrSocketTCP::OnRecv(const ZrPollSet*, void*, uint32_t) { return 0; }
int32_t CZrSocketTCP::OnRecv(const ZrPollSet*) { return 0; }
uint32_t CZrSocketTCP::GetPeerAddrV4() const { return 0; }
