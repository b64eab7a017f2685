// GstServer: runs tests/gst/rtsp_server.py (GStreamer's RTSP server with live test mounts) as a
// child process on a free loopback port, for tests that talk to a real server.
//
//     if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
//     zrtest::GstServer server({"--auth", "digest", "--user", "u", "--password", "p"});
//     ASSERT_TRUE(server.Start()) << "server did not report READY";
//     std::string url = server.Url("/h264aac");          // rtsp://127.0.0.1:<port>/h264aac
//
// Mounts: /h264 /h264aac /h265 /jpeg /pcma /pcmu /g726 (pt 104) /g726-40 (pt 105) /aac (see
// the script). The child is
// stopped (SIGTERM, then SIGKILL) by Stop or the destructor; only its own PID is signalled.
#ifndef TESTS_SUPPORT_GST_SERVER_H
#define TESTS_SUPPORT_GST_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zrtest {

class GstServer {
public:
    // Extra command-line arguments for the script (--auth, --multicast, --mount...).
    explicit GstServer(std::vector<std::string> args = {});
    ~GstServer();
    GstServer(const GstServer&) = delete;
    GstServer& operator=(const GstServer&) = delete;

    // True when /usr/bin/python3 can load the GstRtspServer typelib (checked once).
    static bool Available();
    // Path of the server script in the source tree.
    static std::string ScriptPath();

    // Spawns the script and waits up to timeoutMs for its "READY port=<n>" line.
    bool Start(int timeoutMs = 20000);
    // SIGTERM, up to 3 s for it to exit, then SIGKILL. Safe to call twice.
    void Stop();

    bool Running() const { return pid > 0; }
    pid_t Pid() const { return pid; }
    uint16_t port() const { return listenPort; }
    // "<scheme>://[<userinfo>@]127.0.0.1:<port><path>", or the host of an "--address" argument
    // ("::1" as "[::1]").
    std::string Url(const std::string& path, const std::string& scheme = "rtsp",
                    const std::string& userinfo = "") const;

private:
    std::vector<std::string> args;
    pid_t pid = -1;
    int stdoutFd = -1;  // kept open so the child never writes into a closed pipe
    uint16_t listenPort = 0;
};

// Spawns argv (argv[0] a path) with stdin from /dev/null, stdout and stderr to the given fds
// (-1: /dev/null), every other descriptor closed. Returns the child's PID or -1.
pid_t SpawnProcess(const std::vector<std::string>& argv, int stdoutFd, int stderrFd);
// Waits up to timeoutMs for the child to exit; its exit status as waitpid gives it, or -1
// when it is still running (then it is left running).
int WaitProcess(pid_t child, int timeoutMs);
// SIGTERM, then after graceMs SIGKILL; reaps the child. Returns its waitpid status.
int StopProcess(pid_t child, int graceMs = 3000);
// Reads the first line a server writes on fd within timeoutMs, which must be "READY port=<n>".
// The port, or 0 (then `line` holds what came, for the diagnostic).
uint16_t ReadReadyPort(int fd, int timeoutMs, std::string& line);

}  // namespace zrtest

#endif  // TESTS_SUPPORT_GST_SERVER_H
