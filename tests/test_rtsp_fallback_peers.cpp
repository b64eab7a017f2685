// FFmpeg and GStreamer (peer clients) against the same scripted cameras as the fallback and
// keep-alive tables, where they handle the case: a UDP SETUP refused with 461, UDP blackholed,
// and a camera that counts only OPTIONS as keep-alive (both peers send OPTIONS to a server whose
// OPTIONS reply names no GET_PARAMETER). Each must play too, so the cameras are fair; the times
// they take to read 25 packets (a second of stream) are printed as references.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/camera_rig.h"
#include "support/fault_rig.h"

using zrtest::Camera;

namespace {

struct PeerRun {
    bool ok = false;
    int64_t ms = 0;
    std::string output;
};

// Runs a shell command, bounded by `timeout`, with stderr joined to stdout.
PeerRun RunBounded(const std::string& command, int seconds) {
    PeerRun run;
    const auto start = std::chrono::steady_clock::now();
    const std::string line =
        "timeout -k 2 " + std::to_string(seconds) + " " + command + " 2>&1; echo \"exit=$?\"";
    FILE* p = popen(line.c_str(), "r");
    if (p == nullptr) return run;
    char buffer[4096];
    while (std::fgets(buffer, sizeof(buffer), p) != nullptr)
        run.output += buffer;
    pclose(p);
    run.ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    run.ok = run.output.find("exit=0\n") != std::string::npos;
    return run;
}

// FFmpeg's RTSP client, through ffprobe: the first `packets` packets read, not decoded (the
// camera's slices are stand-ins). FFmpeg falls back from UDP to TCP only after its -timeout
// (none by default): 3 s, as the module's.
PeerRun Ffmpeg(const std::string& url, int seconds, int packets = 25) {
    return RunBounded(
        "ffprobe -hide_banner -v info -timeout 3000000 -probesize 32 "
        "-analyzeduration 0 -show_entries packet=pts -of csv -read_intervals '%+#" +
            std::to_string(packets) + "' '" + url + "'",
        seconds);
}

PeerRun Gstreamer(const std::string& url, int seconds) {
    return RunBounded("gst-launch-1.0 -q rtspsrc location='" + url + "' ! fakesink num-buffers=25",
                      seconds);
}

bool PeersAvailable() {
    return RunBounded("ffmpeg -version && gst-inspect-1.0 rtspsrc", 20).ok;
}

}  // namespace

TEST(FallbackPeers, TransportFallback) {
    if (!PeersAvailable()) GTEST_SKIP() << "ffmpeg or GStreamer's rtspsrc missing";
    struct Row {
        const char* name;
        int udpStatus;
        bool blackhole;
    } rows[] = {
        {"461 to UDP", 461, false},
        {"UDP blackholed", 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Camera::Options o;
        o.udpSetupStatus = row.udpStatus;
        o.udpBlackhole = row.blackhole;
        Camera camera(o);
        ASSERT_TRUE(camera.Start());
        PeerRun ffmpeg, gst;
        std::thread a([&] { ffmpeg = Ffmpeg(camera.Url("rtsp"), 30); });
        std::thread b([&] { gst = Gstreamer(camera.Url("rtsp"), 30); });
        a.join();
        b.join();
        EXPECT_TRUE(ffmpeg.ok) << ffmpeg.output;
        EXPECT_TRUE(gst.ok) << gst.output;
        EXPECT_GT(camera.FramesOver(true), 0u) << "no peer fell back to TCP";
        std::printf("%s: ffmpeg %s in %lld ms, GStreamer %s in %lld ms\n", row.name,
                    ffmpeg.ok ? "played" : "failed", static_cast<long long>(ffmpeg.ms),
                    gst.ok ? "played" : "failed", static_cast<long long>(gst.ms));
    }
}

// The peers' keep-alive is OPTIONS here: a camera that refuses SET_PARAMETER and GET_PARAMETER
// and counts OPTIONS keeps their sessions over three timeouts, as it keeps the module's.
TEST(FallbackPeers, KeepAliveByOptions) {
    if (!PeersAvailable()) GTEST_SKIP() << "ffmpeg or GStreamer's rtspsrc missing";
    const int kTimeoutS = 4;
    for (const char* peer : {"ffmpeg", "GStreamer"}) {
        SCOPED_TRACE(peer);
        Camera::Options o;
        o.timeoutS = kTimeoutS;
        o.enforce = true;
        o.set.status = 451;
        o.set.renews = false;
        o.get.status = 501;
        o.get.renews = false;
        Camera camera(o);
        ASSERT_TRUE(camera.Start());
        // 3 timeouts of frames at 25 a second, and a little more.
        const int frames = 3 * kTimeoutS * 25 + 25;
        const std::string url = camera.Url("rtsp");
        const PeerRun run =
            std::string(peer) == "ffmpeg"
                ? Ffmpeg(url, 40, frames)
                : RunBounded("gst-launch-1.0 -q rtspsrc location='" + url +
                                 "' ! fakesink num-buffers=" + std::to_string(frames),
                             40);
        EXPECT_TRUE(run.ok) << run.output;
        EXPECT_EQ(camera.Expired(), 0);
        std::vector<std::string> methods;
        for (const Camera::Seen& s : camera.KeepAlives())
            if (s.atMs > 0) methods.push_back(s.method);
        std::string list;
        for (const std::string& m : methods)
            list += m + " ";
        std::printf("%s: %s in %lld ms, keep-alive requests: %s\n", peer,
                    run.ok ? "played" : "failed", static_cast<long long>(run.ms), list.c_str());
    }
}
