// A DESCRIBE reply's SDP into tracks, depacketizers and the media description.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunDescribe(data, size))
