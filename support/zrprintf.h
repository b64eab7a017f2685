// Diagnostics: printf-style lines to stderr. Tests may capture them with a hook.
#ifndef ZR_PRINTF_H
#define ZR_PRINTF_H

#include <string>

void ZrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Tests only: every diagnostic line is passed to the hook as well (null removes it).
typedef void (*ZrPrintHook)(const char* text);
void ZrSetPrintHook(ZrPrintHook hook);

#endif
