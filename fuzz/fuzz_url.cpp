// Stream URLs, their playback ranges and the control URLs built on them.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunUrl(data, size))
