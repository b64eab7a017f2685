#include "ZrRtsp.h"
// STUB: to be implemented.
CZrMediaHead* CZrAudioHead::Clone() const { return new CZrAudioHead(*this); }
CZrMediaDesc* CZrMediaDesc::Create(int32_t) { return new CZrMediaDesc(); }
CZrMediaDesc* CZrMediaDesc::Clone() const { return new CZrMediaDesc(); }
int32_t CZrMediaDesc::Release() { return 0; }
int32_t CZrMediaDesc::Setup(const CPacket*) { return 0; }
int32_t CZrMediaDesc::SetVideoHead(const CZrVideoHead*) { return 0; }
int32_t CZrMediaDesc::SetupAudio(uint16_t, uint16_t, uint32_t) { return 0; }
CZrMediaDesc::~CZrMediaDesc() {}
