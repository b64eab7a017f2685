// RTCP datagrams and RTP packets into a track's RTCP side, and each datagram through the reader.
#include "fuzz_common.h"

ZR_FUZZ_TARGET(zrfuzz::RunRtcp(data, size))
