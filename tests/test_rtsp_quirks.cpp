// The control connection as cameras write it, end to end against the scripted server: each case
// alters the well-behaved server's bytes the way some cameras do, and the session must still
// play, deliver every frame exactly and send PLAY as a well-formed session does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rtsp/rtspclient.h"
#include "support/rtsp_session.h"
#include "support/scripted_server.h"
#include "support/row_name.h"

using zrtest::Request;

namespace {

const int kWaitMs = 5000;
const int kFrames = 3;  // frames expected of each track; one packet more is sent

// Removes every header line that begins with name (and its line end) from a reply.
std::string DropHeader(std::string reply, const std::string& name) {
    for (size_t at; (at = reply.find("\r\n" + name)) != std::string::npos;)
        reply.erase(at + 2, reply.find("\r\n", at + 2) + 2 - (at + 2));
    return reply;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

struct QuirkCase {
    const char* name;
    // Turns the well-behaved server's reply to a request into the camera's.
    std::function<std::string(const Request&, const std::string&)> edit;
    const char* afterFrame;  // written after every interleaved frame
    bool playHasSession;
};

const QuirkCase kQuirks[] = {
    {"well-formed", [](const Request&, const std::string& r) { return r; }, "", true},
    {"blank line after every frame and before every reply",
     [](const Request&, const std::string& r) { return "\r\n" + r; }, "\r\n", true},
    {"bare line feeds after frames", [](const Request&, const std::string& r) { return r; }, "\n\n",
     true},
    {"Content-Type with a charset",
     [](const Request& q, const std::string& r) {
         if (q.method != "DESCRIBE") return r;
         return ReplaceAll(r, "Content-Type: application/sdp\r\n",
                           "Content-Type: application/sdp; charset=utf-8\r\n");
     },
     "", true},
    {"SETUP replies without Session",
     [](const Request& q, const std::string& r) {
         return q.method == "SETUP" ? DropHeader(r, "Session:") : r;
     },
     "", false},
    {"SETUP replies without interleaved=",
     [](const Request& q, const std::string& r) {
         if (q.method != "SETUP") return r;
         return ReplaceAll(ReplaceAll(r, ";interleaved=0-1", ""), ";interleaved=2-3", "");
     },
     "", true},
};

class RtspQuirk : public ::testing::TestWithParam<QuirkCase> {};

std::string VideoRtp(uint16_t s) {
    // A non-IDR slice per timestamp, unmarked: each frame ends when the next one begins.
    return zrtest::RtpPacket(96, s, 3600u * s, false, std::string("\x41\x9a", 2) + char(s));
}

std::string AudioPayload(uint16_t s) {
    return std::string(160, char(0xD5 + s));
}

TEST_P(RtspQuirk, PlaysAndDeliversEveryFrame) {
    const QuirkCase& c = GetParam();
    zrtest::ScriptedServer server;
    zrtest::Handler standard = zrtest::StandardScript(zrtest::SimpleSdp(true));
    server.OnRequest([&c, standard](const Request& r) { return c.edit(r, standard(r)); });
    ASSERT_EQ(server.Start(), 0);
    zrtest::SessionDriver session;
    ASSERT_EQ(session.Connect(server.Url("/live")), 0);
    ASSERT_TRUE(
        session.PollUntil([&] { return session.events.Has(STREAM_EVENT_STATE, 0); }, kWaitMs))
        << "last pass " << session.lastPoll;

    std::vector<Request> plays = server.RequestsOf("PLAY");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].text, "PLAY " + server.Url("/live") + " RTSP/1.0\r\nCSeq: 4\r\n" +
                                 (c.playHasSession ? "Session: 12345678\r\n" : "") +
                                 "User-Agent: RTSPClient/1.0\r\n\r\n");

    std::string bytes;
    for (uint16_t s = 1; s <= kFrames + 1; ++s) {
        bytes += zrtest::Interleaved(0, VideoRtp(s)) + c.afterFrame;
        bytes += zrtest::Interleaved(
                     2, zrtest::RtpPacket(8, s, 160u * s, false, AudioPayload(s), 0x55667788)) +
                 c.afterFrame;
    }
    ASSERT_TRUE(server.SendRaw(bytes));
    ASSERT_TRUE(session.PollUntil([&] { return session.events.Frames() >= 2 * kFrames; }, kWaitMs))
        << "frames " << session.events.Frames() << ", last pass " << session.lastPoll;
    session.PollFor(20);

    std::vector<std::string> video, audio;
    for (const auto& f : session.events.FrameList()) {
        if (f.codec == CODEC_H264) video.push_back(f.data);
        if (f.codec == CODEC_G711A) audio.push_back(f.data);
    }
    ASSERT_EQ(video.size(), size_t(kFrames));
    ASSERT_EQ(audio.size(), size_t(kFrames));
    for (uint16_t s = 1; s <= kFrames; ++s) {
        SCOPED_TRACE(s);
        std::string slice = std::string("\x41\x9a", 2) + char(s);
        EXPECT_EQ(video[s - 1].substr(video[s - 1].size() - slice.size()), slice);
        EXPECT_EQ(audio[s - 1], AudioPayload(s));
    }
    EXPECT_FALSE(session.failed);
    EXPECT_EQ(session.client->GetRecvBuf().length, 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, RtspQuirk, ::testing::ValuesIn(kQuirks),
                         zrtest::RowName<QuirkCase>);

}  // namespace
