// RTP packet sequences into the H.265 depacketizer.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunRtp(zrfuzz::Codec::H265, data, size))
