// RTP packet sequences into the JPEG depacketizer.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunRtp(zrfuzz::Codec::JPEG, data, size))
