// Replies and interleaved frames through a session's receive path, in any split.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunRtspRecv(data, size))
