// The host tool's output side: a bounded queue between the module's worker thread (where the
// observers run) and one writer thread that formats JSON lines, computes MD5 digests and writes
// the --out files, so that a slow disk or a slow reader of stdout never holds up the worker.
#ifndef TOOLS_DUMP_WRITER_H
#define TOOLS_DUMP_WRITER_H

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dump_options.h"

// One event as the observer copied it.
struct DumpEvent {
    enum Kind { kState, kBroken, kFrame };
    Kind kind = kState;
    int stream = 0;
    int32_t error = 0;
    // Frames only.
    bool audio = false;
    bool key = false;
    uint8_t type = 0;
    uint8_t codec = 0;
    uint32_t length = 0;
    uint16_t width = 0, height = 0, freq = 0;
    float fps = 0;
    char time[32] = {};  // "YYYY-MM-DDThh:mm:ss.mmm"
    std::vector<uint8_t> data;
};

// stderr, shared by the live status line (terminal only) and the tool's messages.
class CDumpConsole {
public:
    CDumpConsole();
    bool IsTerminal() const { return terminal; }
    // A message line; on a terminal the status line is cleared first and redrawn later.
    void Note(const std::string& line);
    // Replaces the status line (terminal only).
    void Status(const std::string& line);
    // Clears the status line for good.
    void EndStatus();

private:
    std::mutex lock;
    bool terminal = false;
    bool statusShown = false;
};

class CDumpWriter {
public:
    CDumpWriter(const DumpOptions& options, size_t streamCount, CDumpConsole& console);
    ~CDumpWriter();

    // Called on the writer thread, once, when stdout stops taking the stream of --out - (its
    // reader went away): the run is to end.
    void OnOutputClosed(std::function<void()> handler) { outputClosed = std::move(handler); }
    bool OutputClosed() const;

    void Start();
    // Worker thread. Frames beyond the queue's bound are dropped (and counted); state and
    // broken events always pass. Returns false for a dropped frame.
    bool Push(DumpEvent&& event);
    // Writes what is queued, stops the thread and closes the files.
    void Finish();
    // After Finish: one line on stdout, flushed.
    void PrintLine(const std::string& line);

    uint64_t Dropped(int stream) const;
    // Whether the frame bytes are needed at all (--jsonl digests them, --out writes them).
    bool WantsData() const { return options.jsonl || !options.outPrefix.empty(); }
    // File name for a stream's output with this extension: PREFIX[-index].ext.
    std::string OutName(int stream, const char* ext) const;

    static const char* ExtensionForCodec(uint8_t codec);

private:
    // Bounds of what may wait for the writer.
    static constexpr size_t kMaxQueuedBytes = 64u << 20;
    static constexpr size_t kMaxQueuedEvents = 8192;

    void Run();
    void Handle(DumpEvent& event);
    void WriteFrame(const DumpEvent& event);
    void WriteStream(const DumpEvent& event);
    void WriteStdout(const std::string& line);

    const DumpOptions& options;
    size_t streamCount;
    CDumpConsole& console;

    mutable std::mutex lock;
    std::condition_variable ready;
    std::deque<DumpEvent> queue;
    size_t queuedBytes = 0;
    bool stopping = false;
    std::vector<uint64_t> dropped;
    bool streamClosed = false;  // under lock: stdout refused the stream
    std::function<void()> outputClosed;
    std::thread thread;

    // Writer thread only.
    struct OutFile {
        FILE* file = nullptr;
        bool failed = false;
    };
    std::map<std::string, OutFile> files;  // by file name
    bool stdoutFailed = false;
};

#endif  // TOOLS_DUMP_WRITER_H
