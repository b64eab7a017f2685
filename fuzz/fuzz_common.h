// Shared by the fuzz targets: one entry point per target, each calling its harness.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "support/fuzz_harness.h"

// The module's diagnostics (several lines per input) would cost most of the fuzzing time, so
// the C stream they are printed on goes to /dev/null unless ZR_FUZZ_VERBOSE is set. libFuzzer
// keeps its own copy of the original stream, and the sanitizers write to descriptor 2 directly,
// so their reports still appear.
#define ZR_FUZZ_TARGET(call)                                                  \
    extern "C" int LLVMFuzzerInitialize(int*, char***) {                      \
        if (std::getenv("ZR_FUZZ_VERBOSE") == nullptr) {                      \
            if (FILE* quiet = std::fopen("/dev/null", "w")) stderr = quiet;   \
        }                                                                     \
        return 0;                                                             \
    }                                                                         \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        call;                                                                 \
        return 0;                                                             \
    }

#endif
