// The module's four exported entry points and its stream factory.
#include <cstring>
#include <new>
#include <strings.h>

#include "rtsp/rtspclient.h"
#include "support/zrstring.h"

namespace {

bool IsAcceptedScheme(const char* scheme) {
    static const char* const schemes[] = {"rtsp", "rtspu", "rtspm", "rtsph", "rtsps"};
    for (const char* s : schemes)
        if (strcasecmp(scheme, s) == 0) return true;
    return false;
}

}  // namespace

// Entries 0 and 1 get the same function, entry 2 is the caller's, entry 3 the factory.
ZRRTSP_API int32_t ZRRTSPGetAPI(void** table) {
    if (table == nullptr) return ZR_EINVAL;
    table[0] = reinterpret_cast<void*>(&ZRRTSPInitialize);
    table[1] = reinterpret_cast<void*>(&ZRRTSPInvalidate);
    table[3] = reinterpret_cast<void*>(&ZRRTSPGetInterface);
    return ZR_OK;
}

// The module keeps no global state that needs setting up or tearing down: one body serves both
// names.
ZRRTSP_API int32_t ZRRTSPInitialize() {
    return ZR_OK;
}
ZRRTSP_API int32_t ZRRTSPInvalidate() __attribute__((alias("ZRRTSPInitialize")));

ZRRTSP_API IZrStream* ZRRTSPGetInterface(const char* name, const char* url) {
    if (CZrString::IsEmpty(name) || CZrString::IsEmpty(url)) return nullptr;
    CZrUrl parsed(url);
    // The scheme is compared without case here; Start compares it with case.
    const char* scheme = parsed.GetScheme();
    if (scheme != nullptr && !IsAcceptedScheme(scheme)) return nullptr;
    if (std::strcmp(name, "IZrStream") != 0) return nullptr;
    void* memory = ::operator new(sizeof(CRTSPClient), std::nothrow);
    if (memory == nullptr) return nullptr;
    std::memset(memory, 0, sizeof(CRTSPClient));
    return new (memory) CRTSPClient();
}
