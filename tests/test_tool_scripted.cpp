// The host tool against the scripted server: the exact bytes of frames in the JSON lines,
// TEARDOWN when a signal stops it, and a broken event when the server closes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "support/scripted_server.h"
#include "support/tool_run.h"
#include "support/zrmd5.h"

namespace {

using zrtest::Json;
using zrtest::ToolResult;

// A single A-law track at 8000 Hz, so 160 bytes are 20 ms and the timestamp grows by 160 per
// packet. The tests that count frames rely on there being no video.
const char kPcmaSdp[] =
    "v=0\r\n"
    "o=- 1 1 IN IP4 127.0.0.1\r\n"
    "s=Scripted\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=control:trackID=1\r\n";

// The RTP channel of the SETUP's "interleaved=a-b", or -1.
int InterleavedChannel(const zrtest::ScriptedServer& server) {
    std::vector<zrtest::Request> setups = server.RequestsOf("SETUP");
    if (setups.empty()) return -1;
    std::string t = setups[0].Header("Transport");
    size_t at = t.find("interleaved=");
    // Skips the twelve characters of "interleaved=" and reads up to the dash, so "interleaved=2-3"
    // gives 2.
    return at == std::string::npos ? -1 : std::atoi(t.c_str() + at + 12);
}

// The length is passed along with the data, so zero bytes inside a payload are hashed like any
// others.
std::string Md5(const std::string& bytes) {
    char out[40];
    ZrMD5Data(bytes.data(), uint32_t(bytes.size()), out);
    return out;
}

// Each test gets its own server and tool, since gtest builds a new fixture object per test.
// StartPlaying takes them to a running stream; its assertions leave only the helper, so callers
// wrap it in ASSERT_NO_FATAL_FAILURE.
class ToolScripted : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath())) << zrtest::ToolPath() << " not built";
        server.OnRequest(zrtest::StandardScript(kPcmaSdp));
        ASSERT_EQ(server.Start(), 0);
    }
    // Starts the tool on the server's stream and waits for its PLAY.
    void StartPlaying(const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--jsonl"};
        args.insert(args.end(), extra.begin(), extra.end());
        // The URL goes last, behind the extra options, so that an option's value cannot be
        // mistaken for it.
        args.push_back(server.Url("/live"));
        ASSERT_TRUE(tool.Start(args));
        ASSERT_TRUE(server.WaitForMethod("PLAY", 1, 15000)) << tool.StdoutSoFar();
        ASSERT_TRUE(tool.WaitForStdout("\"event\":\"state\"", 10000));
    }
    zrtest::ScriptedServer server;
    // Declared after the server and so destroyed before it: the tool is gone before its server
    // goes away.
    zrtest::ToolProcess tool;
};

TEST_F(ToolScripted, FrameLinesCarryTheDigestOfTheExactBytes) {
    zrtest::TempDir dir;
    std::string prefix = dir.File("a");
    ASSERT_NO_FATAL_FAILURE(StartPlaying({"--out", prefix}));
    int channel = InterleavedChannel(server);
    ASSERT_GE(channel, 0);
    // Five A-law payloads of 160 bytes, one timestamp each; each is delivered when the next
    // begins, so four frames come out.
    std::vector<std::string> payloads;
    // The bytes depend on both the packet and the position: packet 1 has 37 + 22 = 59 at index 2.
    // A swapped, shifted or cut frame therefore changes the digest. Timestamps run from 8000 to
    // 8640.
    for (int i = 0; i < 5; ++i) {
        std::string p(160, '\0');
        for (size_t k = 0; k < p.size(); ++k)
            p[k] = char((i * 37 + k * 11) & 0xff);
        payloads.push_back(p);
        ASSERT_TRUE(server.SendInterleaved(
            uint8_t(channel), zrtest::RtpPacket(8, uint16_t(100 + i), 8000 + 160 * i, false, p)));
    }
    // The signal must not come before the four frames are printed, or the counts below would
    // depend on timing.
    ASSERT_TRUE(zrtest::WaitUntil(
        [&] {
            std::string out = tool.StdoutSoFar();
            size_t n = 0;
            // The closing quote is part of the search, so "frames" and "audio_frames" in other
            // lines are not counted.
            for (size_t at = out.find("\"frame\""); at != std::string::npos;
                 at = out.find("\"frame\"", at + 1))
                ++n;
            return n >= 4;
        },
        10000))
        << tool.StdoutSoFar();
    tool.Signal(SIGINT);
    ToolResult r = tool.Wait(20000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<Json> frames = r.Events("frame");
    // The fifth payload has no successor to complete it, and stopping the tool does not deliver it
    // either.
    ASSERT_EQ(frames.size(), 4u);
    std::string expectedFile;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].Str("media"), "audio");
        EXPECT_EQ(frames[i].Num("type"), 3);
        EXPECT_EQ(frames[i].Num("codec"), 4);
        EXPECT_EQ(frames[i].Num("length"), 160);
        EXPECT_EQ(frames[i].Num("freq"), 8000);
        EXPECT_FALSE(frames[i].Get("key")->boolean);
        EXPECT_EQ(frames[i].Str("md5"), Md5(payloads[i]));
        expectedFile += payloads[i];
    }
    // The file holds the four payloads back to back with nothing in between.
    EXPECT_EQ(zrtest::ReadFile(prefix + ".pcma"), expectedFile);
    const Json& summary = r.lines.back();
    EXPECT_EQ(summary.Str("event"), "summary");
    EXPECT_EQ(summary.Num("frames"), 4);
    EXPECT_EQ(summary.Num("audio_frames"), 4);
    EXPECT_EQ(summary.Num("video_frames"), 0);
    // Four frames of 160 bytes each.
    EXPECT_EQ(summary.Num("bytes"), 640);
}

// Both signals run against the same server, whose request log keeps growing. The TEARDOWN count is
// therefore taken before each run and one more is awaited.
TEST_F(ToolScripted, SignalSendsTeardownBeforeExit) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        size_t before = server.RequestsOf("TEARDOWN").size();
        ASSERT_NO_FATAL_FAILURE(StartPlaying());
        tool.Signal(sig);
        ToolResult r = tool.Wait(20000);
        EXPECT_FALSE(r.timedOut);
        // Zero means the tool exited by itself after the signal instead of being killed by it.
        EXPECT_EQ(r.termSignal, 0);
        EXPECT_EQ(r.exitCode, 3) << "no frame was sent, so no stream delivered one";
        // An ASSERT, because back() on an empty list below would be undefined.
        ASSERT_TRUE(server.WaitForMethod("TEARDOWN", before + 1, 5000));
        std::vector<zrtest::Request> teardowns = server.RequestsOf("TEARDOWN");
        EXPECT_EQ(teardowns.back().url, server.Url("/live"));
        EXPECT_EQ(teardowns.back().Header("Session"), "12345678");
        ASSERT_FALSE(r.lines.empty());
        EXPECT_EQ(r.lines.front().Str("event"), "state");
        EXPECT_EQ(r.lines.front().Num("error"), 0);
        EXPECT_EQ(r.lines.back().Str("event"), "summary");
    }
}

TEST_F(ToolScripted, ServerThatClosesGivesBrokenEvent) {
    ASSERT_NO_FATAL_FAILURE(StartPlaying());
    ASSERT_TRUE(server.CloseConnection());
    EXPECT_TRUE(tool.WaitForStdout("\"event\":\"broken\"", 15000)) << tool.StdoutSoFar();
    // The broken event does not end the run: without --seconds or --frames the tool goes on until
    // it gets a signal.
    tool.Signal(SIGINT);
    ToolResult r = tool.Wait(20000);
    EXPECT_EQ(r.exitCode, 3);
    std::vector<Json> broken = r.Events("broken");
    // One lost connection must be reported once, not again for each later attempt or at the end.
    ASSERT_EQ(broken.size(), 1u) << r.out;
    EXPECT_EQ(broken[0].Num("stream"), 0);
    // A plain close by the server is reported with error 0, so a reader must go by the event's
    // name.
    EXPECT_EQ(broken[0].Num("error"), 0);
    // Compares the complete key list in order, so an added or moved field fails here too.
    EXPECT_EQ(broken[0].Keys(), (std::vector<std::string>{"event", "stream", "error"}));
}

}  // namespace
