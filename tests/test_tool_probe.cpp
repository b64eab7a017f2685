// zrrtsp-dump --probe and --out -: the probe's fields against what GStreamer's server was told
// to send and against the exact headers and SDP of the scripted server; a dead URL; the stream
// on stdout decoded by ffprobe through a pipe; a reader of that pipe that goes away.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "ZrRtsp.h"
#include "support/ffprobe.h"
#include "support/gst_server.h"
#include "support/scripted_server.h"
#include "support/tool_run.h"

namespace {

using zrtest::Json;
using zrtest::ToolResult;

// Mounts whose every parameter the probe should give back. Profiles and levels are asked of
// the encoders (x264 names the smallest profile its tools fit: "veryfast" uses High's 8x8
// transform, "ultrafast" would come out Constrained Baseline).
const char kH264Aac[] =
    "/p264=videotestsrc is-live=true pattern=smpte ! "
    "video/x-raw,width=352,height=288,framerate=15/1 ! videoconvert ! "
    "x264enc tune=zerolatency speed-preset=veryfast key-int-max=15 bitrate=500 ! "
    "video/x-h264,profile=high,level=(string)3.1 ! rtph264pay name=pay0 pt=96 config-interval=1 "
    "audiotestsrc is-live=true wave=sine samplesperbuffer=441 ! "
    "audio/x-raw,rate=44100,channels=1 ! audioconvert ! avenc_aac bitrate=64000 ! "
    "rtpmp4gpay name=pay1 pt=97";
// One key frame per ten frames at ten frames a second gives the probe a starting point every
// second. The profile and level set here are what the p265 row of the case table expects back, so
// change both together.
const char kH265[] =
    "/p265=videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1,"
    "format=I420 ! x265enc tune=zerolatency speed-preset=ultrafast key-int-max=10 "
    "option-string=\"level-idc=3.1\" ! video/x-h265,profile=main ! "
    "rtph265pay name=pay0 pt=96 config-interval=1";
// Payload type 26 is the static RTP number for JPEG. The format has neither profile nor level, so
// its row expects both fields to be missing.
const char kJpeg[] =
    "/pjpeg=videotestsrc is-live=true ! video/x-raw,width=480,height=272,framerate=20/1,"
    "format=I420 ! jpegenc ! rtpjpegpay name=pay0 pt=26";

// Makes an absent key and a JSON null look the same, so a test can say "not reported" with one
// comparison to nullptr. The result points into j and is valid only as long as j is.
const Json* Member(const Json& j, const char* key) {
    const Json* m = j.Get(key);
    return m != nullptr && m->type != Json::kNull ? m : nullptr;
}

// One GStreamer server is started for the whole suite and shared by its tests through a static
// pointer. The pointer stays null when the server is not installed or did not start; SetUp tells
// the two apart and skips for the first but fails for the second.
class ToolProbeGst : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!zrtest::GstServer::Available()) return;
        // Only /pjpeg asks for a login; the other two mounts are open, which is why their rows
        // expect "none" for auth.
        server = new zrtest::GstServer({"--mount", kH264Aac, "--mount", kH265, "--mount", kJpeg,
                                        "--auth", "digest", "--user", "u", "--password", "pw",
                                        "--auth-mounts", "/pjpeg"});
        // A failed start resets the pointer, so SetUp reports it as a failure before a test body
        // can use the server.
        if (!server->Start()) {
            delete server;
            server = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override {
        // The tool is checked first, so a missing build fails even on a machine without GStreamer,
        // where the tests would otherwise be skipped.
        ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath())) << zrtest::ToolPath() << " not built";
        if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
        ASSERT_NE(server, nullptr) << "the GStreamer server did not start";
    }
    static zrtest::GstServer* server;
};
zrtest::GstServer* ToolProbeGst::server = nullptr;

// Three URLs in one run, each over another transport: one object per URL, in their order.
TEST_F(ToolProbeGst, EveryFieldIsWhatTheServerWasToldToSend) {
    // A null profile, level or audio means the probe must leave that field out. shownUrl is the
    // URL as the probe may print it: the third row logs in with u:pw but expects the URL back
    // without it.
    struct Case {
        std::string url, shownUrl, transport, auth;
        const char *codec, *profile, *level;
        int width, height;
        double fps;
        const char* audio;
        int freq, channels;
        const char* rtpmap;
    } cases[] = {
        {server->Url("/p264"), server->Url("/p264"), "tcp", "none", "h264", "High", "3.1", 352,
         288, 15, "aac", 44100, 1, "a=rtpmap:96 H264/90000"},
        {server->Url("/p265", "rtspu"), server->Url("/p265", "rtspu"), "udp", "none", "h265",
         "Main", "3.1", 320, 240, 10, nullptr, 0, 0, "a=rtpmap:96 H265/90000"},
        {server->Url("/pjpeg", "rtsph", "u:pw"), server->Url("/pjpeg", "rtsph"), "http",
         "digest-md5", "jpeg", nullptr, nullptr, 480, 272, 20, nullptr, 0, 0,
         "a=rtpmap:26 JPEG/90000"},
    };
    std::vector<std::string> args = {"--probe"};
    for (const Case& c : cases)
        args.push_back(c.url);
    // No --seconds is given, so each URL runs under the probe's default limit; the 60000 ms only
    // bound the whole process.
    ToolResult r = zrtest::RunTool(args, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.err << r.out;
    ASSERT_TRUE(r.allLinesParse) << r.out;
    // This has to be an ASSERT, because the loop below indexes three lines without checking again.
    ASSERT_EQ(r.lines.size(), 3u) << r.out;
    // Searches the whole output, not just the url field, so the password would also be found in
    // the SDP or in an error text.
    EXPECT_EQ(r.out.find("pw"), std::string::npos) << "no credential in the output";
    for (size_t i = 0; i < 3; ++i) {
        const Case& c = cases[i];
        const Json& j = r.lines[i];
        SCOPED_TRACE(c.shownUrl);
        EXPECT_EQ(j.Str("url"), c.shownUrl);
        EXPECT_EQ(j.Str("server"), "GStreamer RTSP server");
        EXPECT_EQ(Member(j, "public"), nullptr) << "the server lists no methods to DESCRIBE";
        EXPECT_EQ(j.Str("transport"), c.transport);
        EXPECT_EQ(j.Str("auth"), c.auth);
        EXPECT_GT(j.Num("first_frame_ms"), 0);
        // The usage text gives 10 seconds as the default limit, so a first frame has to arrive
        // within it.
        EXPECT_LT(j.Num("first_frame_ms"), 10000);
        EXPECT_EQ(Member(j, "error"), nullptr);
        const std::string sdp = j.Str("sdp");
        // The five characters include the line ending, which shows that the CRLFs survive the trip
        // through JSON.
        EXPECT_EQ(sdp.compare(0, 5, "v=0\r\n"), 0) << sdp;
        EXPECT_NE(sdp.find(c.rtpmap), std::string::npos) << sdp;

        const Json* v = Member(j, "video");
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->Str("codec"), c.codec);
        EXPECT_EQ(v->Num("width"), c.width);
        EXPECT_EQ(v->Num("height"), c.height);
        // The measured rate may be off by half a frame: for 15 anything from 14.5 to 15.5 passes.
        EXPECT_NEAR(v->Num("fps"), c.fps, 0.5);
        // "-" stands for a missing field on both sides, since a null pointer cannot be compared as
        // a string. A profile reported for JPEG would therefore fail against "-".
        EXPECT_EQ(v->Str("profile", "-"), c.profile ? c.profile : "-");
        EXPECT_EQ(v->Str("level", "-"), c.level ? c.level : "-");

        const Json* a = Member(j, "audio");
        // A stream without audio must not report any, and the remaining checks would dereference a
        // null pointer, so the loop moves on.
        if (c.audio == nullptr) {
            EXPECT_EQ(a, nullptr);
            continue;
        }
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->Str("codec"), c.audio);
        EXPECT_EQ(a->Num("freq"), c.freq);
        EXPECT_EQ(a->Num("channels"), c.channels);
    }
}

// The probe ends a URL once it has its key frame and its audio frame, well before the limit.
TEST_F(ToolProbeGst, EndsAtTheFirstKeyAndAudioFrameNotAtTheLimit) {
    // The steady clock is used because a change of the system time during the run must not alter
    // the measured length.
    auto start = std::chrono::steady_clock::now();
    // The limit is raised to 30 seconds so that a probe which waits for it clearly misses the
    // bound of 15 below, while key frames come every 15 frames at 15 a second.
    ToolResult r = zrtest::RunTool({"--probe", "--seconds", "30", server->Url("/p264")}, 60000);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_LT(seconds, 15) << "a key frame comes every second";
}

// The stream on stdout, through a real pipe into ffprobe: the frames and the picture size.
std::string RunPipe(const std::string& command) {
    // Runs the command in a shell and returns what it wrote to stdout. A failed popen gives an
    // empty string, which matches no expected result.
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    // Reads to end of file, so the pipe is drained before pclose waits for the shell.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int status = pclose(p);
    // The failure is added to the text, so the caller's single comparison catches it too. The
    // number is the raw wait status: an exit code of 1 shows as 256. For a pipeline the shell
    // reports the last command, here ffprobe, not the tool.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "\n(exit " + std::to_string(status) + ")";
    return out;
}

// /p264 carries both media, so the audio row also shows that --media audio keeps the video out of
// the pipe. The decoder is told the format by name because a raw elementary stream has no
// container to announce it.
TEST_F(ToolProbeGst, OutDashPipesTheChosenMediumIntoADecoder) {
    if (!zrtest::FfprobeAvailable()) GTEST_SKIP() << "ffprobe not installed";
    struct Case {
        const char* name;
        std::string toolArgs, format, entries, expected;
    } cases[] = {
        // Video only counts 40 frames: all of them video.
        {"video", "--frames 40 --out - " + server->Url("/p265"), "hevc",
         "stream=width,height,nb_read_frames", "320,240,40"},
        {"audio", "--seconds 2 --out - --media audio " + server->Url("/p264"), "aac",
         "stream=codec_name,sample_rate,channels", "aac,44100,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The quotes keep a tool path with spaces in one piece, and the tool's stderr is dropped
        // so that its messages do not clutter the test log.
        std::string command = "'" + zrtest::ToolPath() + "' " + c.toolArgs +
                              " 2>/dev/null | ffprobe -v error -f " + c.format +
                              " -count_frames -show_entries " + c.entries + " -of csv=p=0 -";
        std::string out = RunPipe(command);
        // csv=p=0 leaves out the section name, so the output is just the values and one newline,
        // for example "320,240,40".
        EXPECT_EQ(out, c.expected + "\n") << command;
    }
}

// ---------------------------------------------------------------------------------------------
// Against the scripted server: headers and SDP byte for byte, the credential kind, a refusal.

const char kPcmaSdp[] =
    "v=0\r\n"
    "o=- 7 7 IN IP4 127.0.0.1\r\n"
    "s=Probe me\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "t=0 0\r\n"
    "m=audio 0 RTP/AVP 8\r\n"
    "a=rtpmap:8 PCMA/8000\r\n"
    "a=control:trackID=1\r\n";

// The standard script, with Server and Public on the replies it names.
zrtest::Handler WithHeaders(zrtest::Handler inner, const std::string& headers,
                            const std::string& method) {
    // The lambda holds copies of its three arguments, so the handler can outlive the call that
    // made it.
    return [inner, headers, method](const zrtest::Request& request) {
        std::string reply = inner(request);
        // Replies to other methods pass through untouched, and so does an empty reply, which has
        // no status line to add to. The status is not looked at, so a 401 to the named method gets
        // the headers as well.
        if (request.method != method || reply.empty()) return reply;
        // The headers go right behind the status line: in "RTSP/1.0 200 OK" the CRLF is at 15, so
        // they start at 17. They must bring their own CRLF at the end of each line, or they would
        // run into the next header.
        size_t line = reply.find("\r\n");
        return line == std::string::npos ? reply : reply.insert(line + 2, headers);
    };
}

// Takes the channel from the first SETUP the server has received, so call it only after that
// request is in; the tests wait for PLAY first. Without a SETUP or an interleaved transport it
// returns -1.
int InterleavedChannel(const zrtest::ScriptedServer& server) {
    std::vector<zrtest::Request> setups = server.RequestsOf("SETUP");
    if (setups.empty()) return -1;
    std::string t = setups[0].Header("Transport");
    size_t at = t.find("interleaved=");
    // Twelve is the length of "interleaved=", and atoi stops at the dash: "interleaved=0-1" gives
    // 0.
    return at == std::string::npos ? -1 : std::atoi(t.c_str() + at + 12);
}

// Two A-law payloads: the first is delivered when the second begins.
void SendTwoFrames(zrtest::ScriptedServer& server) {
    int channel = InterleavedChannel(server);
    // An ASSERT leaves only this helper, not the test, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_GE(channel, 0);
    // Sequence numbers 10 and 11 with timestamps 0 and 160: the new timestamp ends the first
    // frame, and 160 A-law bytes are 20 ms at 8000 Hz.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(server.SendInterleaved(
            uint8_t(channel),
            zrtest::RtpPacket(8, uint16_t(10 + i), 160 * i, false, std::string(160, 'x'))));
}

// The tool runs in the background because the test has to act as the server meanwhile: wait for
// PLAY, send audio, then collect the output.
TEST(ToolProbeScripted, HeadersSdpAndCredentialAsTheServerSentThem) {
    ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath()));
    zrtest::ScriptedServer server;
    zrtest::ScriptOptions options;
    options.challenges = {"Basic realm=\"cams\""};
    // The uneven spacing in the Public header is deliberate: the list expected below has the bare
    // method names, without the blanks around the commas.
    server.OnRequest(WithHeaders(zrtest::StandardScript(kPcmaSdp, options),
                                 "Server: Scripted Cam\xc3\xa9ra/2.1\r\n"
                                 "Public: OPTIONS, DESCRIBE,SETUP , PLAY, TEARDOWN\r\n",
                                 "DESCRIBE"));
    ASSERT_EQ(server.Start(), 0);
    zrtest::ToolProcess tool;
    ASSERT_TRUE(tool.Start({"--probe", "--seconds", "20", server.Url("/live", "rtsp", "me:s3cret")}));
    // Media may only follow PLAY, and by then the SETUP that names the channel has been recorded.
    ASSERT_TRUE(server.WaitForMethod("PLAY", 1, 15000));
    ASSERT_NO_FATAL_FAILURE(SendTwoFrames(server));
    ToolResult r = tool.Wait(20000);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(server.WaitForMethod("TEARDOWN", 1, 5000)) << "the probe lets the stream go";
    ASSERT_EQ(r.lines.size(), 1u) << r.out;
    const Json& j = r.lines[0];
    EXPECT_EQ(j.Str("url"), server.Url("/live"));
    EXPECT_EQ(j.Str("server"), "Scripted Cam\xc3\xa9ra/2.1") << "UTF-8 passes as it is";
    const Json* methods = Member(j, "public");
    ASSERT_NE(methods, nullptr);
    std::vector<std::string> listed;
    for (const Json& m : methods->items)
        listed.push_back(m.text);
    EXPECT_EQ(listed, (std::vector<std::string>{"OPTIONS", "DESCRIBE", "SETUP", "PLAY",
                                                 "TEARDOWN"}));
    EXPECT_EQ(j.Str("auth"), "basic");
    EXPECT_EQ(j.Str("transport"), "tcp");
    EXPECT_EQ(j.Str("sdp"), kPcmaSdp);
    // The SDP offers audio alone, so one audio frame has to be enough for the probe to finish
    // well.
    EXPECT_EQ(Member(j, "video"), nullptr);
    const Json* a = Member(j, "audio");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Str("codec"), "pcma");
    EXPECT_EQ(a->Num("freq"), 8000);
    EXPECT_EQ(a->Num("channels"), 1);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
}

// A refused DESCRIBE, a port nobody listens on, a scheme the factory refuses and one Open
// refuses (the scheme is compared with case there), beside a URL that plays: each says why at
// once, the one that played says nothing of an error, and the exit status is 3.
TEST(ToolProbeScripted, DeadUrlsSayWhyAndTheRunExitsThree) {
    ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath()));
    zrtest::ScriptedServer server;
    zrtest::Handler standard = zrtest::StandardScript(kPcmaSdp);
    // Only a DESCRIBE for /gone is refused; every other request gets the standard script, so one
    // server plays both the good and the bad camera.
    server.OnRequest([standard](const zrtest::Request& request) {
        if (request.method == "DESCRIBE" && request.url.find("/gone") != std::string::npos)
            return zrtest::Reply(request, 404, "Server: Scripted Cam/2.1\r\n");
        return standard(request);
    });
    ASSERT_EQ(server.Start(), 0);
    zrtest::ScriptedServer closed;  // started and stopped: its port refuses connections
    ASSERT_EQ(closed.Start(), 0);
    const std::string refusedUrl = closed.Url("/x");
    closed.Stop();

    zrtest::ToolProcess tool;
    // The order of these URLs fixes the order of the output lines: index 0 plays, 1 to 4 are the
    // dead ones in the table below.
    ASSERT_TRUE(tool.Start({"--probe", "--seconds", "20", server.Url("/live"),
                            server.Url("/gone"), refusedUrl, "rtmp://127.0.0.1/x",
                            "RTSPH://127.0.0.1/x"}));
    ASSERT_TRUE(server.WaitForMethod("PLAY", 1, 15000));
    ASSERT_NO_FATAL_FAILURE(SendTwoFrames(server));
    // The clock starts once the playing URL has its audio, so the bound measures how long the dead
    // URLs hold up the run.
    auto start = std::chrono::steady_clock::now();
    ToolResult r = tool.Wait(30000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15))
        << "every URL ended before the limit";
    EXPECT_EQ(r.exitCode, 3) << r.err;
    ASSERT_EQ(r.lines.size(), 5u) << r.out;

    EXPECT_EQ(Member(r.lines[0], "error"), nullptr);
    EXPECT_NE(Member(r.lines[0], "audio"), nullptr);

    // line refers into r.lines, so r must stay unchanged while the table is in use. A null server
    // means no Server header is expected: only the 404 came from a server that answered.
    struct Dead {
        const Json& line;
        const char* server;
        int code;
        const char* text;
    } dead[] = {{r.lines[1], "Scripted Cam/2.1", ZR_STATE_FAILED, "RTSP 404"},
                {r.lines[2], nullptr, ZR_STATE_FAILED, "no connection"},
                {r.lines[3], nullptr, ZR_EINVAL, "takes no stream"},
                {r.lines[4], nullptr, ZR_ENOTSUP, "refused to open"}};
    for (const Dead& d : dead) {
        SCOPED_TRACE(d.line.Str("url"));
        EXPECT_EQ(d.line.Str("server", "-"), d.server ? d.server : "-");
        EXPECT_EQ(Member(d.line, "first_frame_ms"), nullptr);
        EXPECT_EQ(Member(d.line, "video"), nullptr);
        EXPECT_EQ(Member(d.line, "audio"), nullptr);
        EXPECT_EQ(Member(d.line, "sdp"), nullptr);
        const Json* e = Member(d.line, "error");
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->Num("code"), d.code);
        // Only a part of the message is compared, which leaves the rest of the wording free to
        // change.
        EXPECT_NE(e->Str("text").find(d.text), std::string::npos) << e->Str("text");
    }
}

// The reader of --out - goes away: the tool stops at once, sends TEARDOWN and exits 0.
TEST(ToolProbeScripted, ClosedPipeEndsTheRunWithTeardown) {
    ASSERT_TRUE(zrtest::FileExists(zrtest::ToolPath()));
    zrtest::ScriptedServer server;
    server.OnRequest(zrtest::StandardScript(kPcmaSdp));
    ASSERT_EQ(server.Start(), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = zrtest::SpawnProcess(
        {zrtest::ToolPath(), "--out", "-", "--media", "audio", server.Url("/live")}, fds[1], -1);
    // With this copy closed only the tool holds the write end, so if it dies early the read below
    // sees end of file instead of waiting.
    close(fds[1]);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(server.WaitForMethod("PLAY", 1, 15000));
    int channel = InterleavedChannel(server);
    ASSERT_GE(channel, 0);
    // Frames until the first bytes are read; then the reader closes and frames go on.
    char first[160];
    bool readSome = false;
    int status = -1;
    // A status of -1 stands for "still running". With a wait of 20 ms per round, 400 rounds last
    // about 8 seconds.
    for (int i = 0; i < 400 && status == -1; ++i) {
        // The result is not checked, because the tool may already have hung up once the reader is
        // gone.
        server.SendInterleaved(uint8_t(channel),
                               zrtest::RtpPacket(8, uint16_t(i), 160 * i, false, std::string(160, 'a')));
        // After the packet with i = 2 the frames of packets 0 and 1 are complete, so the pipe
        // should have data.
        if (!readSome && i >= 2) {
            pollfd p{fds[0], POLLIN, 0};
            // Polling first puts a limit on the wait; a plain read would hang if the tool wrote
            // nothing.
            ASSERT_EQ(poll(&p, 1, 10000), 1) << "no frame reached the pipe";
            ASSERT_EQ(read(fds[0], first, sizeof first), ssize_t(sizeof first));
            EXPECT_EQ(std::string(first, sizeof first), std::string(160, 'a'));
            // With the reader gone, writes to the pipe fail. The loop keeps sending packets so
            // that the tool has something to write and can notice.
            close(fds[0]);
            readSome = true;
        }
        // This wait also paces the loop: 20 ms is the playing time of one packet.
        status = zrtest::WaitProcess(pid, 20);
    }
    if (status == -1) status = zrtest::WaitProcess(pid, 10000);
    // Stops a tool that is still running before the assertions can leave the test, so that no
    // process stays behind.
    if (status == -1) zrtest::StopProcess(pid, 100);
    ASSERT_TRUE(readSome);
    ASSERT_NE(status, -1) << "the tool went on with nobody reading";
    // WIFEXITED rules out death by a signal such as SIGPIPE; the tool has to handle the closed
    // pipe itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(server.WaitForMethod("TEARDOWN", 1, 5000));
}

}  // namespace
