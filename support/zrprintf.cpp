#include "support/zrprintf.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {
std::mutex printLock;
std::atomic<ZrPrintHook> printHook{nullptr};
}  // namespace

void ZrPrintf(const char* format, ...) {
    if (format == nullptr) return;
    char small[512];
    std::string big;
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(small, sizeof(small), format, args);
    va_end(args);
    const char* text = small;
    if (n >= int(sizeof(small))) {
        big.resize(size_t(n) + 1);
        vsnprintf(&big[0], big.size(), format, copy);
        text = big.c_str();
    }
    va_end(copy);
    if (n < 0) return;
    std::lock_guard<std::mutex> guard(printLock);
    fputs(text, stderr);
    ZrPrintHook hook = printHook.load();
    if (hook != nullptr) hook(text);
}

void ZrSetPrintHook(ZrPrintHook hook) {
    std::lock_guard<std::mutex> guard(printLock);
    printHook.store(hook);
}
