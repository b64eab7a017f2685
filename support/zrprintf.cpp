#include "support/zrprintf.h"
// STUB: to be implemented.
void ZrPrintf(const char*, ...) {}
void ZrSetPrintHook(ZrPrintHook) {}
