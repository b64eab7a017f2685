// Default bodies of the interfaces a host drives a stream through.
#include "ZrRtsp.h"

// Supplies the fallback behaviour of a stream: a lock-guarded reference count, a stored URL,
// observer registration handed to the signal member, and fixed results for the rest. The count
// starts at 1, so whoever creates the object already holds a reference. An implementation
// overrides what it supports; whatever it leaves alone answers from here without touching a
// network or a thread.
IZrInterface::IZrInterface() : refCount(1) {}
IZrInterface::~IZrInterface() {}

int32_t IZrInterface::AddRef() {
    CZrGuard guard(refLock);
    return ++refCount;
}

// The count only; an implementation decides what its last reference means.
int32_t IZrInterface::Release() {
    CZrGuard guard(refLock);
    // The new count is read under the lock, so of several threads releasing at once only one gets
    // 0. From 1, AddRef gives 2, then two releases give 1 and 0; nothing is deleted here at 0.
    return --refCount;
}

IZrStream::IZrStream() : signal(0) {}
IZrStream::~IZrStream() {}

const char* IZrStream::GetInterfaceName() {
    return "IZrStream";
}

int32_t IZrStream::SetUrl(const char* text) {
    // The result is ZR_OK whatever the text holds, so success does not mean the URL is usable.
    url = text;
    return ZR_OK;
}

int32_t IZrStream::Open(const CZrUrl& value) {
    url = value;
    return ZR_OK;
}

// Keeps no running state: a second Start, or a Stop without a Start, also succeeds.
int32_t IZrStream::Start() {
    return ZR_OK;
}
int32_t IZrStream::Stop() {
    return ZR_OK;
}
int32_t IZrStream::Reserved10() {
    return ZR_OK;
}

int32_t IZrStream::Attach(CZrObject* observer, ZrSignalHandler handler) {
    return signal.Attach(observer, handler);
}

int32_t IZrStream::Detach(CZrObject* observer, ZrSignalHandler handler) {
    return signal.Detach(observer, handler);
}

uint32_t IZrStream::GetBitRate() {
    // The unsigned result has no room for an error code, so 0 also stands for "not measured".
    return 0;
}

// Not supported by the bare interface; the out value is left as the caller had it.
int32_t IZrStream::GetMediaDesc(CZrMediaDesc**) {
    return ZR_ENOTSUP;
}

int32_t IZrStream::GetKeyFrame(CPacket** out) {
    // Cleared before failing, so a caller that ignores the result finds null instead of a stale
    // packet pointer; a null out is accepted.
    if (out != nullptr) *out = nullptr;
    return ZR_ENOTSUP;
}

// Reserved operations keep their place in the table and their default results.
int32_t IZrStream::Reserved16() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved17() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved18() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved19() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved20() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved21() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved22() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved23() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved24() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved25() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved26() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved27() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved28() {
    return ZR_ENOTSUP;
}
bool IZrStream::Reserved29() {
    // With a bool result, a non-zero error code would convert to true, so refusal has to be false.
    return false;
}
int32_t IZrStream::Reserved30() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved31() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved32() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved33() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved34() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved35() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved36() {
    return ZR_ENOTSUP;
}
bool IZrStream::Reserved37() {
    return false;
}
int32_t IZrStream::Reserved38() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved39() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved40() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved41() {
    return ZR_ENOTSUP;
}
int32_t IZrStream::Reserved42() {
    return ZR_ENOTSUP;
}
