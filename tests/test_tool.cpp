// The host tool without a media server: its command line, its exit codes for a module or
// factory that fails, and a camera that refuses the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_port.h"
#include "support/tool_run.h"

namespace {

using zrtest::Json;
using zrtest::RunTool;
using zrtest::ToolResult;

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath()))
            << zrtest::ToolPath() << " is not built (target zrrtsp-dump)";
    }
};

TEST_F(ToolTest, UsageErrorsExitWithTwo) {
    zrtest::TempDir dir;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says = "";  // a part of the reason it gives
    } cases[] = {
        {"no URL", {}},
        {"only options", {"--jsonl", "--seconds", "1"}},
        {"unknown option", {"--bogus", "rtsp://127.0.0.1/x"}},
        {"missing value", {"rtsp://127.0.0.1/x", "--seconds"}},
        {"zero frames", {"--frames", "0", "rtsp://127.0.0.1/x"}},
        {"fractional frames", {"--frames", "1.5", "rtsp://127.0.0.1/x"}},
        {"negative seconds", {"--seconds", "-1", "rtsp://127.0.0.1/x"}},
        {"seconds not a number", {"--seconds=ten", "rtsp://127.0.0.1/x"}},
        {"out into a missing directory", {"--out", dir.File("none/p"), "rtsp://127.0.0.1/x"}},
        {"keyframe into a missing directory",
         {"--keyframe", dir.File("none/k.h264"), "rtsp://127.0.0.1/x"}},
        {"empty URL", {""}},
        {"stdout with JSON lines", {"--out", "-", "--jsonl", "rtsp://127.0.0.1/x"}, "--jsonl"},
        {"stdout with two URLs",
         {"--out", "-", "rtsp://127.0.0.1/x", "rtsp://127.0.0.1/y"}, "one URL"},
        {"media without out", {"--media", "audio", "rtsp://127.0.0.1/x"}, "--out"},
        {"media neither video nor audio", {"--out", "-", "--media", "both", "rtsp://127.0.0.1/x"},
         "video or audio"},
        {"probe with files", {"--probe", "--out", dir.File("p"), "rtsp://127.0.0.1/x"}, "--probe"},
        {"probe with frame lines", {"--probe", "--jsonl", "rtsp://127.0.0.1/x"}, "--probe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = RunTool(c.args, 20000);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("zrrtsp-dump: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ToolTest, HelpPrintsUsageAndSucceeds) {
    for (const char* flag : {"-h", "--help"}) {
        ToolResult r = RunTool({flag}, 20000);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out.rfind("usage: zrrtsp-dump [options] URL [URL ...]\n", 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--keyframe FILE"), std::string::npos);
    }
}

TEST_F(ToolTest, ModuleThatCannotBeUsedExitsWithTwo) {
    zrtest::TempDir dir;
    std::string notElf = dir.File("libNotAModule.so");
    FILE* f = std::fopen(notElf.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a shared object\n", f);
    std::fclose(f);
    std::vector<std::string> modules = {dir.File("missing.so"), notElf};
    // A real shared object without ZRRTSPGetAPI.
    for (const char* lib :
         {"/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/x86_64-linux-gnu/libm.so.6"})
        if (zrtest::FileExists(lib)) {
            modules.push_back(lib);
            break;
        }
    for (const std::string& m : modules) {
        SCOPED_TRACE(m);
        ToolResult r = RunTool({"--module", m, "--seconds", "1", "rtsp://127.0.0.1/x"}, 20000);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find(m), std::string::npos) << r.err;
    }
}

TEST_F(ToolTest, FactoryOrOpenRefusalExitsWithTwo) {
    // The factory refuses an unknown scheme; it accepts RTSPH in capitals but Start compares
    // the scheme with case and fails with -10, which Open returns.
    ToolResult refused = RunTool({"--seconds", "1", "rtmp://127.0.0.1/live"}, 20000);
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("no stream for rtmp://127.0.0.1/live"), std::string::npos)
        << refused.err;

    ToolResult open = RunTool({"--seconds", "1", "RTSPH://u:secret@127.0.0.1/live"}, 20000);
    EXPECT_EQ(open.exitCode, 2);
    EXPECT_NE(open.err.find("returned -10"), std::string::npos) << open.err;
    EXPECT_EQ(open.err.find("secret"), std::string::npos) << "password shown: " << open.err;
}

TEST_F(ToolTest, RefusedConnectionGivesStateEventsAndExitThree) {
    zrtest::LoopbackPort refused(false);
    std::string url = refused.Url("rtsp");
    ToolResult r = RunTool({"--seconds", "1", "--jsonl", url}, 30000);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    ASSERT_TRUE(r.allLinesParse) << r.badLines[0];
    std::vector<Json> states = r.Events("state");
    ASSERT_GE(states.size(), 1u) << r.out;
    for (const Json& s : states) {
        EXPECT_EQ(s.Num("stream"), 0);
        EXPECT_EQ(s.Num("error"), -28);
    }
    ASSERT_FALSE(r.lines.empty());
    const Json& summary = r.lines.back();
    EXPECT_EQ(summary.Str("event"), "summary");
    EXPECT_EQ(summary.Num("frames"), 0);
    EXPECT_EQ(summary.Num("bytes"), 0);
    const Json* media = summary.Get("media");
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->Get("video")->type, Json::kNull);
    EXPECT_EQ(media->Get("audio")->type, Json::kNull);
    EXPECT_TRUE(r.Events("frame").empty());
}

TEST_F(ToolTest, EveryStreamGetsItsOwnSummary) {
    // Two dead cameras: one summary each, in order, after everything else.
    zrtest::LoopbackPort refused(false);
    std::string a = refused.Url("rtsp", "/a");
    std::string b = refused.Url("rtspu", "/b");
    ToolResult r = RunTool({"--seconds", "0.5", "--jsonl", a, b}, 30000);
    EXPECT_EQ(r.exitCode, 3);
    ASSERT_GE(r.lines.size(), 2u) << r.out;
    const Json& s0 = r.lines[r.lines.size() - 2];
    const Json& s1 = r.lines.back();
    EXPECT_EQ(s0.Str("event"), "summary");
    EXPECT_EQ(s0.Num("stream"), 0);
    EXPECT_EQ(s1.Str("event"), "summary");
    EXPECT_EQ(s1.Num("stream"), 1);
    for (const Json& s : r.Events("state"))
        EXPECT_TRUE(s.Num("stream") == 0 || s.Num("stream") == 1);
}

}  // namespace
