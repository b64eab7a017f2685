/*
 * Drives a single RTSP client on the caller's own thread and records what it reports.
 * SessionDriver connects and repeats Poll until a condition holds, a pass fails or time runs out.
 * PairedClient puts one end of a socketpair in place of the connection, so a test writes the
 * server's bytes itself and reads the client's output from the send buffer or the peer end. Both
 * attach an EventLog and detach it before the client is deleted.
 */
#include "support/rtsp_session.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/zrprintf.h"

namespace zrtest {

namespace {

// File-wide because the print hook is a plain function with no object to write to, so all captures
// share this one list.
std::mutex printLock;
std::vector<std::string> printLines;

void PrintHook(const char* text) {
    std::lock_guard<std::mutex> guard(printLock);
    printLines.emplace_back(text != nullptr ? text : "");
}

}  // namespace

// The frame's bytes are copied under the lock, so the log keeps no pointer into the packet. A
// frame event without a packet raises the count but adds nothing to frameList, and another event
// without a message is logged with error 0.
int32_t EventLog::OnEvent(CZrObject*, uint32_t code, void* data, void*) {
    std::lock_guard<std::mutex> guard(lock);
    if (code == STREAM_EVENT_FRAME) {
        ++frames;
        const CPacket* packet = static_cast<const CPacket*>(data);
        if (packet != nullptr)
            frameList.push_back(
                Frame{packet->FrameGetType(), packet->FrameGetCodec(),
                      std::string(reinterpret_cast<const char*>(packet->FrameGetData()),
                                  packet->FrameGetLength())});
        return 0;
    }
    int32_t error = data != nullptr ? static_cast<CZrMsg*>(data)->GetError() : 0;
    events.push_back(Event{code, error});
    return 0;
}

void EventLog::AttachTo(IZrStream* stream) {
    stream->Attach(this, static_cast<ZrSignalHandler>(&EventLog::OnEvent));
}

std::vector<EventLog::Event> EventLog::Events() const {
    std::lock_guard<std::mutex> guard(lock);
    return events;
}

std::vector<EventLog::Frame> EventLog::FrameList() const {
    std::lock_guard<std::mutex> guard(lock);
    return frameList;
}

bool EventLog::Has(uint32_t code, int32_t error) const {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& e : events)
        if (e.code == code && e.error == error) return true;
    return false;
}

int EventLog::Count(uint32_t code) const {
    std::lock_guard<std::mutex> guard(lock);
    if (code == STREAM_EVENT_FRAME) return frames;
    int n = 0;
    for (const auto& e : events)
        if (e.code == code) ++n;
    return n;
}

void EventLog::Clear() {
    std::lock_guard<std::mutex> guard(lock);
    events.clear();
    frameList.clear();
    frames = 0;
}

// Old lines are cleared before the hook is set; the other way round, lines already captured could
// be lost.
PrintCapture::PrintCapture() {
    {
        std::lock_guard<std::mutex> guard(printLock);
        printLines.clear();
    }
    ZrSetPrintHook(PrintHook);
}

PrintCapture::~PrintCapture() {
    ZrSetPrintHook(nullptr);
}

std::vector<std::string> PrintCapture::Lines() const {
    std::lock_guard<std::mutex> guard(printLock);
    return printLines;
}

bool PrintCapture::Contains(const std::string& text) const {
    return Count(text) > 0;
}

int PrintCapture::Count(const std::string& text) const {
    std::lock_guard<std::mutex> guard(printLock);
    int n = 0;
    for (const auto& l : printLines)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

SessionDriver::SessionDriver(CRTSPClient* own)
    : client(own != nullptr ? own : new CRTSPClient()) {
    events.AttachTo(client);
}

// Stop comes first, while events is still attached, so what OnStop reports is logged. Detach takes
// the same object and handler that AttachTo gave.
SessionDriver::~SessionDriver() {
    Stop();
    client->Detach(&events, static_cast<ZrSignalHandler>(&EventLog::OnEvent));
    delete client;
}

int32_t SessionDriver::Connect(const std::string& text) {
    client->SetUrl(text.c_str());
    static const struct {
        const char* scheme;
        int32_t mode;
    } kSchemes[] = {{"rtspu://", TRANSPORT_UDP},
                    {"rtspm://", TRANSPORT_MULTICAST},
                    {"rtsph://", TRANSPORT_HTTP},
                    {"rtsp://", TRANSPORT_TCP}};
    std::string rest = text;
    for (const auto& s : kSchemes) {
        if (text.compare(0, std::strlen(s.scheme), s.scheme) == 0) {
            client->transportMode = s.mode;
            rest = "rtsp://" + text.substr(std::strlen(s.scheme));
            break;
        }
    }
    client->SetUrl(rest.c_str());
    client->GetRecvBuf().Init(CRTSPClient::kRecvBufferSize);
    failed = false;
    return client->OnStart();
}

// pred is tested before the first pass, so a condition that already holds costs no Poll. It is
// tested again on the way out, since the broken event posted after a failure may have made it
// true.
bool SessionDriver::PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (failed || client->GetPhase() == PHASE_WAITING) return pred();
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        int32_t r = client->Poll();
        if (r < 0) {
            lastPoll = r;
            failed = true;
            client->OnStop();
            client->Notify(STREAM_EVENT_BROKEN, ZR_ERROR);
            return pred();
        }
        // Only an idle pass sleeps; a positive result leads straight into the next pass.
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The predicate never holds, so the loop ends on the time limit, a failed pass or PHASE_WAITING.
void SessionDriver::PollFor(int ms) {
    PollUntil([] { return false; }, ms);
}

void SessionDriver::Stop() {
    if (client->GetPhase() != PHASE_WAITING) client->OnStop();
}

PairedClient::PairedClient(const std::string& url, int32_t mode) : client(new CRTSPClient()) {
    events.AttachTo(client);
    client->SetUrl(url.c_str());
    client->transportMode = mode;
    client->GetRecvBuf().Init(CRTSPClient::kRecvBufferSize);
    int pair[2] = {-1, -1};
    // pair[0] is the client's end and pair[1] the test's. Buffers of 1 << 20 = 1048576 bytes are
    // asked for because Receive writes its whole input before the client reads any of it, on the
    // same thread.
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0) {
        int size = 1 << 20;
        setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
        setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
        CZrSocket::EnableBlock(pair[0], false);
        client->control.handle = pair[0];
        peer = pair[1];
    }
}

PairedClient::~PairedClient() {
    client->Detach(&events, static_cast<ZrSignalHandler>(&EventLog::OnEvent));
    delete client;  // closes its end
    if (peer >= 0) close(peer);
}

int32_t PairedClient::Receive(const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        at += size_t(n);
    }
    ZrPollSet set;
    set.handle = client->control.handle;
    set.ready = true;
    // FIONREAD tells whether bytes are still unread, so OnRecv runs until the socket is empty. The
    // limit of 10000 rounds ends the loop if OnRecv keeps returning 0 without reading.
    for (int guard = 0; guard < 10000; ++guard) {
        int pending = 0;
        if (ioctl(client->control.handle, FIONREAD, &pending) != 0 || pending <= 0) return 0;
        int32_t r = client->OnRecv(&set);
        if (r != 0) return r;
    }
    return 0;
}

// Cuts by the lengths in the stream itself: a frame starting '$', 1, 0, 8 is 4 + 8 = 12 bytes
// long. Each piece holds at least one byte, so the loop moves on, and a piece cut short by the end
// of the input is returned as far as it goes.
std::vector<std::string> StreamPieces(const std::string& bytes) {
    std::vector<std::string> pieces;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n;
        if (bytes[at] == '$' && at + 4 <= bytes.size()) {
            n = 4 + ((uint8_t(bytes[at + 2]) << 8) | uint8_t(bytes[at + 3]));
        } else {
            // A message: its head, then Content-Length bytes of body.
            const size_t end = bytes.find("\r\n\r\n", at);
            if (end == std::string::npos) {
                n = bytes.size() - at;
            } else {
                const std::string head = bytes.substr(at, end + 4 - at);
                size_t length = 0;
                // The leading line break keeps longer header names with the same ending from
                // matching; 17 is the length of the searched text.
                const size_t field = head.find("\r\nContent-Length:");
                if (field != std::string::npos)
                    length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
                n = head.size() + length;
            }
        }
        n = std::min(n, bytes.size() - at);
        pieces.push_back(bytes.substr(at, n));
        at += n;
    }
    return pieces;
}

std::string WithoutInterleaved(const std::string& bytes, std::vector<std::string>* frames) {
    std::string out;
    for (const std::string& piece : StreamPieces(bytes)) {
        if (piece[0] == '$' && piece.size() >= 4) {
            if (frames != nullptr) frames->push_back(piece);
        } else {
            out += piece;
        }
    }
    return out;
}

std::string PairedClient::TakeSent() {
    CZrString& out = client->GetSendBuf();
    // The length is passed because interleaved frames are binary and may hold zero bytes.
    std::string text(out.c_str(), out.length);
    out.Empty(false);
    return WithoutInterleaved(text, &interleaved);
}

std::string PairedClient::ReadPeer(int timeoutMs) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{peer, POLLIN, 0};
        // Once something has arrived, 10 ms of quiet ends the read; before that the wait goes on
        // to the deadline.
        if (poll(&p, 1, 10) <= 0) {
            if (!out.empty()) break;
            continue;
        }
        char buffer[4096];
        ssize_t n = recv(peer, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    return WithoutInterleaved(out, &interleaved);
}

std::string PairedClient::Buffered() const {
    const CZrString& in = const_cast<CRTSPClient*>(client)->GetRecvBuf();
    return std::string(in.c_str(), in.length);
}

}  // namespace zrtest
