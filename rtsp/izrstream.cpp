#include "ZrRtsp.h"
// STUB: to be implemented.
IZrInterface::IZrInterface() : refCount(1) {}
IZrInterface::~IZrInterface() {}
int32_t IZrInterface::AddRef() { return 0; }
int32_t IZrInterface::Release() { return 0; }
IZrStream::IZrStream() : signal(0) {}
IZrStream::~IZrStream() {}
const char* IZrStream::GetInterfaceName() { return "IZrStream"; }
int32_t IZrStream::SetUrl(const char*) { return 0; }
int32_t IZrStream::Open(const CZrUrl&) { return 0; }
int32_t IZrStream::Start() { return 0; }
int32_t IZrStream::Stop() { return 0; }
int32_t IZrStream::Reserved10() { return 0; }
int32_t IZrStream::Attach(CZrObject*, ZrSignalHandler) { return 0; }
int32_t IZrStream::Detach(CZrObject*, ZrSignalHandler) { return 0; }
uint32_t IZrStream::GetBitRate() { return 0; }
int32_t IZrStream::GetMediaDesc(CZrMediaDesc**) { return -10; }
int32_t IZrStream::GetKeyFrame(CPacket** out) { *out = nullptr; return -10; }
int32_t IZrStream::Reserved16() { return -10; }
int32_t IZrStream::Reserved17() { return -10; }
int32_t IZrStream::Reserved18() { return -10; }
int32_t IZrStream::Reserved19() { return -10; }
int32_t IZrStream::Reserved20() { return -10; }
int32_t IZrStream::Reserved21() { return -10; }
int32_t IZrStream::Reserved22() { return -10; }
int32_t IZrStream::Reserved23() { return -10; }
int32_t IZrStream::Reserved24() { return -10; }
int32_t IZrStream::Reserved25() { return -10; }
int32_t IZrStream::Reserved26() { return -10; }
int32_t IZrStream::Reserved27() { return -10; }
int32_t IZrStream::Reserved28() { return -10; }
int32_t IZrStream::Reserved30() { return -10; }
int32_t IZrStream::Reserved31() { return -10; }
int32_t IZrStream::Reserved32() { return -10; }
int32_t IZrStream::Reserved33() { return -10; }
int32_t IZrStream::Reserved34() { return -10; }
int32_t IZrStream::Reserved35() { return -10; }
int32_t IZrStream::Reserved36() { return -10; }
int32_t IZrStream::Reserved38() { return -10; }
int32_t IZrStream::Reserved39() { return -10; }
int32_t IZrStream::Reserved40() { return -10; }
int32_t IZrStream::Reserved41() { return -10; }
int32_t IZrStream::Reserved42() { return -10; }
bool IZrStream::Reserved29() { return false; }
bool IZrStream::Reserved37() { return false; }
