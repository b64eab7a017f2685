// Runs the built host tool (build/zrrtsp-dump) as a child process and collects what it wrote.
//
//     zrtest::ToolResult r = zrtest::RunTool({"--seconds", "1", "--jsonl", url});
//     EXPECT_EQ(r.exitCode, 3);
//     for (const zrtest::Json& line : r.lines) ...
//
//     zrtest::ToolProcess tool;                     // for a run that the test stops
//     ASSERT_TRUE(tool.Start({"--jsonl", url}));
//     ASSERT_TRUE(tool.WaitForStdout("\"event\":\"frame\"", 20000));
//     tool.Signal(SIGINT);
//     zrtest::ToolResult r = tool.Wait(20000);
#ifndef TESTS_SUPPORT_TOOL_RUN_H
#define TESTS_SUPPORT_TOOL_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/json_lite.h"

namespace zrtest {

struct ToolResult {
    int exitCode = -1;      // exit status, or -1 when it did not exit by itself
    int termSignal = 0;     // the signal that ended it, if one did
    bool timedOut = false;  // it had to be killed
    std::string out, err;
    std::vector<Json> lines;  // stdout, one parsed JSON value per line
    bool allLinesParse = true;
    std::vector<std::string> badLines;

    // Parsed lines whose "event" is the given one.
    std::vector<Json> Events(const std::string& event) const;
};

// The tool and module beside it in the build directory.
std::string ToolPath();
std::string ModulePath();

class ToolProcess {
public:
    ToolProcess() = default;
    ~ToolProcess();  // kills a tool still running
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    // Starts a run; a run before it on the same object is stopped and its output removed.
    bool Start(const std::vector<std::string>& args);
    // Polls the tool's stdout until it contains text (or the tool exited, or time ran out).
    bool WaitForStdout(const std::string& text, int timeoutMs) const;
    void Signal(int sig) const;
    // Waits for it to exit (killing it after timeoutMs) and returns what it wrote.
    ToolResult Wait(int timeoutMs);
    std::string StdoutSoFar() const;
    pid_t Pid() const { return pid; }

private:
    void End();  // stops the run and removes its output files

    pid_t pid = -1;
    std::string outPath, errPath;
};

ToolResult RunTool(const std::vector<std::string>& args, int timeoutMs = 60000);

// A fresh directory under /tmp, removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& Path() const { return path; }
    std::string File(const std::string& name) const { return path + "/" + name; }

private:
    std::string path;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);

}  // namespace zrtest

#endif  // TESTS_SUPPORT_TOOL_RUN_H
