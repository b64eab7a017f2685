// RTP packet sequences into the AAC depacketizer.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunRtp(zrfuzz::Codec::AAC, data, size))
