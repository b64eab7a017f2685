// fmtp parameters of H.264, H.265 and AAC tracks.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunFmtp(data, size))
