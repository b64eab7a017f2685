// The host tool against GStreamer's RTSP server: JSON lines, the files of --out and
// --keyframe as ffprobe decodes them, the stop conditions, URL forms.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>

#include "support/ffprobe.h"
#include "support/gst_server.h"
#include "support/netns.h"
#include "support/tool_run.h"
#include "support/zrmd5.h"

namespace {

using zrtest::Json;
using zrtest::ToolResult;

const std::vector<std::string> kFrameKeys = {"event",  "stream", "media",  "type", "codec",
                                             "length", "width",  "height", "fps",  "freq",
                                             "key",    "time",   "md5"};

// The support layer's digest checks the tool's own.
std::string Md5(const std::string& data, size_t offset, size_t n) {
    char out[40];
    ZrMD5Data(data.data() + offset, uint32_t(n), out);
    return out;
}

bool IsTime(const std::string& t) {
    // YYYY-MM-DDThh:mm:ss.mmm
    if (t.size() != 23) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        bool digit = c >= '0' && c <= '9';
        switch (i) {
            case 4:
            case 7:
                if (c != '-') return false;
                break;
            case 10:
                if (c != 'T') return false;
                break;
            case 13:
            case 16:
                if (c != ':') return false;
                break;
            case 19:
                if (c != '.') return false;
                break;
            default:
                if (!digit) return false;
        }
    }
    return true;
}

// Checks the run's JSON lines and, when prefix is given, that the frames of each codec were
// written one after another to PREFIX.<ext>, byte for byte as their md5 says.
void CheckLines(const ToolResult& r, const std::string& prefix = "") {
    ASSERT_TRUE(r.allLinesParse) << r.badLines[0];
    ASSERT_FALSE(r.lines.empty());
    std::map<std::string, std::string> files;  // extension -> contents
    std::map<std::string, size_t> offsets;
    uint64_t frames = 0, video = 0, audio = 0, bytes = 0;
    for (size_t i = 0; i + 1 < r.lines.size(); ++i) {
        const Json& j = r.lines[i];
        ASSERT_EQ(j.Num("stream"), 0);
        std::string event = j.Str("event");
        ASSERT_TRUE(event == "state" || event == "broken" || event == "frame") << event;
        if (event != "frame") continue;
        ASSERT_EQ(j.Keys(), kFrameKeys);
        ++frames;
        bool isAudio = j.Str("media") == "audio";
        EXPECT_TRUE(isAudio || j.Str("media") == "video");
        (isAudio ? audio : video)++;
        EXPECT_EQ(j.Get("key")->type, Json::kBool);
        EXPECT_TRUE(IsTime(j.Str("time"))) << j.Str("time");
        std::string md5 = j.Str("md5");
        EXPECT_EQ(md5.size(), 32u);
        EXPECT_EQ(md5.find_first_not_of("0123456789abcdef"), std::string::npos);
        uint64_t length = uint64_t(j.Num("length"));
        bytes += length;
        if (isAudio) {
            EXPECT_EQ(j.Num("type"), 3);
            EXPECT_GT(j.Num("freq"), 0);
        } else {
            EXPECT_GT(j.Num("width"), 0);
            EXPECT_GT(j.Num("height"), 0);
        }
        if (prefix.empty()) continue;
        static const std::map<int, std::string> ext = {
            {1, "h264"}, {2, "h265"}, {3, "mjpeg"},    {4, "pcma"},
            {5, "pcmu"}, {8, "aac"},  {12, "g726-40"}, {13, "g726-32"}};
        auto e = ext.find(int(j.Num("codec")));
        ASSERT_NE(e, ext.end()) << "codec " << j.Num("codec");
        if (!files.count(e->second)) files[e->second] = zrtest::ReadFile(prefix + "." + e->second);
        const std::string& data = files[e->second];
        size_t& off = offsets[e->second];
        ASSERT_LE(off + length, data.size()) << "frame " << i << " beyond " << e->second;
        EXPECT_EQ(Md5(data, off, length), md5) << "frame line " << i;
        off += length;
    }
    for (const auto& f : files)
        EXPECT_EQ(offsets[f.first], f.second.size()) << f.first;

    const Json& s = r.lines.back();
    ASSERT_EQ(s.Str("event"), "summary");
    EXPECT_EQ(s.Num("stream"), 0);
    EXPECT_EQ(s.Num("frames"), double(frames));
    EXPECT_EQ(s.Num("video_frames"), double(video));
    EXPECT_EQ(s.Num("audio_frames"), double(audio));
    EXPECT_EQ(s.Num("bytes"), double(bytes));
    EXPECT_GE(s.Num("bitrate_kbps"), 0);
    ASSERT_NE(s.Get("media"), nullptr);
}

class ToolGst : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath())) << zrtest::ToolPath() << " not built";
        if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
        ASSERT_TRUE(server.Start());
    }
    zrtest::GstServer server;
    zrtest::TempDir dir;
};

TEST_F(ToolGst, RecordsH264AndAacWithJsonLinesFilesAndKeyFrame) {
    std::string prefix = dir.File("rec");
    std::string key = dir.File("key.h264");
    ToolResult r = zrtest::RunTool(
        {"--seconds", "4", "--out", prefix, "--keyframe", key, "--jsonl", server.Url("/h264aac")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines[0].Str("event"), "state");
    EXPECT_EQ(r.lines[0].Num("error"), 0);
    CheckLines(r, prefix);

    std::vector<Json> frames = r.Events("frame");
    ASSERT_FALSE(frames.empty());
    bool sawKey = false;
    for (const Json& f : frames) {
        if (f.Str("media") == "video") {
            EXPECT_EQ(f.Num("codec"), 1);
            EXPECT_EQ(f.Num("width"), 640);
            EXPECT_EQ(f.Num("height"), 480);
            sawKey = sawKey || f.Get("key")->boolean;
        } else {
            EXPECT_EQ(f.Num("codec"), 8);
        }
    }
    EXPECT_TRUE(sawKey);
    const Json* media = r.lines.back().Get("media");
    ASSERT_EQ(media->Get("video")->type, Json::kObject);
    EXPECT_EQ(media->Get("video")->Num("codec"), 1);
    EXPECT_EQ(media->Get("video")->Num("width"), 640);
    EXPECT_EQ(media->Get("video")->Num("height"), 480);
    ASSERT_EQ(media->Get("audio")->type, Json::kObject);
    EXPECT_EQ(media->Get("audio")->Num("codec"), 8);
    EXPECT_EQ(media->Get("audio")->Num("channels"), 2);
    EXPECT_EQ(media->Get("audio")->Num("freq"), 48000);
    // The rate covers the frames from the first, after the session's start-up, to the end of
    // the 4 s run: the bytes over 2 to 4.2 s (a division by the meter's full 5 s reads less).
    const Json& summary = r.lines.back();
    const double bits = summary.Num("bytes") * 8.0;
    EXPECT_GE(summary.Num("bitrate_kbps"), bits / 4200.0);
    EXPECT_LE(summary.Num("bitrate_kbps"), bits / 2000.0);

    if (!zrtest::FfprobeAvailable()) GTEST_SKIP() << "ffprobe not installed";
    zrtest::ProbeResult v = zrtest::Ffprobe(prefix + ".h264", {"-f", "h264"});
    ASSERT_TRUE(v.ran) << v.stderrText;
    EXPECT_FALSE(v.errors) << v.stderrText;
    ASSERT_NE(v.Video(), nullptr);
    EXPECT_EQ(v.Video()->codecName, "h264");
    EXPECT_EQ(v.Video()->width, 640);
    EXPECT_EQ(v.Video()->height, 480);
    EXPECT_EQ(v.Video()->frames, int(summary.Num("video_frames")));
    zrtest::ProbeResult a = zrtest::Ffprobe(prefix + ".aac", {"-f", "aac"});
    ASSERT_TRUE(a.ran) << a.stderrText;
    EXPECT_FALSE(a.errors) << a.stderrText;
    ASSERT_NE(a.Audio(), nullptr);
    EXPECT_EQ(a.Audio()->codecName, "aac");
    EXPECT_EQ(a.Audio()->sampleRate, 48000);
    EXPECT_EQ(a.Audio()->channels, 2);
    EXPECT_EQ(a.Audio()->frames, int(summary.Num("audio_frames")));
    // The key frame alone decodes to one picture.
    zrtest::ProbeResult k = zrtest::Ffprobe(key, {"-f", "h264"});
    ASSERT_TRUE(k.ran) << k.stderrText;
    EXPECT_FALSE(k.errors) << k.stderrText;
    ASSERT_NE(k.Video(), nullptr);
    EXPECT_EQ(k.Video()->frames, 1);
    EXPECT_EQ(k.Video()->width, 640);
}

TEST_F(ToolGst, EachCodecIsWrittenToItsFileAndDecodes) {
    struct Case {
        const char* mount;
        const char* ext;
        int codec;
        const char* ffprobeCodec;
        int width, height, sampleRate;
    } cases[] = {
        {"/h265", "h265", 2, "hevc", 640, 480, 0},
        {"/jpeg", "mjpeg", 3, "mjpeg", 320, 240, 0},
        {"/pcma", "pcma", 4, "pcm_alaw", 0, 0, 8000},
        {"/pcmu", "pcmu", 5, "pcm_mulaw", 0, 0, 8000},
        {"/g726", "g726-32", 13, "adpcm_g726le", 0, 0, 8000},
        {"/g726-40", "g726-40", 12, "adpcm_g726le", 0, 0, 8000},
        {"/aac", "aac", 8, "aac", 0, 0, 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mount);
        std::string prefix = dir.File(std::string("c") + (c.mount + 1));
        ToolResult r = zrtest::RunTool(
            {"--frames", "30", "--seconds", "20", "--out", prefix, "--jsonl", server.Url(c.mount)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        CheckLines(r, prefix);
        EXPECT_EQ(r.lines.back().Num("frames"), 30);
        for (const Json& f : r.Events("frame"))
            EXPECT_EQ(f.Num("codec"), c.codec);
        std::string file = prefix + "." + c.ext;
        ASSERT_TRUE(zrtest::FileExists(file));
        if (!zrtest::FfprobeAvailable()) continue;
        zrtest::ProbeResult p = zrtest::Ffprobe(file, zrtest::FfprobeInputArgsFor(file));
        ASSERT_TRUE(p.ran) << p.stderrText;
        EXPECT_FALSE(p.errors) << p.stderrText;
        ASSERT_EQ(p.streams.size(), 1u);
        EXPECT_EQ(p.streams[0].codecName, c.ffprobeCodec);
        EXPECT_GT(p.streams[0].frames, 0);
        if (c.width) {
            EXPECT_EQ(p.streams[0].width, c.width);
            EXPECT_EQ(p.streams[0].height, c.height);
        }
        if (c.sampleRate) {
            EXPECT_EQ(p.streams[0].sampleRate, c.sampleRate);
        }
    }
}

TEST_F(ToolGst, FramesLimitCountsPerStreamAndOutIsIndexed) {
    std::string prefix = dir.File("multi");
    ToolResult r = zrtest::RunTool({"--frames", "12", "--seconds", "30", "--out", prefix, "--jsonl",
                                    server.Url("/pcma"), server.Url("/jpeg")});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(r.allLinesParse);
    std::map<int, int> framesPerStream;
    for (const Json& f : r.Events("frame"))
        framesPerStream[int(f.Num("stream"))]++;
    EXPECT_EQ(framesPerStream[0], 12);
    EXPECT_EQ(framesPerStream[1], 12);
    std::vector<Json> summaries = r.Events("summary");
    ASSERT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries[0].Num("stream"), 0);
    EXPECT_EQ(summaries[0].Num("frames"), 12);
    EXPECT_EQ(summaries[1].Num("stream"), 1);
    EXPECT_EQ(summaries[1].Num("frames"), 12);
    EXPECT_TRUE(zrtest::FileExists(prefix + "-0.pcma"));
    EXPECT_TRUE(zrtest::FileExists(prefix + "-1.mjpeg"));
    EXPECT_FALSE(zrtest::FileExists(prefix + ".pcma"));
}

TEST_F(ToolGst, SecondsLimitStopsARunThatWouldGoOn) {
    ToolResult r = zrtest::RunTool({"--seconds", "1.5", "--jsonl", server.Url("/pcmu")}, 30000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    CheckLines(r);
}

TEST_F(ToolGst, SignalStopsCleanlyWithSummary) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        zrtest::ToolProcess tool;
        ASSERT_TRUE(tool.Start({"--jsonl", server.Url("/h264")}));
        ASSERT_TRUE(tool.WaitForStdout("\"event\":\"frame\"", 20000)) << tool.StdoutSoFar();
        tool.Signal(sig);
        ToolResult r = tool.Wait(20000);
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.termSignal, 0);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        CheckLines(r);
    }
}

TEST_F(ToolGst, PlainOutputHasNoJsonAndNoStatusLineWithoutTerminal) {
    ToolResult r = zrtest::RunTool({"--frames", "5", "--seconds", "20", server.Url("/pcma")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.rfind("stream 0: 5 frames", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('{'), std::string::npos);
    EXPECT_EQ(r.err.find('\r'), std::string::npos) << "status line without a terminal";
}

// URL forms: the transport schemes and user:password@ against a Digest-protected mount.
TEST(ToolGstUrls, SchemesAndCredentials) {
    ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath()));
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
    zrtest::GstServer server(
        {"--auth", "digest", "--user", "cam", "--password", "p@ss word", "--auth-mounts", "/pcma"});
    ASSERT_TRUE(server.Start());
    struct Case {
        const char* name;
        std::string url;
        int exitCode;
        int stateError;  // of the first state event
    } cases[] = {
        {"tcp", server.Url("/pcmu"), 0, 0},
        {"udp", server.Url("/pcmu", "rtspu"), 0, 0},
        {"http tunnel", server.Url("/pcmu", "rtsph"), 0, 0},
        {"digest, percent-encoded password", server.Url("/pcma", "rtsp", "cam:p%40ss%20word"), 0,
         0},
        {"digest, wrong password", server.Url("/pcma", "rtsp", "cam:nope"), 3, -29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolResult r = zrtest::RunTool({"--frames", "5", "--seconds", "8", "--jsonl", c.url});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        std::vector<Json> states = r.Events("state");
        ASSERT_FALSE(states.empty()) << r.out;
        EXPECT_EQ(states[0].Num("error"), c.stateError);
        EXPECT_EQ(r.err.find("nope"), std::string::npos) << "password in diagnostics";
        EXPECT_EQ(r.err.find("p%40ss"), std::string::npos) << "password in diagnostics";
    }
}

// rtspm:// against a server whose mounts offer multicast, inside a private network namespace
// whose one interface is lo.
TEST(ToolGstUrls, MulticastInPrivateNamespace) {
    ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath()));
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
    ZR_IN_PRIVATE_NETNS();
    zrtest::GstServer server({"--multicast"});
    ASSERT_TRUE(server.Start());
    ToolResult r = zrtest::RunTool(
        {"--frames", "20", "--seconds", "15", "--jsonl", server.Url("/h264aac", "rtspm")});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    CheckLines(r);
    EXPECT_GT(r.lines.back().Num("video_frames"), 0);
    EXPECT_GT(r.lines.back().Num("audio_frames"), 0);
}

}  // namespace
