// RTP packet sequences into the G.726 depacketizers.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunRtp(zrfuzz::Codec::G726, data, size))
