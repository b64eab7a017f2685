// Parameter sets into the H.264 and H.265 codec heads.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunSps(data, size))
