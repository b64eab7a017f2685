/*
 * Runs the command-line tool as a child process whose stdout and stderr go to two temporary files,
 * so a test can read the output while the tool still runs and the tool cannot stall on a full
 * pipe. Start creates the files and spawns the child, WaitForStdout and Signal act on it while it
 * lives, and Wait collects the exit status and parses stdout line by line as JSON. The files
 * outlive Wait; End removes them, and both Start and the destructor call it.
 */
#include "support/tool_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/gst_server.h"

#ifndef ZR_BINARY_DIR
#define ZR_BINARY_DIR "."
#endif

namespace zrtest {

std::vector<Json> ToolResult::Events(const std::string& event) const {
    std::vector<Json> found;
    for (const Json& j : lines)
        if (j.Str("event") == event) found.push_back(j);
    return found;
}

std::string ToolPath() {
    return std::string(ZR_BINARY_DIR) + "/zrrtsp-dump";
}
std::string ModulePath() {
    return std::string(ZR_BINARY_DIR) + "/libZrRtsp.so";
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array. On failure
    // path stays empty and the destructor does nothing.
    char name[] = "/tmp/zrtool-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
}

TempDir::~TempDir() {
    if (path.empty()) return;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The directory must hold plain files only: unlink does not remove a subdirectory, and
            // the rmdir below fails on a directory that is not empty.
            if (n != "." && n != "..") unlink((path + "/" + n).c_str());
        }
        closedir(d);
    }
    rmdir(path.c_str());
}

ToolProcess::~ToolProcess() {
    End();
}

void ToolProcess::End() {
    // After Wait the pid is already -1, so only the files are left to remove.
    if (pid > 0) StopProcess(pid, 2000);
    pid = -1;
    if (!outPath.empty()) unlink(outPath.c_str());
    if (!errPath.empty()) unlink(errPath.c_str());
    outPath.clear();
    errPath.clear();
}

bool ToolProcess::Start(const std::vector<std::string>& args) {
    End();
    char outName[] = "/tmp/zrtool-out-XXXXXX";
    char errName[] = "/tmp/zrtool-err-XXXXXX";
    int outFd = mkstemp(outName);
    int errFd = mkstemp(errName);
    if (outFd >= 0) outPath = outName;
    if (errFd >= 0) errPath = errName;
    // The names were stored above, before this check, so when just one file could be created the
    // next End still unlinks it.
    if (outFd < 0 || errFd < 0) {
        if (outFd >= 0) close(outFd);
        if (errFd >= 0) close(errFd);
        return false;
    }
    std::vector<std::string> argv = {ToolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = SpawnProcess(argv, outFd, errFd);
    // The parent needs no descriptor of its own, since every later read opens the files by path.
    close(outFd);
    close(errFd);
    return pid > 0;
}

std::string ToolProcess::StdoutSoFar() const {
    return ReadFile(outPath);
}

bool ToolProcess::WaitForStdout(const std::string& text, int timeoutMs) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (StdoutSoFar().find(text) != std::string::npos) return true;
        // Peek without reaping, so that Wait still collects the exit status.
        siginfo_t info{};
        // With WNOHANG si_pid stays 0 while the tool runs, hence the comparison. The file is
        // searched once more because the text may have been written between the search above and
        // the exit.
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return StdoutSoFar().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void ToolProcess::Signal(int sig) const {
    // The guard matters because kill with pid -1 would signal every process the user may signal.
    if (pid > 0) kill(pid, sig);
}

ToolResult ToolProcess::Wait(int timeoutMs) {
    ToolResult r;
    if (pid <= 0) return r;
    int status = WaitProcess(pid, timeoutMs);
    if (status == -1) {
        r.timedOut = true;
        status = StopProcess(pid, 2000);
    }
    // The child has been dealt with, so a second Wait returns a default result and End does not
    // signal a pid that may since belong to another process.
    pid = -1;
    if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
    r.out = ReadFile(outPath);
    r.err = ReadFile(errPath);
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        Json j;
        if (Json::Parse(line, j)) {
            r.lines.push_back(std::move(j));
        } else {
            r.allLinesParse = false;
            r.badLines.push_back(line);
        }
    }
    return r;
}

ToolResult RunTool(const std::vector<std::string>& args, int timeoutMs) {
    ToolProcess p;
    if (!p.Start(args)) return ToolResult();
    return p.Wait(timeoutMs);
}

}  // namespace zrtest
