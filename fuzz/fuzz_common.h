// Shared by the fuzz targets: one entry point per target, each calling its harness.
#ifndef FUZZ_COMMON_H
#define FUZZ_COMMON_H

#include <cstddef>
#include <cstdint>

#include "support/fuzz_harness.h"

#define ZR_FUZZ_TARGET(call)                                                  \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { \
        call;                                                                 \
        return 0;                                                             \
    }

#endif
