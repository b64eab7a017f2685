// cmake --install into a scratch prefix, then what a host developer does with it: the example
// host built out of tree with find_package and run against a local server, a host that links
// ZrRtsp::ZrRtsp, the installed tool finding its module from bin/, and the versions.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

#include "support/gst_server.h"
#include "support/scripted_server.h"
#include "support/tool_run.h"

namespace {

// A command's exit status; its output goes to log.
int Shell(const std::string& command, const std::string& log) {
    int status = std::system((command + " >'" + log + "' 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Version() {
    std::string cache = zrtest::ReadFile(std::string(ZR_BINARY_DIR) + "/CMakeCache.txt");
    const std::string key = "CMAKE_PROJECT_VERSION:STATIC=";
    size_t at = cache.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return cache.substr(at, cache.find('\n', at) - at);
}

const char kLinkedHost[] =
    "#include <ZrRtsp.h>\n"
    "#include <cstdio>\n"
    "int main() {\n"
    "    void* table[4] = {};\n"
    "    int r = ZRRTSPGetAPI(table);\n"
    "    std::printf(\"%d %d\\n\", r, table[3] != nullptr);\n"
    "    return 0;\n"
    "}\n";

const char kLinkedCMake[] =
    "cmake_minimum_required(VERSION 3.25)\n"
    "project(Linked LANGUAGES CXX)\n"
    "find_package(ZrRtsp 1.0 CONFIG REQUIRED)\n"
    "add_executable(linked main.cpp)\n"
    "target_link_libraries(linked PRIVATE ZrRtsp::ZrRtsp)\n"
    "file(WRITE ${CMAKE_BINARY_DIR}/found.txt \"${ZrRtsp_VERSION} ${ZrRtsp_MODULE}\")\n";

class Install : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // Hosts built out of tree carry no sanitizer runtime, which an instrumented module needs.
        GTEST_SKIP() << "the installed module is checked in the plain build";
#endif
        prefix = dir.File("prefix");
        ASSERT_EQ(Shell("cmake --install '" + std::string(ZR_BINARY_DIR) + "' --prefix '" +
                            prefix + "'",
                        dir.File("install.log")),
                  0)
            << zrtest::ReadFile(dir.File("install.log"));
    }
    // Configures and builds a project out of tree against the scratch prefix.
    void BuildAgainstPrefix(const std::string& source, const std::string& build) {
        const std::string log = build + ".log";
        ASSERT_EQ(Shell("cmake -S '" + source + "' -B '" + build + "' -DCMAKE_PREFIX_PATH='" +
                            prefix + "' && cmake --build '" + build + "'",
                        log),
                  0)
            << zrtest::ReadFile(log);
    }
    zrtest::TempDir dir;
    std::string prefix;
};

TEST_F(Install, PrefixHoldsModuleHeaderToolPackageAndVersions) {
    const std::string version = Version();
    ASSERT_FALSE(version.empty());
    for (const char* file : {"lib/libZrRtsp.so.1", "lib/libZrRtsp.so", "include/ZrRtsp.h",
                             "bin/zrrtsp-dump", "lib/pkgconfig/zrrtsp.pc",
                             "lib/cmake/ZrRtsp/ZrRtspConfig.cmake",
                             "lib/cmake/ZrRtsp/ZrRtspConfigVersion.cmake"})
        EXPECT_TRUE(zrtest::FileExists(prefix + "/" + file)) << file;
    const std::string pc = zrtest::ReadFile(prefix + "/lib/pkgconfig/zrrtsp.pc");
    EXPECT_NE(pc.find("Version: " + version + "\n"), std::string::npos) << pc;
    EXPECT_NE(pc.find("module=${libdir}/libZrRtsp.so.1"), std::string::npos) << pc;

    // A host that links the module: the target gives the library and the header.
    const std::string src = dir.File("linked");
    ASSERT_EQ(Shell("mkdir -p '" + src + "'", dir.File("mkdir.log")), 0);
    std::ofstream(src + "/main.cpp") << kLinkedHost;
    std::ofstream(src + "/CMakeLists.txt") << kLinkedCMake;
    ASSERT_NO_FATAL_FAILURE(BuildAgainstPrefix(src, dir.File("linked-build")));
    EXPECT_EQ(zrtest::ReadFile(dir.File("linked-build/found.txt")),
              version + " " + prefix + "/lib/libZrRtsp.so.1");
    ASSERT_EQ(Shell("'" + dir.File("linked-build/linked") + "'", dir.File("linked.out")), 0);
    EXPECT_EQ(zrtest::ReadFile(dir.File("linked.out")), "0 1\n");
}

TEST_F(Install, ExampleHostAndToolRunFromThePrefix) {
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
    zrtest::GstServer server;
    ASSERT_TRUE(server.Start());

    // The installed tool, with no module beside it, finds the one in lib/.
    zrtest::ToolResult probe;
    {
        const std::string out = dir.File("probe.out");
        int status = Shell("'" + prefix + "/bin/zrrtsp-dump' --probe " + server.Url("/h264") +
                               " 2>/dev/null",
                           out);
        EXPECT_EQ(status, 0) << zrtest::ReadFile(out);
        EXPECT_NE(zrtest::ReadFile(out).find("\"codec\":\"h264\""), std::string::npos)
            << zrtest::ReadFile(out);
    }

    // The example, built alone against the prefix, loads the installed module by the path the
    // package gave it, prints frames and stops on SIGINT.
    const std::string build = dir.File("host");
    ASSERT_NO_FATAL_FAILURE(BuildAgainstPrefix(std::string(ZR_SOURCE_DIR) + "/examples", build));
    const std::string out = dir.File("host.out");
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    pid_t pid = zrtest::SpawnProcess({build + "/zrrtsp-host", server.Url("/h264aac")}, fd, -1);
    ::close(fd);
    ASSERT_GT(pid, 0);
    bool framesSeen = zrtest::WaitUntil(
        [&] {
            std::string text = zrtest::ReadFile(out);
            return text.find("video h264 640x480 key") != std::string::npos &&
                   text.find("audio aac 48000 Hz") != std::string::npos;
        },
        20000);
    kill(pid, SIGINT);
    int status = zrtest::WaitProcess(pid, 10000);
    if (status == -1) status = zrtest::StopProcess(pid, 100);
    const std::string text = zrtest::ReadFile(out);
    EXPECT_TRUE(framesSeen) << text;
    EXPECT_NE(text.find("playing over tcp (server: GStreamer RTSP server)"), std::string::npos)
        << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(text.substr(text.size() >= 8 ? text.size() - 8 : 0), "stopped\n");
}

}  // namespace
