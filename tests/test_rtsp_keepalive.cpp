// The keep-alive against cameras that count different methods: each row a camera that enforces
// its session timeout (only an accepted request renews the session; when it passes the camera
// drops the session and closes the connection), three timeouts on one session with frames
// flowing. The module starts with SET_PARAMETER and moves on to GET_PARAMETER, then OPTIONS,
// after a refusal or a keep-alive left unanswered for half an interval; the method that worked
// is kept for the session and its reconnects, and forgotten at Start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/camera_rig.h"
#include "support/fault_rig.h"
#include "support/rtsp_session.h"

using zrtest::Camera;
using zrtest::KeepAliveAnswer;
using zrtest::WatchedClient;

namespace {

const int kTimeoutS = 4;  // keep-alive every 2 s, an answer awaited 1 s

KeepAliveAnswer Refuse(int status, bool stale = false) {
    KeepAliveAnswer a;
    a.status = status;
    a.staleCSeq = stale;
    a.renews = false;
    return a;
}

KeepAliveAnswer Silent() {
    KeepAliveAnswer a;
    a.silent = true;
    return a;
}

KeepAliveAnswer AnsweredNotCounted() {
    KeepAliveAnswer a;
    a.renews = false;
    return a;
}

// Runs of the same method in the keep-alives sent, in order.
std::vector<std::string> MethodRuns(const std::vector<Camera::Seen>& keepAlives) {
    std::vector<std::string> runs;
    for (const Camera::Seen& s : keepAlives)
        if (runs.empty() || runs.back() != s.method) runs.push_back(s.method);
    return runs;
}

}  // namespace

TEST(KeepAlive, CameraTable) {
    struct Row {
        const char* name;
        KeepAliveAnswer set, get, options;
        std::vector<std::string> runs;  // the methods used, in order
    } rows[] = {
        {"SET_PARAMETER 400 with the previous CSeq",
         Refuse(400, true),
         {},
         {},
         {"SET_PARAMETER", "GET_PARAMETER"}},
        {"SET_PARAMETER 405", Refuse(405), {}, {}, {"SET_PARAMETER", "GET_PARAMETER"}},
        {"SET_PARAMETER 501", Refuse(501), {}, {}, {"SET_PARAMETER", "GET_PARAMETER"}},
        {"SET and GET refused, OPTIONS accepted",
         Refuse(451),
         Refuse(501),
         {},
         {"SET_PARAMETER", "GET_PARAMETER", "OPTIONS"}},
        {"SET_PARAMETER never answered", Silent(), {}, {}, {"SET_PARAMETER", "GET_PARAMETER"}},
        // 454 to SET_PARAMETER; OPTIONS answered but not counted either.
        {"only GET_PARAMETER counted",
         Refuse(454),
         {},
         AnsweredNotCounted(),
         {"SET_PARAMETER", "GET_PARAMETER"}},
        {"SET_PARAMETER accepted", {}, {}, {}, {"SET_PARAMETER"}},
    };
    std::vector<std::unique_ptr<Camera>> cameras;
    std::vector<WatchedClient*> clients;
    // All rows at once, each its own camera and stream on the one worker.
    for (const Row& row : rows) {
        Camera::Options o;
        o.timeoutS = kTimeoutS;
        o.enforce = true;
        o.set = row.set;
        o.get = row.get;
        o.options = row.options;
        cameras.push_back(std::make_unique<Camera>(o));
        ASSERT_TRUE(cameras.back()->Start());
        clients.push_back(new WatchedClient(false));
        clients.back()->SetUrl(cameras.back()->Url("rtsp").c_str());
        ASSERT_EQ(clients.back()->Start(), 0);
    }
    for (WatchedClient* c : clients)
        ASSERT_GE(c->WaitNote(STREAM_EVENT_STATE, 0, 0, 10000), 0) << c->Describe();
    // Three timeouts and a little more.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kTimeoutS * 1000 + 500));
    std::vector<size_t> framesBefore;
    for (WatchedClient* c : clients)
        framesBefore.push_back(c->FrameCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const Camera& camera = *cameras[i];
        WatchedClient* c = clients[i];
        EXPECT_EQ(camera.Expired(), 0) << "the camera dropped the session";
        EXPECT_EQ(camera.server.ConnectionCount(), 1);
        EXPECT_EQ(c->Count(STREAM_EVENT_BROKEN), 0) << c->Describe();
        EXPECT_GT(c->FrameCount(), framesBefore[i]) << "frames stopped";
        const std::vector<Camera::Seen> keepAlives = camera.KeepAlives();
        EXPECT_EQ(MethodRuns(keepAlives), rows[i].runs);
        // The method that worked stays: at least three renewals with it.
        size_t last = 0;
        for (const Camera::Seen& s : keepAlives)
            last += s.method == rows[i].runs.back();
        EXPECT_GE(last, 3u);
        // After a refusal the next method goes out at once.
        for (size_t k = 0; k + 1 < keepAlives.size(); ++k) {
            if (keepAlives[k].status < 400 || keepAlives[k + 1].method == keepAlives[k].method)
                continue;
            EXPECT_LT(keepAlives[k + 1].atMs - keepAlives[k].atMs, 1000)
                << keepAlives[k].method << " refused " << keepAlives[k].status;
        }
    }
    for (WatchedClient* c : clients)
        c->Release();
}

// The method that worked stays over a reconnect of the session, and a Start begins again with
// SET_PARAMETER.
TEST(KeepAlive, MethodKeptOverReconnectsForgottenAtStart) {
    zrtest::Bystander bystander;  // wakes the worker as the test clock moves on
    ASSERT_TRUE(bystander.Start());
    Camera::Options o;
    o.timeoutS = 2;  // keep-alive every 1 s
    o.set = Refuse(405);
    Camera camera(o);
    ASSERT_TRUE(camera.Start());
    WatchedClient* c = new WatchedClient(false);
    c->SetUrl(camera.Url("rtsp").c_str());
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(zrtest::WaitUntil([&] { return camera.LogOf("GET_PARAMETER").size() >= 2; }, 8000));

    // The camera closes the connection; the reconnect delay is passed on the test clock.
    ASSERT_TRUE(camera.server.CloseConnection(0));
    ASSERT_GE(c->WaitNote(STREAM_EVENT_BROKEN, 0, 0, 5000, true), 0) << c->Describe();
    ASSERT_TRUE(zrtest::AdvanceClock(CRTSPClient::kReconnectDelayMs, bystander));
    ASSERT_TRUE(zrtest::WaitUntil(
        [&] {
            for (const Camera::Seen& s : camera.KeepAlives())
                if (s.connection == 1) return true;
            return false;
        },
        8000));
    for (const Camera::Seen& s : camera.KeepAlives()) {
        if (s.connection == 1) {
            EXPECT_EQ(s.method, "GET_PARAMETER");
        }
    }

    c->Stop();
    ASSERT_EQ(c->Start(), 0);
    ASSERT_TRUE(zrtest::WaitUntil(
        [&] {
            for (const Camera::Seen& s : camera.KeepAlives())
                if (s.connection == 2) return true;
            return false;
        },
        8000));
    for (const Camera::Seen& s : camera.KeepAlives())
        if (s.connection == 2) {
            EXPECT_EQ(s.method, "SET_PARAMETER");
            break;
        }
    c->Release();
    bystander.Check();
}
