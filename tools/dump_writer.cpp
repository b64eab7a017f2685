/*
 * Moves stream events from the threads that push them to one writer thread, which prints JSON
 * lines or notes and stores frames. Push queues an event under the lock, Run takes events out in
 * order, and Handle sends each to stdout, to the console or through WriteFrame to a file or the
 * pipe. Start launches the thread; Finish lets it empty the queue, joins it and closes the files.
 * CDumpConsole has a lock of its own, so that notes and the status line on stderr do not mix.
 */
#include "dump_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "support/zrmd5.h"

CDumpConsole::CDumpConsole() : terminal(isatty(STDERR_FILENO) == 1) {}

void CDumpConsole::Note(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    // Return to column 0 and erase to the end of the line, or the note would be printed over the
    // remains of a longer status.
    if (terminal && statusShown) std::fputs("\r\x1b[K", stderr);
    statusShown = false;
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void CDumpConsole::Status(const std::string& line) {
    if (!terminal) return;
    std::lock_guard<std::mutex> guard(lock);
    // No newline is written, so the next status or note can replace this one in place.
    std::fprintf(stderr, "\r\x1b[K%s", line.c_str());
    std::fflush(stderr);
    statusShown = true;
}

void CDumpConsole::EndStatus() {
    if (!terminal) return;
    std::lock_guard<std::mutex> guard(lock);
    if (statusShown) std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    statusShown = false;
}

// There is one drop counter per stream, so an event's stream number must be below n.
CDumpWriter::CDumpWriter(const DumpOptions& o, size_t n, CDumpConsole& c)
    : options(o), streamCount(n), console(c), dropped(n, 0) {}

// Destroying a thread that is still joinable would terminate the program. A second Finish is
// harmless, since the thread is then joined and the file pointers are null.
CDumpWriter::~CDumpWriter() {
    Finish();
}

void CDumpWriter::Start() {
    thread = std::thread([this] { Run(); });
}

const char* CDumpWriter::ExtensionForCodec(uint8_t codec) {
    switch (codec) {
        case 1:
            return "h264";
        case 2:
            return "h265";
        case 3:
            return "mjpeg";
        case 4:
            return "pcma";
        case 5:
            return "pcmu";
        case 8:
            return "aac";
        case 12:
            return "g726-40";
        case 13:
            return "g726-32";
        default:
            return nullptr;
    }
}

// With prefix "cam", a single stream writes cam.h264; with several, stream 1 writes cam-1.h264.
std::string CDumpWriter::OutName(int stream, const char* ext) const {
    std::string name = options.outPrefix;
    if (streamCount > 1) name += "-" + std::to_string(stream);
    return name + "." + ext;
}

bool CDumpWriter::Push(DumpEvent&& event) {
    {
        std::lock_guard<std::mutex> guard(lock);
        // After Finish has begun, events are refused without being counted as dropped.
        if (stopping) return false;
        // Only frames are subject to the limits. State and broken events are queued even when it
        // is full, so a slow disk does not hide them.
        if (event.kind == DumpEvent::kFrame && (queuedBytes + event.data.size() > kMaxQueuedBytes ||
                                                queue.size() >= kMaxQueuedEvents)) {
            ++dropped[size_t(event.stream)];
            return false;
        }
        // The size must be added before the move empties the event; Run subtracts the same amount.
        queuedBytes += event.data.size();
        queue.push_back(std::move(event));
    }
    ready.notify_one();
    return true;
}

uint64_t CDumpWriter::Dropped(int stream) const {
    std::lock_guard<std::mutex> guard(lock);
    return dropped[size_t(stream)];
}

void CDumpWriter::Run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        ready.wait(guard, [this] { return stopping || !queue.empty(); });
        if (queue.empty()) break;  // stopping, and everything is written
        DumpEvent event = std::move(queue.front());
        queue.pop_front();
        queuedBytes -= event.data.size();
        // Pushing threads need not wait for the disk. WriteStream also takes this lock itself, so
        // calling Handle with it held would deadlock.
        guard.unlock();
        Handle(event);
        guard.lock();
    }
}

void CDumpWriter::Finish() {
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the lock, so that Run cannot miss it between testing its condition and going
        // to sleep.
        stopping = true;
    }
    ready.notify_one();
    // The writer thread uses files without a lock, so they may be closed only after it has ended.
    if (thread.joinable()) thread.join();
    for (auto& entry : files) {
        if (entry.second.file == nullptr) continue;
        // Buffered data is written out here, so a full disk may show only now. A file that already
        // failed is not reported twice.
        if (std::fclose(entry.second.file) != 0 && !entry.second.failed)
            console.Note("zrrtsp-dump: writing " + entry.first + ": " + std::strerror(errno));
        entry.second.file = nullptr;
    }
}

void CDumpWriter::WriteStdout(const std::string& line) {
    if (stdoutFailed) return;
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
        std::fflush(stdout) != 0) {
        // A reader that went away (EPIPE) ends the JSON output, not the recording.
        stdoutFailed = true;
        console.Note(std::string("zrrtsp-dump: stdout: ") + std::strerror(errno));
    }
}

void CDumpWriter::PrintLine(const std::string& line) {
    WriteStdout(line + "\n");
}

void CDumpWriter::Handle(DumpEvent& e) {
    char head[96];
    std::snprintf(head, sizeof head, "{\"event\":\"%s\",\"stream\":%d",
                  e.kind == DumpEvent::kState    ? "state"
                  : e.kind == DumpEvent::kBroken ? "broken"
                                                 : "frame",
                  e.stream);
    if (e.kind != DumpEvent::kFrame) {
        if (options.jsonl) {
            WriteStdout(std::string(head) + ",\"error\":" + std::to_string(e.error) + "}\n");
        } else {
            std::string what = e.kind == DumpEvent::kBroken ? "connection broken, reconnecting"
                               : e.error == 0               ? "playing"
                                              : "state error " + std::to_string(e.error);
            console.Note("zrrtsp-dump: stream " + std::to_string(e.stream) + ": " + what);
        }
        return;
    }
    // Frames are stored whether or not JSON is wanted; the MD5 below is computed only for the JSON
    // line.
    if (!options.outPrefix.empty()) WriteFrame(e);
    if (!options.jsonl) return;
    float fps = std::isfinite(e.fps) ? e.fps : 0.0f;
    // 32 hexadecimal digits and the terminator.
    char md5[33];
    ZrMD5Data(e.data.data(), uint32_t(e.data.size()), md5);
    char body[320];
    std::snprintf(body, sizeof body,
                  ",\"media\":\"%s\",\"type\":%u,\"codec\":%u,\"length\":%u,\"width\":%u,"
                  "\"height\":%u,\"fps\":%g,\"freq\":%u,\"key\":%s,\"time\":\"%s\","
                  "\"md5\":\"%s\"}\n",
                  e.audio ? "audio" : "video", unsigned(e.type), unsigned(e.codec),
                  unsigned(e.length), unsigned(e.width), unsigned(e.height), double(fps),
                  unsigned(e.freq), e.key ? "true" : "false", e.time, md5);
    WriteStdout(std::string(head) + body);
}

bool CDumpWriter::OutputClosed() const {
    std::lock_guard<std::mutex> guard(lock);
    return streamClosed;
}

// --out -: the chosen medium's frames, each written whole and flushed, so that a player
// reading the pipe gets every frame as it comes.
void CDumpWriter::WriteStream(const DumpEvent& e) {
    if (stdoutFailed || e.data.empty()) return;
    if (std::fwrite(e.data.data(), 1, e.data.size(), stdout) == e.data.size() &&
        std::fflush(stdout) == 0)
        return;
    stdoutFailed = true;
    // Saved at once, because locking and printing may change errno.
    const int error = errno;
    {
        std::lock_guard<std::mutex> guard(lock);
        streamClosed = true;
    }
    // EPIPE only means that the reader has closed the pipe, so it ends the output without a
    // message.
    if (error != EPIPE) console.Note(std::string("zrrtsp-dump: stdout: ") + std::strerror(error));
    // Called on the writer thread with the lock released, so the callback may ask OutputClosed. It
    // must not call Finish, which would make the thread join itself.
    if (outputClosed) outputClosed();
}

void CDumpWriter::WriteFrame(const DumpEvent& e) {
    // With media "audio" the comparison is true, so video frames are skipped; with "video" it is
    // false and audio frames are.
    if (!options.media.empty() && (options.media == "audio") != e.audio) return;
    if (options.OutToStdout()) {
        WriteStream(e);
        return;
    }
    const char* ext = ExtensionForCodec(e.codec);
    if (ext == nullptr || e.data.empty()) return;
    std::string name = OutName(e.stream, ext);
    // Keyed by name, so a stream's video and audio, or a changed codec, get files of their own.
    // The entry stays after a failure, and its flag stops a new attempt and message with each
    // frame.
    OutFile& out = files[name];
    if (out.failed) return;
    if (out.file == nullptr) {
        out.file = std::fopen(name.c_str(), "wb");
        if (out.file == nullptr) {
            out.failed = true;
            console.Note("zrrtsp-dump: cannot create " + name + ": " + std::strerror(errno));
            return;
        }
        // The buffer has to be set before the first write to the file.
        std::setvbuf(out.file, nullptr, _IOFBF, 1 << 20);
    }
    if (std::fwrite(e.data.data(), 1, e.data.size(), out.file) != e.data.size()) {
        out.failed = true;
        console.Note("zrrtsp-dump: writing " + name + ": " + std::strerror(errno));
    }
}
