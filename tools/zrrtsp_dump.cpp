// zrrtsp-dump: records RTSP streams through the ZrRtsp module, as a video application would.
//
// It is a host like any other: it sees the module only through ZrRtsp.h, loads it with dlopen,
// takes ZRRTSPGetInterface from the function table that ZRRTSPGetAPI fills, and drives each
// stream through its table of virtual operations. All streams are objects of the one loaded
// module, so one worker thread serves them all. The observers run on that worker; they copy
// what the tool keeps and hand it to the writer thread (dump_writer.h).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZrRtsp.h"
#include "dump_options.h"
#include "dump_probe.h"
#include "dump_stats.h"
#include "dump_writer.h"

namespace {

// Self-pipe: the signal handler and the observers wake the main thread through it.
int wakePipe[2] = {-1, -1};
// Set before the wake byte is written, so a main loop roused by the pipe finds it non-zero. A
// signal landing between the loop's test and its poll still leaves a byte behind, and poll then
// returns at once instead of sleeping through the request.
volatile sig_atomic_t stopSignal = 0;

// Called from the signal handler, the module's worker and the writer thread, so it sticks to a
// single write on a non-blocking pipe. The byte carries no meaning; the woken loop looks at the
// shared flags and counters to learn what happened.
void Wake() {
    char c = 1;
    ssize_t r = write(wakePipe[1], &c, 1);  // a full pipe is already awake
    (void)r;
}

// The write in Wake may change errno, and the handler can interrupt code that is about to read it,
// so the old value is put back.
void OnSignal(int sig) {
    int saved = errno;
    stopSignal = sig;
    Wake();
    errno = saved;
}

#ifndef ZR_MODULE_RELATIVE_DIR
// Taken relative to the executable's directory, not to the current one. A build that installs its
// libraries elsewhere defines this macro itself.
#define ZR_MODULE_RELATIVE_DIR "../lib"
#endif
#ifndef ZR_MODULE_FILE
#define ZR_MODULE_FILE "libZrRtsp.so.1"
#endif

// Example: an executable at /opt/zr/bin/zrrtsp-dump gives /opt/zr/bin. If the link cannot be read
// the result is ".", so the search falls back to the current directory.
std::string ExecutableDir() {
    char path[PATH_MAX];
    // One byte is held back because readlink does not terminate what it writes; the terminator is
    // added at index n.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string dir(path);
    size_t slash = dir.rfind('/');
    return slash == std::string::npos ? "." : dir.substr(0, slash);
}

// Where the module is looked for without --module: beside the executable (the build tree),
// in the install's library directory as seen from the installed bin/ (the build writes that
// relative path in), then wherever the loader's own search finds it.
std::vector<std::string> ModuleCandidates() {
    const std::string dir = ExecutableDir();
    // The order is the search order, and main stops at the first candidate that loads. The last
    // one has no slash, which is what makes dlopen use the loader's search path instead of opening
    // a given file.
    return {dir + "/libZrRtsp.so", dir + "/" ZR_MODULE_RELATIVE_DIR "/" ZR_MODULE_FILE,
            ZR_MODULE_FILE};
}

// Many cameras means many sockets: take the whole descriptor allowance.
void RaiseFileLimit() {
    // Raises the soft limit to the hard one, which needs no privilege. A failure is ignored and
    // leaves the old limit in force.
    rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The URL for messages: never its user name or password.
std::string SafeUrl(const std::string& url) {
    return CZrUrl(url.c_str()).GetRequestUrl();
}

// Keeps the files of several streams apart by putting the stream index before the extension:
// "key.jpg" for stream 1 of 3 becomes "key-1.jpg". With a single stream the name stays as the user
// gave it.
std::string PerStreamName(const std::string& file, size_t stream, size_t count) {
    if (count <= 1) return file;
    size_t slash = file.rfind('/');
    size_t dot = file.rfind('.');
    std::string tag = "-" + std::to_string(stream);
    // A dot counts as an extension only inside the last path component and not as its first
    // character. So "out.d/key" becomes "out.d/key-1" and "out/.key" becomes "out/.key-1", rather
    // than a tag landing in the directory name or before the leading dot.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot == 0 ||
        dot == slash + 1)
        return file + tag;
    return file.substr(0, dot) + tag + file.substr(dot);
}

class CDumpStream;

// What the observers of a run share with the main thread. The counters are atomic because the
// worker raises them while main polls them; main ends the run when streamsDone plus streamsRefused
// reaches the number of streams.
struct DumpShared {
    const DumpOptions* options = nullptr;
    CDumpWriter* writer = nullptr;
    std::atomic<uint64_t> totalFrames{0};
    std::atomic<size_t> streamsDone{0};
    // Streams whose server certificate was refused: they end the run as if done (the module's
    // diagnostic line on stderr names the certificate's fingerprint).
    std::atomic<size_t> streamsRefused{0};
    // Guards lastEvent, a string that the worker replaces while main copies it for the status
    // line.
    std::mutex lastLock;
    std::string lastEvent = "-";
};

// One stream and its observer. OnEvent runs on the module's worker thread.
class CDumpStream : public CZrObject {
public:
    CDumpStream(int i, DumpShared& s) : index(i), shared(s) {}

    int32_t OnEvent(CZrObject* sender, uint32_t code, void* data, void* extra) {
        switch (code) {
            case STREAM_EVENT_STATE:
            case STREAM_EVENT_BROKEN: {
                // A refusal counts once per stream, through the exchange, and only before the
                // first frame. A stream that reached its frame limit has frames, so it cannot be
                // counted here after it was counted in streamsDone.
                if (code == STREAM_EVENT_STATE && data != nullptr &&
                    static_cast<CZrMsg*>(data)->GetError() == ZR_STATE_CERTIFICATE &&
                    frames.load() == 0 && !refused.exchange(true)) {
                    shared.streamsRefused.fetch_add(1);
                    Wake();
                }
                // With --stats no state events are queued, but the refusal check above has already
                // run, so a refused certificate still ends such a run.
                if (shared.options->stats) break;
                DumpEvent e;
                e.kind = code == STREAM_EVENT_STATE ? DumpEvent::kState : DumpEvent::kBroken;
                e.stream = index;
                e.error = data ? static_cast<CZrMsg*>(data)->GetError() : 0;
                {
                    std::lock_guard<std::mutex> guard(shared.lastLock);
                    shared.lastEvent =
                        "stream " + std::to_string(index) +
                        (code == STREAM_EVENT_STATE ? " state " + std::to_string(e.error)
                                                    : std::string(" broken"));
                }
                // The lock on lastEvent is already released here, so a status line being drawn
                // does not wait for the writer's queue.
                shared.writer->Push(std::move(e));
                break;
            }
            case STREAM_EVENT_FRAME:
                if (data) OnFrame(static_cast<CPacket*>(data));
                break;
            default:
                break;
        }
        return 0;
    }

    IZrStream* stream = nullptr;
    const int index;
    // Raised on the worker and read by main, during the run and again for the summary. They stay
    // valid after the module's stream is released, because this observer outlives it.
    std::atomic<uint64_t> frames{0}, videoFrames{0}, audioFrames{0}, bytes{0};
    std::atomic<bool> refused{false};
    CDumpLatency latency;  // --stats; the worker adds, main reads after Release

private:
    void OnFrame(const CPacket* p) {
        uint64_t limit = shared.options->frames;
        // Frames that arrive between the limit and the release of the stream are ignored, so with
        // a limit of 100 the count stays at exactly 100 and no frame 101 reaches the output.
        if (limit != 0 && frames.load() >= limit) return;  // this stream is done
        // With --stats nothing is copied or queued: a frame is counted, and a video frame's bytes
        // are handed to the latency measurement directly on the worker.
        if (shared.options->stats) {
            CountFrame(p->FrameIsAudio(), p->FrameGetLength(), limit);
            if (!p->FrameIsAudio()) latency.Add(p->FrameGetData(), p->FrameGetLength());
            return;
        }
        DumpEvent e;
        e.kind = DumpEvent::kFrame;
        e.stream = index;
        e.audio = p->FrameIsAudio();
        e.key = p->FrameIsKey();
        e.type = p->FrameGetType();
        e.codec = p->FrameGetCodec();
        e.length = p->FrameGetLength();
        e.width = p->FrameGetWidth();
        e.height = p->FrameGetHeight();
        e.freq = p->FrameGetFreq();
        e.fps = p->FrameGetFPS();
        const ZrTimeRecord& t = p->FrameGetTime();
        // The text takes 23 characters for a four-digit year, for example
        // "2024-05-01T12:30:00.250". The modulo keeps the millisecond field to three digits.
        std::snprintf(e.time, sizeof e.time, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", unsigned(t.year),
                      unsigned(t.month), unsigned(t.day), unsigned(t.hour), unsigned(t.minute),
                      unsigned(t.second), unsigned(p->FrameGetMillisecond() % 1000));
        // Copying the bytes is the costly part, so it is skipped when neither a digest nor an
        // output file needs them. The event's length is still the frame's real length while data
        // is then empty.
        if (shared.writer->WantsData() && p->FrameGetData() != nullptr)
            e.data.assign(p->FrameGetData(), p->FrameGetData() + e.length);
        // Saved first because the event is moved into the queue and must not be relied on
        // afterwards.
        bool audio = e.audio;
        uint32_t length = e.length;
        // Queued before it is counted: when the count reaches the limit and wakes main, the last
        // frame is already with the writer, whose Finish then writes it. A frame the queue drops
        // is still counted here and appears separately as dropped in the summary.
        shared.writer->Push(std::move(e));
        CountFrame(audio, length, limit);
    }

    void CountFrame(bool audio, uint32_t length, uint64_t limit) {
        // fetch_add returns the previous value, so n is this frame's number starting at 1. With a
        // limit of 50, only the fiftieth frame has n equal to 50, so the stream is reported done a
        // single time.
        uint64_t n = frames.fetch_add(1) + 1;
        (audio ? audioFrames : videoFrames).fetch_add(1);
        bytes.fetch_add(length);
        shared.totalFrames.fetch_add(1);
        if (limit != 0 && n == limit) {
            shared.streamsDone.fetch_add(1);
            Wake();
        }
    }

    DumpShared& shared;
};

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds one JSON object from the observer's counters and the stream's description. A null desc,
// or one lacking a head, gives null for that medium, so both keys are present in the output either
// way.
std::string SummaryJson(const CDumpStream& s, uint32_t kbps, CZrMediaDesc* desc, uint64_t dropped) {
    char text[512];
    // Leaves two objects open, the summary and its "media". The audio branch below closes both, so
    // its text must end with those two braces whether or not there is audio.
    std::snprintf(text, sizeof text,
                  "{\"event\":\"summary\",\"stream\":%d,\"frames\":%llu,\"video_frames\":%llu,"
                  "\"audio_frames\":%llu,\"bytes\":%llu,\"bitrate_kbps\":%u,\"dropped\":%llu,"
                  "\"media\":{",
                  s.index, (unsigned long long)s.frames.load(),
                  (unsigned long long)s.videoFrames.load(),
                  (unsigned long long)s.audioFrames.load(), (unsigned long long)s.bytes.load(),
                  kbps, (unsigned long long)dropped);
    std::string out = text;
    const CZrVideoHead* v = desc ? desc->GetVideoHead() : nullptr;
    const CZrAudioHead* a = desc ? desc->GetAudioHead() : nullptr;
    if (v) {
        std::snprintf(text, sizeof text, "\"video\":{\"codec\":%u,\"width\":%u,\"height\":%u}",
                      unsigned(v->GetCodec()), unsigned(v->GetWidth()), unsigned(v->GetHeight()));
        out += text;
    } else {
        out += "\"video\":null";
    }
    if (a) {
        // Three closing braces: the first ends the audio object, the other two end "media" and the
        // summary.
        std::snprintf(text, sizeof text, ",\"audio\":{\"codec\":%u,\"channels\":%u,\"freq\":%u}}}",
                      unsigned(a->GetCodec()), unsigned(a->GetChannels()),
                      unsigned(a->GetFrequency()));
        out += text;
    } else {
        out += ",\"audio\":null}}";
    }
    return out;
}

// The readable counterpart of SummaryJson, without a trailing newline. Media that the description
// does not offer are left out, and drops are mentioned only when there were some.
std::string SummaryText(const CDumpStream& s, uint32_t kbps, CZrMediaDesc* desc, uint64_t dropped) {
    char text[512];
    std::snprintf(
        text, sizeof text, "stream %d: %llu frames (%llu video, %llu audio), %llu bytes, %u kbit/s",
        s.index, (unsigned long long)s.frames.load(), (unsigned long long)s.videoFrames.load(),
        (unsigned long long)s.audioFrames.load(), (unsigned long long)s.bytes.load(), kbps);
    std::string out = text;
    const CZrVideoHead* v = desc ? desc->GetVideoHead() : nullptr;
    const CZrAudioHead* a = desc ? desc->GetAudioHead() : nullptr;
    if (v) {
        std::snprintf(text, sizeof text, ", video codec %u %ux%u", unsigned(v->GetCodec()),
                      unsigned(v->GetWidth()), unsigned(v->GetHeight()));
        out += text;
    }
    if (a) {
        std::snprintf(text, sizeof text, ", audio codec %u %u Hz %u ch", unsigned(a->GetCodec()),
                      unsigned(a->GetFrequency()), unsigned(a->GetChannels()));
        out += text;
    }
    if (dropped) out += ", " + std::to_string(dropped) + " frames dropped (writer behind)";
    return out;
}

double MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// --probe: one URL's observer. It keeps what the state events' facts and the first frames
// tell and says when it has seen enough (OnEvent runs on the module's worker thread).
class CProbeStream : public CZrObject {
public:
    static constexpr size_t kKeyHeadBytes = 4096;  // parameter sets and SEI come first

    // Everything is decided under the lock, because main may call Finish at the same moment. Once
    // done is set, later events return at once and the result stays as it was.
    int32_t OnEvent(CZrObject*, uint32_t code, void* data, void* extra) {
        bool finished;
        {
            std::lock_guard<std::mutex> guard(lock);
            if (done) return 0;
            if (code == STREAM_EVENT_STATE || code == STREAM_EVENT_BROKEN) {
                // Facts are copied before the state is judged, since the SDP tests below read
                // result.sdp and need the text that came with this event.
                CopyFacts(static_cast<const ZrStreamFacts*>(extra));
                int32_t error = data ? static_cast<CZrMsg*>(data)->GetError() : 0;
                if (code == STREAM_EVENT_BROKEN) {
                    result.broken = true;
                    done = true;
                } else if (error == 0) {
                    // A state event with error 0 means the stream plays. The SDP then says which
                    // media to wait for, so a camera without audio does not hold the probe until
                    // the time limit.
                    result.playing = true;
                    wantVideo = SdpOffers(result.sdp, "video");
                    wantAudio = SdpOffers(result.sdp, "audio");
                } else {
                    result.stateError = error;
                    done = true;
                }
            } else if (code == STREAM_EVENT_FRAME && data != nullptr) {
                OnFrame(static_cast<const CPacket*>(data));
            }
            // Needs a playing stream, at least one medium seen and each offered medium seen. With
            // video and audio offered, a key frame alone is not enough; with video only, it is. If
            // the SDP names neither, the first medium to arrive settles it.
            if (!done && result.playing && (result.hasVideo || result.hasAudio))
                done = (!wantVideo || result.hasVideo) && (!wantAudio || result.hasAudio);
            finished = done;
        }
        // Woken after the lock is released, so main does not run into it when it calls Done.
        if (finished) Wake();
        return 0;
    }

    bool Done() {
        std::lock_guard<std::mutex> guard(lock);
        return done;
    }
    // From here on the observer leaves the result alone, even while the stream still runs.
    void Finish() {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    // Before Open, or after Finish.
    ProbeResult& Result() { return result; }

    IZrStream* stream = nullptr;
    std::chrono::steady_clock::time_point opened;

private:
    void CopyFacts(const ZrStreamFacts* f) {
        // The module says how much of the structure it filled; a shorter one is of no use.
        if (f == nullptr || f->size < sizeof(ZrStreamFacts)) return;
        // The fields may be null, and building a std::string from a null pointer is undefined, so
        // null becomes an empty string.
        auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
        result.hasFacts = true;
        result.status = f->status;
        result.transport = text(f->transport);
        result.auth = text(f->auth);
        result.server = text(f->server);
        result.publicMethods = text(f->publicMethods);
        result.sdp = text(f->sdp);
    }

    void OnFrame(const CPacket* p) {
        // Measured from just before Open, so it includes connecting and the session's set-up. A
        // negative value marks that no frame has come yet; either medium may provide the first.
        if (result.firstFrameMs < 0) result.firstFrameMs = MsSince(opened);
        if (p->FrameIsAudio()) {
            if (result.hasAudio) return;
            result.hasAudio = true;
            result.audioCodec = p->FrameGetCodec();
            result.freq = p->FrameGetFreq();
            return;
        }
        // Taken from each video frame until the probe is done, so the latest rate is kept, even
        // from frames that are not key frames.
        result.fps = p->FrameGetFPS();
        // Only a picture that decodes on its own counts as video seen: a key frame, or a JPEG
        // frame, where each one is complete. The codec, size and head bytes come from the first
        // such frame.
        const bool whole = p->FrameIsKey() || p->FrameGetType() == FRAME_TYPE_JPEG;
        if (result.hasVideo || !whole) return;
        result.hasVideo = true;
        result.videoCodec = p->FrameGetCodec();
        result.width = p->FrameGetWidth();
        result.height = p->FrameGetHeight();
        const uint8_t* bytes = p->FrameGetData();
        if (bytes != nullptr)
            result.keyHead.assign(bytes, bytes + std::min<size_t>(p->FrameGetLength(),
                                                                  kKeyHeadBytes));
    }

    std::mutex lock;
    bool done = false;
    bool wantVideo = false, wantAudio = false;
    ProbeResult result;
};

// What the description adds once the probe of a stream is over: the picture size when no
// key frame gave it, the audio channels (frames do not carry them) and its rate.
void AddDescription(ProbeResult& r, IZrStream* stream) {
    CZrMediaDesc* desc = nullptr;
    // A stream without a description leaves the result as the frames made it.
    if (stream->GetMediaDesc(&desc) != 0 || desc == nullptr) return;
    const CZrVideoHead* v = desc->GetVideoHead();
    if (v != nullptr && r.hasVideo && r.width == 0 && r.height == 0) {
        r.width = v->GetWidth();
        r.height = v->GetHeight();
    }
    const CZrAudioHead* a = desc->GetAudioHead();
    if (a != nullptr && r.hasAudio) {
        r.channels = a->GetChannels();
        // The description's rate replaces the one from the frames, but a zero there does not wipe
        // out a known rate.
        if (a->GetFrequency() != 0) r.freq = a->GetFrequency();
    }
    desc->Release();
}

// Opens all URLs first and then waits on them together, so the time limit covers the whole probe
// and not each URL in turn. A URL that fails to open keeps its entry, with openError set, and
// still gets its line of output.
int RunProbe(const DumpOptions& options, ZRRTSPGetInterfaceFunc getInterface) {
    std::vector<std::unique_ptr<CProbeStream>> probes;
    for (const std::string& url : options.urls) {
        auto p = std::make_unique<CProbeStream>();
        p->Result().url = SafeUrl(url);
        p->Result().seconds = options.seconds;
        p->stream = getInterface("IZrStream", url.c_str());
        if (p->stream == nullptr) {
            p->Result().openError = -4;
        } else {
            // Attached before Open so that no early event is missed. The start time is likewise
            // set before Open, because the worker reads it when the first frame arrives.
            p->stream->Attach(p.get(), static_cast<ZrSignalHandler>(&CProbeStream::OnEvent));
            p->opened = std::chrono::steady_clock::now();
            int32_t r = p->stream->Open(CZrUrl(url.c_str()));
            if (r != 0) {
                p->Result().openError = r;
                // A null stream pointer marks a probe that is over; the loop and the release step
                // below both skip it.
                p->stream->Release();
                p->stream = nullptr;
            }
        }
        probes.push_back(std::move(p));
    }
    // Each stream is let go (TEARDOWN) as soon as it has told enough; the rest at the limit.
    auto release = [](CProbeStream& p) {
        // Called again for each probe at the end, so one that was let go earlier has to return
        // here.
        if (p.stream == nullptr) return;
        // Finish comes first: it stops the worker from changing the result, which AddDescription
        // and ProbeJson then use without the lock. The description must be fetched while the
        // stream still exists.
        p.Finish();
        AddDescription(p.Result(), p.stream);
        p.stream->Release();
        p.stream = nullptr;
    };
    auto start = std::chrono::steady_clock::now();
    for (;;) {
        bool open = false;
        for (auto& p : probes) {
            if (p->stream != nullptr && p->Done()) release(*p);
            open = open || p->stream != nullptr;
        }
        double elapsed = SecondsSince(start);
        if (!open || stopSignal || elapsed >= options.seconds) break;
        pollfd pfd{wakePipe[0], POLLIN, 0};
        // Adding 1 rounds the wait up, so poll does not return a fraction of a millisecond early
        // and loop again for nothing. With 10 seconds allowed and 2.5 gone the wait is 7501 ms.
        if (poll(&pfd, 1, std::max(1, int((options.seconds - elapsed) * 1000) + 1)) > 0) {
            char drain[64];
            // Empties the pipe so that many wake-ups cost one pass; the read end is non-blocking,
            // so an empty pipe ends the loop instead of hanging it.
            while (read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
    }
    int status = 0;
    // Results come out in the order of the URLs, not in the order the streams finished. One URL
    // that did not play is enough for exit status 3.
    for (auto& p : probes) {
        release(*p);
        const std::string line = ProbeJson(p->Result()) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        if (!p->Result().Played()) status = 3;
    }
    std::fflush(stdout);
    return status;
}

bool WriteFile(const std::string& name, const uint8_t* data, size_t n) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = std::fwrite(data, 1, n, f) == n;
    // fclose stands first so that the file is closed even after a short write. Its result matters
    // too, as buffered bytes may reach the disk only then.
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    DumpOptions options;
    std::string error = ParseDumpOptions(argc, argv, options);
    // Help is tested before the error, so asking for it works even when the rest of the command
    // line is wrong.
    if (options.help) {
        std::fputs(DumpUsage(), stdout);
        return 0;
    }
    if (!error.empty()) {
        std::fprintf(stderr, "zrrtsp-dump: %s (see zrrtsp-dump --help)\n", error.c_str());
        return 2;
    }
    RaiseFileLimit();

    std::vector<std::string> candidates =
        options.module.empty() ? ModuleCandidates() : std::vector<std::string>{options.module};
    void* module = nullptr;
    std::string modulePath, tried;
    for (const std::string& candidate : candidates) {
        modulePath = candidate;
        // RTLD_NOW resolves the module's functions at load, so a missing one shows up here and not
        // in the middle of a recording.
        module = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) break;
        // dlerror describes the most recent failure, so it is read before the next attempt. The
        // collected reasons are printed only if no candidate loads.
        tried += "\n  " + candidate + ": " + dlerror();
    }
    if (module == nullptr) {
        std::fprintf(stderr, "zrrtsp-dump: cannot load the module:%s\n", tried.c_str());
        return 2;
    }
    auto getApi = reinterpret_cast<ZRRTSPGetAPIFunc>(dlsym(module, "ZRRTSPGetAPI"));
    // Zeroed so that a slot the module does not fill stays null and the check below catches it.
    void* api[8] = {};
    if (getApi == nullptr || getApi(api) != 0 || api[3] == nullptr) {
        std::fprintf(stderr, "zrrtsp-dump: %s has no usable ZRRTSPGetAPI\n", modulePath.c_str());
        return 2;
    }
    auto getInterface = reinterpret_cast<ZRRTSPGetInterfaceFunc>(api[3]);

    // Created before the handlers are installed, since they write to it. Non-blocking matters at
    // both ends: a full pipe must not stall a signal handler or the worker, and draining must stop
    // when the pipe is empty.
    if (pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("zrrtsp-dump: pipe");
        return 2;
    }
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a stdout whose reader has gone then fails with an error, which the writer can
    // report, instead of killing the process before the streams are shut down.
    signal(SIGPIPE, SIG_IGN);

    if (options.probe) return RunProbe(options, getInterface);

    CDumpConsole console;
    // The writer keeps references to the options and the console, so both are declared before it
    // and are destroyed after it.
    CDumpWriter writer(options, options.urls.size(), console);
    DumpShared shared;
    shared.options = &options;
    shared.writer = &writer;
    // Set before Start, so that the writer thread does not run while the handler is being
    // assigned.
    writer.OnOutputClosed(Wake);
    writer.Start();

    std::vector<std::unique_ptr<CDumpStream>> streams;
    // The observers themselves stay in the vector; their counters are still needed for the
    // summaries after the module's streams are gone.
    auto releaseAll = [&streams] {
        for (auto& s : streams)
            if (s->stream) {
                s->stream->Release();  // stops the session (TEARDOWN) and frees the object
                s->stream = nullptr;
            }
    };

    int status = 0;
    for (size_t i = 0; i < options.urls.size() && status == 0; ++i) {
        const std::string& url = options.urls[i];
        auto s = std::make_unique<CDumpStream>(int(i), shared);
        s->latency.SetSettle(uint64_t(options.settle * 1e6));
        s->stream = getInterface("IZrStream", url.c_str());
        if (s->stream == nullptr) {
            std::fprintf(stderr, "zrrtsp-dump: the module gives no stream for %s\n",
                         SafeUrl(url).c_str());
            status = 2;
            break;
        }
        s->stream->Attach(s.get(), static_cast<ZrSignalHandler>(&CDumpStream::OnEvent));
        CDumpStream* raw = s.get();
        // Stored before Open, so that releaseAll also covers a stream whose Open fails. The
        // unique_ptr is empty after the move, hence the raw pointer.
        streams.push_back(std::move(s));
        int32_t r = raw->stream->Open(CZrUrl(url.c_str()));
        if (r != 0) {
            std::fprintf(stderr, "zrrtsp-dump: Open(%s) returned %d\n", SafeUrl(url).c_str(),
                         int(r));
            status = 2;
        }
    }
    if (status != 0) {
        // One stream that cannot be opened ends the whole run. The streams go first, so the writer
        // is not finished while the worker still pushes events.
        releaseAll();
        writer.Finish();
        return status;
    }

    // Run until a signal, the time limit or every stream's frame limit.
    auto start = std::chrono::steady_clock::now();
    double lastStatus = 0;  // the first status line after half a second
    for (;;) {
        if (stopSignal) break;
        if (writer.OutputClosed()) {
            console.Note("zrrtsp-dump: the reader of stdout went away; stopping");
            break;
        }
        double elapsed = SecondsSince(start);
        if (options.seconds > 0 && elapsed >= options.seconds) break;
        const size_t done = options.frames > 0 ? shared.streamsDone.load() : 0;
        // Example: of 3 streams, 2 reached their frame limit and 1 was refused, so 2 + 1 >= 3 ends
        // the run. Without a frame limit only refusals count, and the run ends this way when all
        // streams were refused.
        if (done + shared.streamsRefused.load() >= streams.size()) break;
        if (console.IsTerminal() && elapsed - lastStatus >= 0.5) {
            lastStatus = elapsed;
            uint64_t kbps = 0;
            for (auto& s : streams)
                kbps += s->stream->GetBitRate();
            std::string last;
            {
                std::lock_guard<std::mutex> guard(shared.lastLock);
                last = shared.lastEvent;
            }
            char line[256];
            std::snprintf(line, sizeof line, "%7.1f s  %llu frames  %llu kbit/s  last: %s", elapsed,
                          (unsigned long long)shared.totalFrames.load(), (unsigned long long)kbps,
                          last.c_str());
            console.Status(line);
        }
        // Only the status line and the time limit need a clock; a signal and the last stream's
        // frame limit come through the pipe, so otherwise the thread sleeps until then.
        int waitMs = console.IsTerminal() ? 250 : -1;
        if (options.seconds > 0) {
            // With 10 seconds allowed and 9.875 gone, left is 126 ms, which is less than 250 and
            // so becomes the wait.
            int left = std::max(1, int((options.seconds - elapsed) * 1000) + 1);
            waitMs = waitMs < 0 ? left : std::min(waitMs, left);
        }
        pollfd p{wakePipe[0], POLLIN, 0};
        if (poll(&p, 1, waitMs) > 0) {
            char drain[64];
            while (read(wakePipe[0], drain, sizeof drain) > 0) {
            }
        }
    }
    console.EndStatus();

    // What the host asks a stream before it lets it go.
    struct Final {
        uint32_t kbps = 0;
        CZrMediaDesc* desc = nullptr;
        CPacket* key = nullptr;
    };
    std::vector<Final> finals(streams.size());
    // All of this must be asked before releaseAll, which clears the stream pointers. The
    // description and the key frame are held until their summary is written and then released one
    // by one.
    for (size_t i = 0; i < streams.size(); ++i) {
        IZrStream* s = streams[i]->stream;
        finals[i].kbps = s->GetBitRate();
        if (s->GetMediaDesc(&finals[i].desc) != 0) finals[i].desc = nullptr;
        if (!options.keyFrameFile.empty() && s->GetKeyFrame(&finals[i].key) != 0)
            finals[i].key = nullptr;
    }
    // The order matters: releasing the streams ends the flow of events, Finish then writes what is
    // queued, and after that main may print lines of its own and read the final drop counts.
    releaseAll();
    writer.Finish();

    for (size_t i = 0; i < streams.size(); ++i) {
        Final& f = finals[i];
        if (!options.keyFrameFile.empty()) {
            std::string name = PerStreamName(options.keyFrameFile, i, streams.size());
            if (f.key == nullptr) {
                console.Note("zrrtsp-dump: stream " + std::to_string(i) +
                             ": no key frame to write to " + name);
            } else if (!WriteFile(name, f.key->FrameGetData(), f.key->FrameGetLength())) {
                console.Note("zrrtsp-dump: cannot write " + name + ": " + std::strerror(errno));
            }
        }
        uint64_t dropped = writer.Dropped(int(i));
        if (options.stats) {
            std::string line = SummaryJson(*streams[i], f.kbps, f.desc, dropped);
            // The summary ends in two braces, and inserting before the last one puts the latency
            // keys in the outer object, after "media". The inserted text therefore has to bring
            // its own leading comma.
            line.insert(line.size() - 1, streams[i]->latency.JsonKeys());
            writer.PrintLine(line);
        } else if (options.jsonl) {
            writer.PrintLine(SummaryJson(*streams[i], f.kbps, f.desc, dropped));
        } else if (options.OutToStdout()) {
            // stdout carries the stream alone.
            console.Note(SummaryText(*streams[i], f.kbps, f.desc, dropped));
        } else {
            writer.PrintLine(SummaryText(*streams[i], f.kbps, f.desc, dropped));
        }
        if (f.key) f.key->Release();
        if (f.desc) f.desc->Release();
        // One stream without a single frame makes the exit status 3, even if the others recorded
        // well.
        if (streams[i]->frames.load() == 0) status = 3;
    }
    return status;
}
