/*
 * Runs a server script as a child process and learns its port from the first line it prints. Start
 * opens a pipe, spawns the script with the write end as its stdout and blocks until the port
 * arrives or time runs out; Url then builds addresses from that port. Stop and the destructor end
 * the child and reset the state, so one object can be started again. The free functions below do
 * the process work and keep no state of their own.
 */
#include "support/gst_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifndef ZR_SOURCE_DIR
// Without a definition from the build, the script path is relative to the working directory.
#define ZR_SOURCE_DIR "."
#endif

namespace zrtest {

namespace {

const char kPython[] = "/usr/bin/python3";

// The steady clock keeps the deadlines below unaffected by changes to the system time.
int64_t NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

pid_t SpawnProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd) {
    // Everything the child needs is built before fork: between fork and exec a multithreaded
    // parent's child may only make async-signal-safe calls.
    std::vector<char*> cargv;
    // The pointers borrow the strings of argv, which outlive the exec in the child.
    for (const std::string& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull < 0) return -1;
    pid_t parent = getpid();
    pid_t child = fork();
    if (child < 0) {
        close(devNull);
        return -1;
    }
    if (child == 0) {
        // A test that dies must not leave its server behind.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died between fork and prctl, no death signal would ever come; the changed
        // parent PID reveals that case.
        if (getppid() != parent) _exit(127);
        dup2(devNull, 0);
        dup2(stdoutFd >= 0 ? stdoutFd : devNull, 1);
        dup2(stderrFd >= 0 ? stderrFd : devNull, 2);
#ifdef SYS_close_range
        // When the system call is absent or fails, the loop closes descriptors 3 to 4095 instead.
        if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
            for (int fd = 3; fd < 4096; ++fd)
                close(fd);
        // An ignored signal stays ignored across exec, so a parent that ignores SIGPIPE would pass
        // that on.
        signal(SIGPIPE, SIG_DFL);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    close(devNull);
    return child;
}

int WaitProcess(pid_t child, int timeoutMs) {
    int64_t end = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) return status;
        if (r < 0 && errno != EINTR) return -1;
        // Checked after waitpid, so a timeout of 0 still looks once at the child.
        if (NowMs() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

uint16_t ReadReadyPort(int fd, int timeoutMs, std::string& line) {
    const int64_t end = NowMs() + timeoutMs;
    // The line may arrive in pieces; each round polls only for the time left until the deadline.
    while (line.find('\n') == std::string::npos) {
        const int64_t left = end - NowMs();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;  // the child exited before it was ready
        line.append(buf, size_t(n));
    }
    unsigned value = 0;
    // "READY port=8554" gives 8554, while 65536 would not fit the return type and gives 0.
    if (std::sscanf(line.c_str(), "READY port=%u", &value) != 1 || value > 65535) return 0;
    return uint16_t(value);
}

int StopProcess(pid_t child, int graceMs) {
    // kill treats 0 and negative PIDs as process groups or every process, so they must not reach
    // it.
    if (child <= 0) return -1;
    kill(child, SIGTERM);
    int status = WaitProcess(child, graceMs);
    // The child is already reaped here, and its PID may be reused, so no further signal may
    // follow.
    if (status != -1) return status;
    kill(child, SIGKILL);
    status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

GstServer::GstServer(std::vector<std::string> a) : args(std::move(a)) {}

GstServer::~GstServer() {
    Stop();
}

std::string GstServer::ScriptPath() {
    return std::string(ZR_SOURCE_DIR) + "/tests/gst/rtsp_server.py";
}

bool GstServer::Available() {
    static const bool available = [] {
        if (access(kPython, X_OK) != 0) return false;
        pid_t child = SpawnProcess({kPython, "-c",
                                    "import gi; gi.require_version('GstRtspServer', '1.0'); "
                                    "from gi.repository import GstRtspServer"},
                                   -1, -1);
        if (child < 0) return false;
        int status = WaitProcess(child, 20000);
        if (status == -1) {
            StopProcess(child, 0);
            return false;
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return available;
}

bool GstServer::Start(int timeoutMs) {
    Stop();
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> argv = {kPython, ScriptPath(), "--port",
                                     "0",     "--address",  "127.0.0.1"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The server's log goes to the test's stderr, where a failing test shows it.
    pid = SpawnProcess(argv, fds[1], 2);
    // With the parent's copy closed, a child that exits early ends the read at once instead of
    // using up the timeout.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return false;
    }
    stdoutFd = fds[0];

    std::string line;
    listenPort = ReadReadyPort(stdoutFd, timeoutMs, line);
    if (listenPort == 0) {
        std::fprintf(stderr, "GstServer: no READY line (got \"%s\")\n", line.c_str());
        Stop();
        return false;
    }
    return true;
}

void GstServer::Stop() {
    if (pid > 0) StopProcess(pid);
    pid = -1;
    if (stdoutFd >= 0) close(stdoutFd);
    stdoutFd = -1;
    listenPort = 0;
}

std::string GstServer::Url(const std::string& path, const std::string& scheme,
                           const std::string& userinfo) const {
    // An --address among the arguments overrides the default one (the script takes the last).
    std::string host = "127.0.0.1";
    // No break, so the last --address wins; a trailing one without a value is ignored.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--address") host = args[i + 1];
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return scheme + "://" + (userinfo.empty() ? "" : userinfo + "@") + host + ":" +
           std::to_string(listenPort) + path;
}

}  // namespace zrtest
