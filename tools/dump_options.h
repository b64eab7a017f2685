// Command line of zrrtsp-dump.
#ifndef TOOLS_DUMP_OPTIONS_H
#define TOOLS_DUMP_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

struct DumpOptions {
    std::string module;   // empty: libZrRtsp.so beside the executable
    double seconds = 0;   // 0: no time limit
    uint64_t frames = 0;  // 0: no frame limit (per stream)
    std::string outPrefix;  // "-": the frames of one medium to stdout
    std::string media;      // --media video|audio: the one medium --out writes; "" both
    std::string keyFrameFile;
    bool jsonl = false;
    bool stats = false;  // summaries only, with frame latencies (dump_stats.h)
    double settle = 0;   // --stats: seconds of each stream's first latencies left out
    bool probe = false;  // one JSON object per URL, then exit
    bool help = false;
    std::vector<std::string> urls;

    bool OutToStdout() const { return outPrefix == "-"; }
};

// --probe plays each URL this long at most unless --seconds says otherwise.
const double kDefaultProbeSeconds = 10;

// Fills options from argv. Returns "" on success, else the message for a usage error.
std::string ParseDumpOptions(int argc, char** argv, DumpOptions& options);
// The usage text (ends with a newline).
const char* DumpUsage();

#endif  // TOOLS_DUMP_OPTIONS_H
