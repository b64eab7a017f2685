// The Transport value of a SETUP reply into a track.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunTransport(data, size))
