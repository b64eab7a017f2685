// Helpers for fault and load tests of live sessions on the module's worker:
//
// - WatchedClient: a stream that records every Notify with its raw return code (-15, -2...,
//   before the event maps it) and every frame it delivers, with bounded waits on both.
//   TimedClient adds when each frame reached the host.
// - RtpStream: the packets of one H.264 stream, sequence number and timestamp running on.
// - Bystander: a second stream on the same worker, fed one frame at a time by its own scripted
//   server. Pump() sends a frame and waits until it is delivered, which shows that the worker is
//   still serving other streams; it also serves as a barrier, since the one worker thread can
//   only deliver it after the callback that was running has returned.
// - AdvanceClock: moves the test clock in 1000 ms steps, pumping the bystander at each step, so
//   that its own data timer never runs out while another session's timers are pushed on.
#ifndef TESTS_SUPPORT_FAULT_RIG_H
#define TESTS_SUPPORT_FAULT_RIG_H

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZrRtsp.h"
#include "rtp/rtpmedia.h"
#include "rtsp/rtspclient.h"
#include "support/scripted_server.h"
#include "support/zrtime.h"

namespace zrtest {

class WatchedClient : public CRTSPClient {
public:
    struct Note {
        uint32_t code;
        int32_t result;  // as given to Notify, not yet mapped to the event's error value
        uint64_t atMs;   // CZrTime::GetTimeMS (the test clock) when it was posted
    };
    struct Frame {
        uint8_t type;
        std::string data;
    };

    explicit WatchedClient(bool keepFrames = true) : keepFrames(keepFrames) {}

    int32_t Notify(uint32_t code, int32_t result) override {
        {
            std::lock_guard<std::mutex> guard(lock);
            notes.push_back(Note{code, result, CZrTime::GetTimeMS()});
        }
        changed.notify_all();
        return CRTSPClient::Notify(code, result);
    }
    int32_t OnFrame(CPacket* packet) override {
        if (packet != nullptr) {
            std::lock_guard<std::mutex> guard(lock);
            ++frameCount;
            lastFrameMs = CZrTime::GetTimeMS();
            if (keepFrames)
                frames.push_back(
                    Frame{packet->FrameGetType(),
                          std::string(reinterpret_cast<const char*>(packet->FrameGetData()),
                                      packet->FrameGetLength())});
        }
        changed.notify_all();
        return CRTSPClient::OnFrame(packet);
    }

    std::vector<Note> Notes() const {
        std::lock_guard<std::mutex> guard(lock);
        return notes;
    }
    std::vector<Frame> Frames() const {
        std::lock_guard<std::mutex> guard(lock);
        return frames;
    }
    size_t FrameCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return frameCount;
    }
    // The test clock when the last frame was delivered, 0 before the first.
    uint64_t LastFrameMs() const {
        std::lock_guard<std::mutex> guard(lock);
        return lastFrameMs;
    }
    size_t NoteCount() const {
        std::lock_guard<std::mutex> guard(lock);
        return notes.size();
    }
    // Index of the first note at or after `from` with this code (and result, unless `anyResult`),
    // or -1.
    int Find(uint32_t code, int32_t result, size_t from = 0, bool anyResult = false) const {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = from; i < notes.size(); ++i)
            if (notes[i].code == code && (anyResult || notes[i].result == result)) return int(i);
        return -1;
    }
    int Count(uint32_t code) const {
        std::lock_guard<std::mutex> guard(lock);
        int n = 0;
        for (const Note& note : notes)
            n += note.code == code;
        return n;
    }
    // Waits (bounded) for a note with this code and result at or after `from`; its index or -1.
    int WaitNote(uint32_t code, int32_t result, size_t from = 0, int ms = 10000,
                 bool anyResult = false) const {
        std::unique_lock<std::mutex> guard(lock);
        int found = -1;
        changed.wait_for(guard, std::chrono::milliseconds(ms), [&] {
            for (size_t i = from; i < notes.size(); ++i)
                if (notes[i].code == code && (anyResult || notes[i].result == result)) {
                    found = int(i);
                    return true;
                }
            return false;
        });
        return found;
    }
    bool WaitFrames(size_t n, int ms = 10000) const {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms),
                                [&] { return frameCount >= n; });
    }
    std::string Describe() const {
        std::lock_guard<std::mutex> guard(lock);
        std::string out;
        for (const Note& n : notes)
            out += std::to_string(n.code) + "/" + std::to_string(n.result) + " ";
        return out + "frames " + std::to_string(frameCount);
    }

private:
    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::vector<Note> notes;
    std::vector<Frame> frames;
    size_t frameCount = 0;
    uint64_t lastFrameMs = 0;
    bool keepFrames;
};

// A stream that records when each frame reached the host (steady clock).
class TimedClient : public WatchedClient {
public:
    using Clock = std::chrono::steady_clock;

    TimedClient() : WatchedClient(false) {}
    int32_t OnFrame(CPacket* packet) override {
        {
            std::lock_guard<std::mutex> guard(timesLock);
            times.push_back(Clock::now());
        }
        return WatchedClient::OnFrame(packet);
    }
    // The longest time in ms between two deliveries.
    int64_t LongestGap() const {
        std::lock_guard<std::mutex> guard(timesLock);
        int64_t longest = 0;
        for (size_t i = 1; i < times.size(); ++i)
            longest = std::max<int64_t>(longest, Ms(times[i] - times[i - 1]));
        return longest;
    }
    // The longest time in ms between two deliveries at or after `from`, the wait since the
    // last one included.
    int64_t LongestGapSince(Clock::time_point from) const {
        std::lock_guard<std::mutex> guard(timesLock);
        Clock::time_point last = from;
        int64_t longest = 0;
        for (const Clock::time_point& t : times) {
            if (t < from) continue;
            longest = std::max<int64_t>(longest, Ms(t - last));
            last = t;
        }
        return std::max<int64_t>(longest, Ms(Clock::now() - last));
    }

private:
    static int64_t Ms(Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    }
    mutable std::mutex timesLock;
    std::vector<Clock::time_point> times;
};

// NAL units that name themselves: header byte, slice header byte, then the id in two bytes and
// filler derived from it.
inline std::string IdNal(bool idr, uint32_t id, size_t size = 24) {
    std::string nal;
    nal += char(idr ? 0x65 : 0x41);
    nal += char(0x88);
    nal += char(id >> 8);
    nal += char(id);
    while (nal.size() < size)
        nal += char(uint8_t(id * 7 + nal.size()));
    return nal;
}

// Packets of one RTP stream: each call to Packet takes the next sequence number; Frame moves
// the timestamp on by one frame interval.
struct RtpStream {
    uint8_t payloadType = 96;
    uint16_t sequence = 1000;
    uint32_t timestamp = 90000;
    uint32_t ssrc = 0x11223344;

    std::string Packet(const std::string& payload, bool marker = true) {
        return RtpPacket(payloadType, sequence++, timestamp, marker, payload, ssrc);
    }
    // One single-NAL frame, interleaved on channel 0.
    std::string Frame(const std::string& nal) {
        std::string out = Interleaved(0, Packet(nal));
        timestamp += 3600;
        return out;
    }
};

// The delivered frame holds this NAL unit as its last unit.
inline bool EndsWithUnit(const std::string& frame, const std::string& nal) {
    return frame.size() >= nal.size() + 3 &&
           frame.compare(frame.size() - nal.size(), nal.size(), nal) == 0 &&
           frame.compare(frame.size() - nal.size() - 3, 3, std::string("\0\0\1", 3)) == 0;
}

class Bystander {
public:
    // Starts the stream and waits until it plays and has delivered its first frames: once the
    // track has seen the marker end kMarkerMatches frames, each frame is delivered as soon as
    // its packet is read.
    bool Start() {
        server.OnRequest(StandardScript(SimpleSdp(false)));
        if (server.Start() != 0) return false;
        client = new WatchedClient(false);
        client->SetUrl(server.Url("/bystander").c_str());
        if (client->Start() != 0) return false;
        if (client->WaitNote(STREAM_EVENT_STATE, 0) < 0) return false;
        while (sent < CRTPMedia::kMarkerMatches)
            server.SendRaw(stream.Frame(IdNal(true, uint32_t(sent++))));
        return Pump();
    }
    // Sends one frame; true once it has been delivered.
    bool Pump() {
        server.SendRaw(stream.Frame(IdNal(true, uint32_t(sent))));
        ++sent;
        return client->WaitFrames(sent, 10000);
    }
    // The stream never failed and lost nothing.
    void Check() const {
        EXPECT_EQ(client->Count(STREAM_EVENT_BROKEN), 0) << client->Describe();
        EXPECT_EQ(client->FrameCount(), sent);
    }
    ~Bystander() {
        if (client != nullptr) client->Release();
    }

    ScriptedServer server;
    WatchedClient* client = nullptr;
    RtpStream stream;
    size_t sent = 0;
};

// Moves the test clock on by ms in 1000 ms steps; the bystander delivers a frame at each step.
inline bool AdvanceClock(uint64_t ms, Bystander& bystander) {
    for (uint64_t done = 0; done < ms; done += 1000) {
        CZrTime::AdvanceForTest(ms - done < 1000 ? ms - done : 1000);
        if (!bystander.Pump()) return false;
    }
    return true;
}

// The same up to a moment of the test clock: the real time the pumps take counts towards it, so
// that hundreds of steps end where they should.
inline bool AdvanceClockTo(uint64_t targetMs, Bystander& bystander) {
    for (int steps = 0; steps < 100000; ++steps) {
        const uint64_t now = CZrTime::GetTimeMS();
        if (now >= targetMs) return true;
        CZrTime::AdvanceForTest(targetMs - now < 1000 ? targetMs - now : 1000);
        if (!bystander.Pump()) return false;
    }
    return false;
}

}  // namespace zrtest

#endif
