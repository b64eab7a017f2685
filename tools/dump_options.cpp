/*
 * Turns the command line of zrrtsp-dump into a DumpOptions and holds its usage text.
 * ParseDumpOptions walks the arguments once, checking each value by itself with the small parsers,
 * and only then checks which options go together, so their order on the command line does not
 * matter. Its result is an empty string on success and otherwise a message for the user. Defaults
 * that depend on other options are filled in last. Nothing is opened or created here; the file
 * system is only asked whether output directories exist.
 */
#include "dump_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

// The text is kept by hand beside the parser, so an option added or changed in ParseDumpOptions
// has to be changed here as well.
const char* DumpUsage() {
    return "usage: zrrtsp-dump [options] URL [URL ...]\n"
           "  --module PATH     module to load (default: libZrRtsp.so beside the executable,\n"
           "                    else libZrRtsp.so.1 in the install's lib/)\n"
           "  --seconds N       stop after N seconds of wall-clock time (decimals allowed)\n"
           "  --frames N        stop after N delivered frames (video and audio together)\n"
           "  --out PREFIX      write the video frames, one after another, to PREFIX.h264 |\n"
           "                    PREFIX.h265 | PREFIX.mjpeg and the audio frames to PREFIX.aac |\n"
           "                    PREFIX.pcma | PREFIX.pcmu | PREFIX.g726-32 | PREFIX.g726-40\n"
           "                    (chosen by the frame's codec number)\n"
           "  --out -           write the video frames to stdout as the raw elementary stream\n"
           "                    (one URL; not with --jsonl); messages stay on stderr\n"
           "  --media M         video or audio: the one medium --out writes (with --out -,\n"
           "                    video unless audio is asked for)\n"
           "  --probe           play each URL until its first key frame and its first audio\n"
           "                    frame (at most --seconds, 10 by default), then print one JSON\n"
           "                    object per URL: server, transport, auth, codecs, SDP, error\n"
           "  --keyframe FILE   at the end, write the packet that GetKeyFrame returns to FILE\n"
           "  --jsonl           print every event as one JSON object per line on stdout\n"
           "  --stats           for benchmarks: no digests, no files, no per-event lines; at the\n"
           "                    end one JSON summary line per stream, with latency_ms_p50 and\n"
           "                    latency_ms_p99 when the frames carry a load server's send stamp\n"
           "  --settle N        with --stats: latencies from N seconds after a stream's first\n"
           "                    stamped frame on (the start-up of many streams left out)\n"
           "  -h, --help\n"
           "Each URL is one stream of the same module instance; with several URLs --out writes\n"
           "PREFIX-<index>.<ext>, --keyframe FILE-<index> and --frames counts per stream.\n"
           "Without --seconds or --frames it runs until SIGINT or SIGTERM.\n"
           "URL: rtsp:// (TCP), rtspu:// (UDP), rtspm:// (multicast), rtsph:// (HTTP tunnel),\n"
           "     [user[:password]@]host[:port]/path\n"
           "Exit status: 0 every stream delivered a frame (--probe: every URL played), 3 one did\n"
           "not, 2 usage or load error.\n";
}

namespace {

// Accepts a decimal number above 0 and up to 1e9, with nothing after it: "2.5" passes, "2.5s" and
// "inf" do not. On failure out keeps its old value.
bool ParseSeconds(const std::string& text, double& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno only on an error, so a value left over from an earlier call would look
    // like one.
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 1e9) return false;
    out = v;
    return true;
}

bool ParseCount(const std::string& text, uint64_t& out) {
    // strtoull would accept a sign and turn "-1" into a huge count, so the text has to start with
    // a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // Zero is refused because a count of 0 in the options stands for "not given".
    if (errno != 0 || *end != '\0' || v == 0) return false;
    out = v;
    return true;
}

// The directory part of a path prefix exists (files are created in it later).
bool DirectoryExists(const std::string& prefix) {
    // "clips/cam" asks for "clips", while "cam" has no slash and means the current directory,
    // which needs no check.
    size_t slash = prefix.rfind('/');
    if (slash == std::string::npos) return true;
    // For "/cam" the part before the slash is empty, so the root is named explicitly.
    std::string dir = slash == 0 ? "/" : prefix.substr(0, slash);
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// o is filled as the arguments are read, so after an error it may be half set and should not be
// used. A repeated option overwrites the earlier value, while URLs add up.
std::string ParseDumpOptions(int argc, char** argv, DumpOptions& o) {
    bool endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A lone "-" and an empty argument count as URLs here; the empty one is refused after the
        // loop.
        if (endOfOptions || arg.empty() || arg[0] != '-' || arg == "-") {
            o.urls.push_back(arg);
            continue;
        }
        if (arg == "--") {
            // From here on arguments that start with a dash are taken as URLs too.
            endOfOptions = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            o.help = true;
            // Returns before the checks below, so --help works without a URL. An error in an
            // earlier argument still comes first.
            return "";
        }
        if (arg == "--jsonl") {
            o.jsonl = true;
            continue;
        }
        if (arg == "--stats") {
            o.stats = true;
            continue;
        }
        if (arg == "--probe") {
            o.probe = true;
            continue;
        }
        // The options with a value: "--name value" or "--name=value".
        std::string name = arg, value;
        bool inlineValue = false;
        size_t eq = arg.find('=');
        // Splits at the first equals sign, so a value may contain more of them: "--out=a=b" gives
        // "a=b".
        if (arg.compare(0, 2, "--") == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            inlineValue = true;
        }
        // Each name here needs its branch in the chain below; one without a branch would be
        // accepted and its value dropped without a word.
        static const char* const kWithValue[] = {"--module", "--seconds", "--frames", "--out",
                                                 "--keyframe", "--media", "--settle"};
        bool known = false;
        for (const char* k : kWithValue)
            known = known || name == k;
        // Flags are compared as whole arguments above, so "--jsonl=1" ends up here as unknown
        // option --jsonl.
        if (!known) return "unknown option " + name;
        if (!inlineValue) {
            if (i + 1 >= argc) return name + " needs a value";
            // The next argument is taken whatever it looks like. That is what lets "--out -" work,
            // and it makes "--seconds --jsonl" fail as a bad number.
            value = argv[++i];
        }
        if (name == "--module") {
            if (value.empty()) return "--module needs a path";
            o.module = value;
        } else if (name == "--seconds") {
            if (!ParseSeconds(value, o.seconds)) return "--seconds needs a positive number";
        } else if (name == "--settle") {
            if (!ParseSeconds(value, o.settle)) return "--settle needs a positive number";
        } else if (name == "--frames") {
            if (!ParseCount(value, o.frames)) return "--frames needs a positive integer";
        } else if (name == "--out") {
            if (value.empty()) return "--out needs a prefix";
            // Checked while parsing, so a mistyped path is reported at once and not after a stream
            // has played. "-" has no slash and passes.
            if (!DirectoryExists(value))
                return "--out: the directory of " + value + " does not exist";
            o.outPrefix = value;
        } else if (name == "--media") {
            if (value != "video" && value != "audio") return "--media takes video or audio";
            o.media = value;
        } else if (name == "--keyframe") {
            if (value.empty()) return "--keyframe needs a file name";
            if (!DirectoryExists(value))
                return "--keyframe: the directory of " + value + " does not exist";
            o.keyFrameFile = value;
        }
    }
    // ParseSeconds never yields 0, so a value above 0 means the option was given.
    if (o.settle > 0 && !o.stats) return "--settle goes with --stats";
    if (o.stats && (!o.outPrefix.empty() || !o.keyFrameFile.empty()))
        return "--stats writes no files (leave out --out and --keyframe)";
    if (o.urls.empty()) return "no URL given";
    for (const std::string& url : o.urls)
        if (url.empty()) return "empty URL";
    if (o.probe && (!o.outPrefix.empty() || !o.keyFrameFile.empty() || o.jsonl || o.stats ||
                    o.frames != 0))
        return "--probe prints only its JSON objects (leave out --out, --keyframe, --jsonl, "
               "--stats and --frames)";
    // Has to look at media before the default below is filled in, while it still shows only what
    // the user asked for.
    if (!o.media.empty() && o.outPrefix.empty()) return "--media chooses what --out writes";
    if (o.OutToStdout()) {
        if (o.jsonl) return "--out - writes the stream to stdout, where --jsonl would write too";
        if (o.urls.size() > 1) return "--out - takes one URL: stdout carries one stream";
        // Stdout can carry just one medium, so one is chosen here. With a file prefix media stays
        // empty.
        if (o.media.empty()) o.media = "video";
    }
    // Zero can only mean that --seconds was left out, since the parser refuses it as a value.
    if (o.probe && o.seconds == 0) o.seconds = kDefaultProbeSeconds;
    return "";
}
