// The session against a real server, GStreamer's gst-rtsp-server (tests/gst/rtsp_server.py):
// PLAY reached without, with Basic and with Digest credentials, the keep-alive answered, and
// H.264 over interleaved TCP and through the HTTP tunnel decoded by ffprobe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtsp/rtspclient.h"
#include "support/ffprobe.h"
#include "support/gst_server.h"
#include "support/rtsp_session.h"
#include "support/zrtime.h"

namespace {

bool Playing(const zrtest::SessionDriver& s) {
    return s.events.Has(STREAM_EVENT_STATE, 0);
}

// Keeps the bytes of every video frame, in order.
class VideoSink : public CZrObject {
public:
    int32_t OnEvent(CZrObject*, uint32_t code, void* data, void*) {
        if (code != STREAM_EVENT_FRAME || data == nullptr) return 0;
        CPacket* packet = static_cast<CPacket*>(data);
        if (!packet->FrameIsVideo()) return 0;
        if (bytes.empty() && !packet->FrameIsKey()) return 0;  // start at a key frame
        bytes.append(reinterpret_cast<const char*>(packet->FrameGetData()),
                     packet->FrameGetLength());
        ++frames;
        return 0;
    }
    std::string bytes;
    int frames = 0;
};

}  // namespace

class RtspGst : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zrtest::GstServer::Available()) GTEST_SKIP() << "gst-rtsp-server not installed";
    }
};

TEST_F(RtspGst, PlaysWithEachAuthenticationAndKeepsAlive) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* userinfo;
    } cases[] = {
        {"open", {}, ""},
        {"basic", {"--auth", "basic", "--user", "u", "--password", "p"}, "u:p"},
        {"digest", {"--auth", "digest", "--user", "u", "--password", "p"}, "u:p"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        zrtest::GstServer server(k.args);
        ASSERT_TRUE(server.Start()) << "server did not report READY";
        zrtest::SessionDriver session;
        ASSERT_EQ(session.Connect(server.Url("/h264", "rtsp", k.userinfo)), 0);
        ASSERT_TRUE(session.PollUntil([&] { return Playing(session); }, 15000))
            << "last pass " << session.lastPoll;
        ASSERT_TRUE(session.PollUntil([&] { return session.events.Frames() >= 5; }, 15000));

        // Run the keep-alive timer out; the frames keep re-arming the data timer meanwhile.
        uint32_t interval = session.client->keepAliveTimer.duration;
        EXPECT_GE(interval, 10000u);
        // The request and its answer may both pass between two looks at the state, so the
        // keep-alive shows as a CSeq consumed and the timer armed again by the reply.
        const uint16_t cseqBefore = session.client->cseq;
        CZrTime::AdvanceForTest(interval);
        session.client->dataTimer.Setup(CRTSPClient::kFrameDataTimeoutMs);
        ASSERT_TRUE(session.PollUntil(
            [&] {
                return session.client->cseq != cseqBefore &&
                       session.client->state == RTSP_IDLE &&
                       session.client->keepAliveTimer.duration == interval;
            },
            10000));
        EXPECT_FALSE(session.failed);
        session.Stop();
    }
}

// H.264 frames through interleaved TCP and through the HTTP tunnel, decoded by a peer decoder.
TEST_F(RtspGst, H264DecodesOverTcpAndTunnel) {
    if (!zrtest::FfprobeAvailable()) GTEST_SKIP() << "ffprobe not installed";
    zrtest::GstServer server;
    ASSERT_TRUE(server.Start()) << "server did not report READY";
    for (const char* scheme : {"rtsp", "rtsph"}) {
        SCOPED_TRACE(scheme);
        zrtest::SessionDriver session;
        VideoSink sink;
        session.client->Attach(&sink, static_cast<ZrSignalHandler>(&VideoSink::OnEvent));
        ASSERT_EQ(session.Connect(server.Url("/h264", scheme)), 0);
        ASSERT_TRUE(session.PollUntil([&] { return sink.frames >= 50; }, 20000))
            << "frames " << sink.frames << ", last pass " << session.lastPoll;
        EXPECT_EQ(session.client->transportMode,
                  std::string(scheme) == "rtsph" ? TRANSPORT_HTTP : TRANSPORT_TCP);
        session.Stop();
        session.client->Detach(&sink, static_cast<ZrSignalHandler>(&VideoSink::OnEvent));

        zrtest::ProbeResult r = zrtest::FfprobeBytes(sink.bytes.data(), sink.bytes.size(), ".h264");
        ASSERT_TRUE(r.ran) << r.stderrText;
        EXPECT_FALSE(r.errors) << r.stderrText;
        ASSERT_NE(r.Video(), nullptr);
        EXPECT_EQ(r.Video()->codecName, "h264");
        EXPECT_EQ(r.Video()->width, 640);
        EXPECT_EQ(r.Video()->height, 480);
        EXPECT_GE(r.Video()->frames, 45);
    }
}
