// --stats of zrrtsp-dump: counts only, and the latency of frames that carry a send-time stamp.
//
// A load server can put an SEI "user data unregistered" in front of each access unit whose UUID
// is "ZRBENCH-LATENCY!" and whose payload goes on with 16 hexadecimal digits: the CLOCK_REALTIME
// time in microseconds at which it sent the frame. The observer reads that stamp on the worker
// thread, in a bounded scan of the frame's first bytes, and records now − stamp.
#ifndef TOOLS_DUMP_STATS_H
#define TOOLS_DUMP_STATS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The send time of a frame (Annex B with start codes, parameter sets possibly in front), or
// false when its first bytes hold no stamp.
bool ParseSendStamp(const uint8_t* data, size_t length, uint64_t& sendUs);

// CLOCK_REALTIME in microseconds.
uint64_t RealTimeUs();

// Latencies of one stream; Add runs on the worker thread, the rest after the streams stopped.
class CDumpLatency {
public:
    CDumpLatency() { samples.reserve(4096); }
    // Latencies of frames that arrive within this many microseconds of the first stamped frame
    // are not counted.
    void SetSettle(uint64_t us) { settleUs = us; }
    void Add(const uint8_t* data, size_t length);
    bool Empty() const { return samples.empty(); }
    // ",\"latency_ms_p50\":x,\"latency_ms_p99\":y", or "" without samples.
    std::string JsonKeys();

private:
    std::vector<int64_t> samples;  // microseconds
    uint64_t settleUs = 0;
    uint64_t firstUs = 0;  // arrival of the first stamped frame
};

#endif  // TOOLS_DUMP_STATS_H
