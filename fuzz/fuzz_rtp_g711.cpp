// RTP packet sequences into the G.711 depacketizers.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunRtp(zrfuzz::Codec::G711, data, size))
