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
    std::string outPrefix;
    std::string keyFrameFile;
    bool jsonl = false;
    bool stats = false;  // summaries only, with frame latencies (dump_stats.h)
    bool help = false;
    std::vector<std::string> urls;
};

// Fills options from argv. Returns "" on success, else the message for a usage error.
std::string ParseDumpOptions(int argc, char** argv, DumpOptions& options);
// The usage text (ends with a newline).
const char* DumpUsage();

#endif  // TOOLS_DUMP_OPTIONS_H
