#include "ZrRtsp.h"
// STUB: to be implemented.
IZrSignal::IZrSignal(int32_t) {}
IZrSignal::~IZrSignal() {}
int32_t IZrSignal::Attach(CZrObject*, ZrSignalHandler) { return 0; }
int32_t IZrSignal::Detach(CZrObject*, ZrSignalHandler) { return 0; }
int32_t IZrSignal::Commit(CZrObject*, uint32_t, void*, void*) { return 0; }
