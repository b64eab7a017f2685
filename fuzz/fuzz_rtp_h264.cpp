// RTP packet sequences into the H.264 depacketizer.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunRtp(zrfuzz::Codec::H264, data, size))
