#include "support/ffprobe.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/gst_server.h"

namespace zrtest {

namespace {

std::string FfprobePath() {
    if (access("/usr/bin/ffprobe", X_OK) == 0) return "/usr/bin/ffprobe";
    if (access("/usr/local/bin/ffprobe", X_OK) == 0) return "/usr/local/bin/ffprobe";
    return "";
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int ToInt(const std::string& v) {
    return std::atoi(v.c_str());
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

bool FfprobeAvailable() {
    return !FfprobePath().empty();
}

std::vector<std::string> FfprobeInputArgsFor(const std::string& path) {
    if (EndsWith(path, ".pcma")) return {"-f", "alaw", "-ar", "8000", "-ac", "1"};
    if (EndsWith(path, ".pcmu")) return {"-f", "mulaw", "-ar", "8000", "-ac", "1"};
    // RTP carries G.726 with the RFC 3551 bit order, which FFmpeg calls g726le.
    if (EndsWith(path, ".g726-32")) return {"-f", "g726le", "-ar", "8000", "-code_size", "4"};
    if (EndsWith(path, ".g726-40")) return {"-f", "g726le", "-ar", "8000", "-code_size", "5"};
    if (EndsWith(path, ".h264")) return {"-f", "h264"};
    if (EndsWith(path, ".h265")) return {"-f", "hevc"};
    if (EndsWith(path, ".mjpeg")) return {"-f", "mjpeg"};
    if (EndsWith(path, ".aac")) return {"-f", "aac"};
    return {};
}

ProbeResult Ffprobe(const std::string& path, const std::vector<std::string>& inputArgs,
                    int timeoutMs) {
    ProbeResult result;
    std::string exe = FfprobePath();
    if (exe.empty()) return result;

    char outName[] = "/tmp/zrprobe-out-XXXXXX";
    char errName[] = "/tmp/zrprobe-err-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    if (outFd < 0 || errFd < 0) {
        for (auto [fd, name] : {std::pair<int, char*>{outFd, outName}, {errFd, errName}}) {
            if (fd < 0) continue;
            close(fd);
            unlink(name);
        }
        return result;
    }
    std::vector<std::string> argv = {exe, "-v", "error", "-hide_banner"};
    argv.insert(argv.end(), inputArgs.begin(), inputArgs.end());
    // A file is decoded whole to count its frames; a live URL would never end.
    if (path.find("://") == std::string::npos) argv.push_back("-count_frames");
    argv.insert(argv.end(), {"-show_entries",
                             "stream=codec_type,codec_name,width,height,nb_read_frames,"
                             "sample_rate,channels",
                             "-of", "compact=p=0", "-i", path});
    pid_t child = SpawnProcess(argv, outFd, errFd);
    close(outFd);
    close(errFd);
    int status = child > 0 ? WaitProcess(child, timeoutMs) : -1;
    if (child > 0 && status == -1) StopProcess(child, 1000);

    std::string out = ReadAll(outName);
    result.stderrText = ReadAll(errName);
    unlink(outName);
    unlink(errName);
    result.ran = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    result.errors = !result.stderrText.empty();

    // One line per stream: "codec_name=h264|codec_type=video|width=640|...".
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("codec_type=") == std::string::npos) continue;
        ProbeStream s;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '|')) {
            size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "codec_type")
                s.codecType = value;
            else if (key == "codec_name")
                s.codecName = value;
            else if (key == "width")
                s.width = ToInt(value);
            else if (key == "height")
                s.height = ToInt(value);
            else if (key == "nb_read_frames")
                s.frames = ToInt(value);
            else if (key == "sample_rate")
                s.sampleRate = ToInt(value);
            else if (key == "channels")
                s.channels = ToInt(value);
        }
        result.streams.push_back(s);
    }
    return result;
}

ProbeResult FfprobeBytes(const void* data, size_t n, const std::string& extension) {
    static int counter = 0;
    const std::string path = "/tmp/zrrtsp_probe_" + std::to_string(getpid()) + "_" +
                             std::to_string(++counter) + extension;
    {
        std::ofstream out(path, std::ios::binary);
        out.write(static_cast<const char*>(data), std::streamsize(n));
    }
    ProbeResult r = Ffprobe(path);
    unlink(path.c_str());
    return r;
}

}  // namespace zrtest
