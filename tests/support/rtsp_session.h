// Test helpers for driving one CRTSPClient by hand, on the test's own thread, without the worker
// pool: connect (the steps Start and the pool callback take), run passes until a condition holds,
// record the events and diagnostics.
//
//     zrtest::SessionDriver session;
//     ASSERT_EQ(session.Connect(server.Url("/live")), 0);   // OnStart: DESCRIBE queued
//     ASSERT_TRUE(session.PollUntil([&] { return session.client->state == RTSP_IDLE; }, 5000));
//     EXPECT_TRUE(session.events.Has(STREAM_EVENT_STATE, 0));
#ifndef TESTS_SUPPORT_RTSP_SESSION_H
#define TESTS_SUPPORT_RTSP_SESSION_H

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZrRtsp.h"
#include "rtsp/rtspclient.h"

namespace zrtest {

// Records the events of a stream (code, error value of the message; frames count apart).
class EventLog : public CZrObject {
public:
    struct Event {
        uint32_t code;
        int32_t error;
    };
    int32_t OnEvent(CZrObject* sender, uint32_t code, void* data, void* extra);
    void AttachTo(IZrStream* stream);
    std::vector<Event> Events() const;  // state and broken events, in order
    bool Has(uint32_t code, int32_t error) const;
    int Count(uint32_t code) const;  // any code, frames included
    int Frames() const { return Count(STREAM_EVENT_FRAME); }
    // The frames delivered, in order: frame type, codec and bytes.
    struct Frame {
        uint8_t type;
        uint8_t codec;
        std::string data;
    };
    std::vector<Frame> FrameList() const;
    void Clear();

private:
    mutable std::mutex lock;
    std::vector<Event> events;
    std::vector<Frame> frameList;
    int frames = 0;
};

// Collects every ZrPrintf line while it lives (one capture at a time).
class PrintCapture {
public:
    PrintCapture();
    ~PrintCapture();
    std::vector<std::string> Lines() const;
    bool Contains(const std::string& text) const;  // a line holds text
    int Count(const std::string& text) const;
};

class SessionDriver {
public:
    // Drives the given client (a test's own subclass, owned from here on), or a new one.
    explicit SessionDriver(CRTSPClient* own = nullptr);
    ~SessionDriver();  // Stop()

    // Sets the URL and the transport mode from its scheme as Start does, then OnStart.
    // Returns the result of OnStart.
    int32_t Connect(const std::string& url);
    // Runs passes (Poll; a failed pass runs OnStop and posts STREAM_EVENT_BROKEN as the pool
    // callback does) until pred holds, for at most timeoutMs. False on timeout or when a pass
    // failed before pred held; lastPoll keeps the failing pass's result.
    bool PollUntil(const std::function<bool()>& pred, int timeoutMs);
    // Runs passes for this long regardless (to show that something does not happen).
    void PollFor(int ms);
    // OnStop (TEARDOWN when a session exists) if connected.
    void Stop();

    CRTSPClient* client = nullptr;
    EventLog events;
    int32_t lastPoll = 0;
    bool failed = false;  // a pass failed
};

// A client whose control connection is one end of a socketpair, for unit tests of the receive
// walk and the state machine: the test plays the server on `peer`.
//
//     zrtest::PairedClient c;                     // rtsp://127.0.0.1:8554/live, TRANSPORT_TCP
//     c.client->SendDescribe();
//     EXPECT_EQ(c.TakeSent(), "DESCRIBE ...");     // the send buffer, emptied as if written
//     EXPECT_EQ(c.Receive(reply), 0);              // bytes to the client, then its OnRecv
// The messages of a client's byte stream without the interleaved frames that lie between them,
// which go to frames (when not null) in order.
std::string WithoutInterleaved(const std::string& bytes, std::vector<std::string>* frames);
// The same stream cut into its pieces in order: each message and each interleaved frame.
std::vector<std::string> StreamPieces(const std::string& bytes);

class PairedClient {
public:
    explicit PairedClient(const std::string& url = "rtsp://127.0.0.1:8554/live",
                          int32_t mode = TRANSPORT_TCP);
    ~PairedClient();
    // Writes bytes to the client's connection and runs OnRecv until they are all read (or it
    // fails). Returns the first non-zero result of OnRecv, else 0.
    int32_t Receive(const std::string& bytes);
    // The client's send buffer, emptied as if it had been written, and what the client wrote
    // on the connection itself (TEARDOWN) within timeoutMs: the messages, with the interleaved
    // frames between them (its RTCP reports) taken out into `interleaved`.
    std::string TakeSent();
    std::string ReadPeer(int timeoutMs = 200);
    std::vector<std::string> interleaved;  // each frame whole: '$', channel, length, packet
    // The receive buffer's unconsumed bytes.
    std::string Buffered() const;

    CRTSPClient* client = nullptr;
    int peer = -1;
    EventLog events;
};

}  // namespace zrtest

#endif
