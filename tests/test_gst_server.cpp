// The test RTSP server itself: every mount answers and carries the media it names, as a peer
// client (ffprobe) sees it. The other real-server tests rely on these mounts.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/ffprobe.h"
#include "support/gst_server.h"

namespace {

// A null video or audio name means the mount must not carry that kind of stream at all, not that
// it goes unchecked. Width and height are compared only when video is set, so the audio-only rows
// leave them 0.
struct MountCase {
    const char* mount;
    const char* video;  // ffprobe's codec name, or nullptr
    const char* audio;
    int width, height;
};

const MountCase kMounts[] = {
    {"/h264", "h264", nullptr, 640, 480},     {"/h264aac", "h264", "aac", 640, 480},
    {"/h265", "hevc", nullptr, 640, 480},     {"/jpeg", "mjpeg", nullptr, 320, 240},
    {"/pcma", nullptr, "pcm_alaw", 0, 0},     {"/pcmu", nullptr, "pcm_mulaw", 0, 0},
    {"/g726", nullptr, "adpcm_g726le", 0, 0}, {"/g726-40", nullptr, "adpcm_g726le", 0, 0},
    {"/aac", nullptr, "aac", 0, 0},
};

TEST(GstServer, EveryMountServesItsMedia) {
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server typelib not installed";
    if (!zrtest::FfprobeAvailable()) GTEST_SKIP() << "ffprobe not installed";
    zrtest::GstServer server;
    ASSERT_TRUE(server.Start());
    for (const MountCase& c : kMounts) {
        SCOPED_TRACE(c.mount);
        zrtest::ProbeResult r = zrtest::Ffprobe(server.Url(c.mount), {"-rtsp_transport", "tcp"});
        // A failed ASSERT ends the whole test, so the mounts after this one go unprobed; a failed
        // EXPECT lets the loop go on.
        ASSERT_TRUE(r.ran) << r.stderrText;
        const zrtest::ProbeStream* v = r.Video();
        const zrtest::ProbeStream* a = r.Audio();
        if (c.video) {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->codecName, c.video);
            EXPECT_EQ(v->width, c.width);
            EXPECT_EQ(v->height, c.height);
        } else {
            EXPECT_EQ(v, nullptr);
        }
        if (c.audio) {
            ASSERT_NE(a, nullptr);
            EXPECT_EQ(a->codecName, c.audio);
        } else {
            EXPECT_EQ(a, nullptr);
        }
    }
}

TEST(GstServer, DigestProtectsOnlyTheListedMounts) {
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server typelib not installed";
    if (!zrtest::FfprobeAvailable()) GTEST_SKIP() << "ffprobe not installed";
    zrtest::GstServer server(
        {"--auth", "digest", "--user", "u", "--password", "p w", "--auth-mounts", "/pcma"});
    ASSERT_TRUE(server.Start());
    const std::vector<std::string> tcp = {"-rtsp_transport", "tcp"};
    // These two refusals would also show if ffprobe could not reach the server at all. The two
    // successes below rule that out.
    EXPECT_FALSE(zrtest::Ffprobe(server.Url("/pcma"), tcp).ran);
    EXPECT_FALSE(zrtest::Ffprobe(server.Url("/pcma", "rtsp", "u:wrong"), tcp).ran);
    // The password holds a space, so the URL carries it percent-encoded: "p w" becomes p%20w.
    EXPECT_TRUE(zrtest::Ffprobe(server.Url("/pcma", "rtsp", "u:p%20w"), tcp).ran);
    EXPECT_TRUE(zrtest::Ffprobe(server.Url("/pcmu"), tcp).ran);
}

TEST(GstServer, StopEndsTheChild) {
    if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server typelib not installed";
    zrtest::GstServer server;
    ASSERT_TRUE(server.Start());
    pid_t pid = server.Pid();
    // kill() treats 0 and negative values as process groups, so the last check means something
    // only for a positive PID.
    ASSERT_GT(pid, 0);
    EXPECT_NE(server.port(), 0);
    server.Stop();
    EXPECT_FALSE(server.Running());
    // Signal 0 delivers nothing and only tests whether the PID exists. A child that has exited but
    // was not waited for remains as a zombie, and kill() would still return 0.
    EXPECT_NE(kill(pid, 0), 0);  // reaped: the PID no longer names our child
}

}  // namespace
