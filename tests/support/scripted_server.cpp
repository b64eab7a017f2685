/*
 * Runs a small RTSP server on its own thread, for tests that decide what it answers. Run polls the
 * wake pipe, the listener and the open connections; bytes pass through ReadFrom and Split into
 * Requests, Handle asks the handler or the reply queue, and the answer waits in an outbox until
 * FlushOutboxes sends it. One lock guards the shared state; the loop lets go of it during poll and
 * while a handler runs, so a handler may queue bytes or read the log itself. Other threads queue
 * bytes under the lock and then wake the loop.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "support/rtp_packet.h"

namespace zrtest {

namespace {

const size_t kReadChunk = 65536;
const int kIdlePollMs = 20;

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return s.substr(b, e - b);
}

// Header lines of a head (the request line excluded), as name and trimmed value.
std::vector<std::pair<std::string, std::string>> HeaderLines(const std::string& head) {
    std::vector<std::pair<std::string, std::string>> out;
    // pos stays on the '\n' before the next line, so starting at the first one skips the request
    // line.
    size_t pos = head.find('\n');
    while (pos != std::string::npos && pos + 1 < head.size()) {
        size_t end = head.find('\n', pos + 1);
        std::string line =
            head.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        pos = end;
        // Only the first colon separates, so a value such as a URL keeps its own. The blank line
        // at the end has none and is dropped.
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        out.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    }
    return out;
}

bool SetNonBlocking(int fd) {
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Decodes whole groups of four base64 characters from the front of text (other characters are
// skipped) and removes them; a partial group stays for the next call.
std::string DecodeGroups(std::string& text) {
    std::string out;
    int group[4];
    int count = 0;
    // End of the last whole group. Given QUJDRA, the characters QUJD yield ABC and RA stays in
    // text; when == follows, RA== yields D.
    size_t consumed = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        int v = c == '=' ? -2 : Base64Value(c);
        // A skipped character in front of a group can go at once. Inside a group it must stay,
        // since an unfinished group is read again from its first character next time.
        if (v == -1) {
            if (count == 0) consumed = i + 1;
            continue;
        }
        group[count++] = v;
        if (count < 4) continue;
        count = 0;
        consumed = i + 1;
        // A '=' is stored as -2, so a negative value marks padding: in the third place the group
        // gives one byte, in the fourth two. Decoding goes on afterwards, so separately padded
        // messages may follow one another.
        if (group[0] < 0 || group[1] < 0) continue;
        // For QUJD the values are 16, 20, 9 and 3: (16 << 2) | (20 >> 4) = 65, which is A.
        out += static_cast<char>((group[0] << 2) | (group[1] >> 4));
        if (group[2] < 0) continue;
        out += static_cast<char>(((group[1] & 15) << 4) | (group[2] >> 2));
        if (group[3] < 0) continue;
        out += static_cast<char>(((group[2] & 3) << 6) | group[3]);
    }
    text.erase(0, consumed);
    return out;
}

}  // namespace

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give an empty string; HasHeader tells them apart.
std::string Request::Header(const std::string& name) const {
    for (const auto& h : HeaderLines(head))
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return h.second;
    return "";
}

bool Request::IsResponse() const {
    return method.compare(0, 5, "RTSP/") == 0 || method.compare(0, 5, "HTTP/") == 0;
}

bool Request::HasHeader(const std::string& name) const {
    return CountHeader(name) > 0;
}

int Request::CountHeader(const std::string& name) const {
    int n = 0;
    for (const auto& h : HeaderLines(head))
        if (strcasecmp(h.first.c_str(), name.c_str()) == 0) ++n;
    return n;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 301:
            return "Moved Permanently";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 454:
            return "Session Not Found";
        case 455:
            return "Method Not Valid in This State";
        case 461:
            return "Unsupported Transport";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Each line in headers must bring its own line break, since the text is inserted as it is. A
// negative cseq leaves out the CSeq line, and an empty body leaves out Content-Length.
std::string ReplyCSeq(int cseq, int status, const std::string& headers, const std::string& body) {
    std::string out = "RTSP/1.0 " + std::to_string(status) + " " + ReasonPhrase(status) + "\r\n";
    if (cseq >= 0) out += "CSeq: " + std::to_string(cseq) + "\r\n";
    out += headers;
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

std::string Reply(const Request& request, int status, const std::string& headers,
                  const std::string& body) {
    return ReplyCSeq(request.cseq, status, headers, body);
}

// The length field has 16 bits, high byte first: 300 bytes give 1 and 44. A payload must stay
// within 65535 bytes for the field to hold its size.
std::string Interleaved(uint8_t channel, const std::string& payload) {
    std::string out;
    out += '$';
    out += static_cast<char>(channel);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
    out += payload;
    return out;
}

std::string RtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, bool marker,
                      const std::string& payload, uint32_t ssrc) {
    // The leading :: picks the packet builder struct; inside this namespace the bare name is this
    // function.
    const std::vector<uint8_t> bytes = ::RtpPacket()
                                           .Pt(payloadType)
                                           .Seq(sequence)
                                           .Ts(timestamp)
                                           .Marker(marker)
                                           .Ssrc(ssrc)
                                           .Payload({payload.begin(), payload.end()})
                                           .Build();
    return std::string(bytes.begin(), bytes.end());
}

std::string Base64Encode(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t v =
            (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left gives two characters and two of padding, so D becomes RA==; two left give
    // three and one, so AB becomes QUI=.
    if (i + 1 == bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    std::string copy = text;
    return DecodeGroups(copy);
}

// The handler owns copies of sdp and options, so it may outlive the caller's. GET and POST are
// tested before the challenges, so a tunnel opens without credentials and the requests inside it
// are the ones challenged.
Handler StandardScript(const std::string& sdp, ScriptOptions options) {
    return [sdp, options](const Request& r) -> std::string {
        if (r.method == "GET")
            return "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                   "Cache-Control: no-cache\r\nPragma: no-cache\r\n\r\n";
        if (r.method == "POST") return "";
        // The mere presence of an Authorization header ends the challenge; its contents are not
        // compared with anything.
        if (!options.challenges.empty() && !r.HasHeader("Authorization")) {
            std::string headers;
            for (const auto& c : options.challenges)
                headers += "WWW-Authenticate: " + c + "\r\n";
            return Reply(r, 401, headers);
        }
        std::string session = "Session: " + options.session;
        if (options.timeout > 0) session += ";timeout=" + std::to_string(options.timeout);
        session += "\r\n";
        if (r.method == "OPTIONS")
            return Reply(r, 200,
                         "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, "
                         "SET_PARAMETER\r\n");
        // The slash added to the URL makes a relative control such as trackID=0 resolve below the
        // stream's path rather than beside it.
        if (r.method == "DESCRIBE")
            return Reply(r, 200,
                         "Content-Type: application/sdp\r\nContent-Base: " + r.url + "/\r\n", sdp);
        if (r.method == "SETUP") {
            std::string transport = r.Header("Transport");
            // The client's Transport is echoed, and ports are added only for client_port without
            // TCP: with serverRtpPort 5000 the line ends in ;server_port=5000-5001.
            if (transport.find("client_port=") != std::string::npos &&
                transport.find("TCP") == std::string::npos)
                transport += ";server_port=" + std::to_string(options.serverRtpPort) + "-" +
                             std::to_string(options.serverRtpPort + 1);
            return Reply(r, 200, session + "Transport: " + transport + "\r\n");
        }
        if (r.method == "PLAY") {
            std::string headers = session + "Range: npt=0.000-\r\n";
            if (!options.rtpInfo.empty()) headers += "RTP-Info: " + options.rtpInfo + "\r\n";
            return Reply(r, 200, headers);
        }
        if (r.method == "GET_PARAMETER" || r.method == "SET_PARAMETER")
            return Reply(r, 200, session);
        if (r.method == "TEARDOWN") return Reply(r, 200);
        return Reply(r, 501);
    };
}

std::string SimpleSdp(bool audio) {
    std::string sdp =
        "v=0\r\n"
        "o=- 1 1 IN IP4 127.0.0.1\r\n"
        "s=Scripted\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "t=0 0\r\n"
        "a=control:*\r\n"
        "m=video 0 RTP/AVP 96\r\n"
        "a=rtpmap:96 H264/90000\r\n"
        "a=fmtp:96 packetization-mode=1;profile-level-id=42001f;"
        "sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
        "a=control:trackID=0\r\n";
    if (audio)
        sdp +=
            "m=audio 0 RTP/AVP 8\r\n"
            "a=rtpmap:8 PCMA/8000\r\n"
            "a=control:trackID=1\r\n";
    return sdp;
}

// Takes no server lock around pred, so pred may call the server's methods.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------

ScriptedServer::ScriptedServer() {}

ScriptedServer::~ScriptedServer() {
    Stop();
}

int64_t ScriptedServer::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Returns 0, or -1 when already running or when a step checked here fails. A wantedPort of 0 lets
// the system choose, and getsockname then tells which port it was.
int ScriptedServer::Start(uint16_t wantedPort) {
    if (running) return -1;
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(listenAddress.c_str(), nullptr, &hints, &found) != 0) return -1;
    sockaddr_storage address{};
    socklen_t size = socklen_t(found->ai_addrlen);
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    const bool v6 = address.ss_family == AF_INET6;
    if (v6)
        reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(wantedPort);
    else
        reinterpret_cast<sockaddr_in&>(address).sin_port = htons(wantedPort);
    listener = socket(address.ss_family, SOCK_STREAM, 0);
    if (listener < 0) return -1;
    int one = 1;
    // Lets a test bind a port again soon after an earlier server used it.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (v6) setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    // Set on the listener, before listen, so that accepted connections take it with their window.
    if (receiveBuffer > 0)
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    sockaddr* bound = reinterpret_cast<sockaddr*>(&address);
    const socklen_t length = size;
    // pipe comes last in the chain, so a failure at any point leaves only the listener to close.
    if (bind(listener, bound, length) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, bound, &size) != 0 || !SetNonBlocking(listener) ||
        pipe(wakePipe) != 0) {
        close(listener);
        listener = -1;
        return -1;
    }
    // The read end must not block because Run drains it until read fails. The write end must not
    // because SetDeaf calls Wake with the lock held, and Run needs that lock to get to draining a
    // full pipe.
    SetNonBlocking(wakePipe[0]);
    SetNonBlocking(wakePipe[1]);
    port = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(address).sin6_port
                    : reinterpret_cast<sockaddr_in&>(address).sin_port);
    // Set before the thread starts, since Run leaves its loop as soon as it sees running false.
    running = true;
    thread = std::thread(&ScriptedServer::Run, this);
    return 0;
}

// Clears running under the lock but releases it before join, because Run needs the lock to notice
// and leave. Descriptors are closed only after join, when the thread can no longer poll them. Must
// not be called from a handler, which runs on the very thread being joined. Requests and
// connections are kept, so they can still be read afterwards.
void ScriptedServer::Stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!running) return;
        running = false;
    }
    Wake();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> guard(lock);
    for (auto& c : connections)
        CloseLocked(*c);
    if (listener >= 0) close(listener);
    listener = -1;
    for (int& fd : wakePipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    changed.notify_all();
}

std::string ScriptedServer::Url(const std::string& path, const std::string& scheme,
                                const std::string& userinfo) const {
    std::string out = scheme + "://";
    if (!userinfo.empty()) out += userinfo + "@";
    std::string host = listenAddress;
    // A colon in the address means IPv6, which a URL puts in brackets with the zone's percent sign
    // escaped, so %eth0 becomes %25eth0.
    if (host.find(':') != std::string::npos) {
        const size_t zone = host.find('%');
        if (zone != std::string::npos) host.replace(zone, 1, "%25");
        host = "[" + host + "]";
    }
    return out + host + ":" + std::to_string(port) + path;
}

// While a handler is set, the queued replies are not used.
void ScriptedServer::OnRequest(Handler h) {
    std::lock_guard<std::mutex> guard(lock);
    handler = std::move(h);
}

void ScriptedServer::QueueReply(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(lock);
    queue.push_back(bytes);
}

// Applies to replies that Handle queues from now on; SendRaw queues its bytes whole whatever is
// set. A size of 0 turns the cutting off.
void ScriptedServer::SetReplyPieces(size_t size, int delayMs) {
    std::lock_guard<std::mutex> guard(lock);
    pieceSize = size;
    pieceDelayMs = delayMs;
}

void ScriptedServer::SetSilent(bool value) {
    std::lock_guard<std::mutex> guard(lock);
    silent = value;
}

// The wake-up makes Run build its poll set again, with or without POLLIN. Sending goes on while
// deaf.
void ScriptedServer::SetDeaf(bool value) {
    std::lock_guard<std::mutex> guard(lock);
    deaf = value;
    Wake();
}

void ScriptedServer::Wake() {
    if (wakePipe[1] >= 0) {
        char b = 1;
        // The byte only ends poll early. The result can be ignored because a full pipe already
        // holds a wake-up.
        ssize_t ignored = write(wakePipe[1], &b, 1);
        (void)ignored;
    }
}

// A negative id means the connection last chosen for a reply or, before any reply, the newest one.
// Ids are indexes into connections, whose entries stay after closing, so an id keeps its meaning.
ScriptedServer::Connection* ScriptedServer::Find(int id) {
    if (id < 0) id = replyChannel >= 0 ? replyChannel : static_cast<int>(connections.size()) - 1;
    if (id < 0 || id >= static_cast<int>(connections.size())) return nullptr;
    return connections[id].get();
}

const ScriptedServer::Connection* ScriptedServer::Find(int id) const {
    return const_cast<ScriptedServer*>(this)->Find(id);
}

bool ScriptedServer::QueueLocked(int id, const std::string& bytes, bool pieces, bool close) {
    Connection* c = Find(id);
    if (c == nullptr || !c->open) return false;
    int64_t due = NowMs();
    // A piece is never due before the one ahead of it, which keeps the order across calls. With
    // pieceSize 10 and a delay of 50, a 25-byte reply on an empty outbox becomes 10, 10 and 5
    // bytes, due after 0, 50 and 100 ms.
    if (!c->outbox.empty()) due = std::max(due, c->outbox.back().dueMs);
    // The close is a piece of its own, so bytes queued earlier go out first.
    if (close) {
        c->outbox.push_back(Piece{"", due, true});
    } else if (!pieces || pieceSize == 0 || bytes.size() <= pieceSize) {
        c->outbox.push_back(Piece{bytes, due, false});
    } else {
        for (size_t at = 0; at < bytes.size(); at += pieceSize) {
            c->outbox.push_back(Piece{bytes.substr(at, pieceSize), due, false});
            due += pieceDelayMs;
        }
    }
    return true;
}

bool ScriptedServer::SendRaw(const std::string& bytes, int connection) {
    bool ok;
    {
        std::lock_guard<std::mutex> guard(lock);
        ok = QueueLocked(connection, bytes, false, false);
    }
    // Called after the lock is released, so the loop does not wake only to wait for it. A true
    // result means queued, not sent.
    Wake();
    return ok;
}

bool ScriptedServer::SendInterleaved(uint8_t channel, const std::string& payload, int connection) {
    return SendRaw(Interleaved(channel, payload), connection);
}

bool ScriptedServer::CloseConnection(int connection) {
    bool ok;
    {
        std::lock_guard<std::mutex> guard(lock);
        ok = QueueLocked(connection, "", false, true);
    }
    Wake();
    return ok;
}

bool ScriptedServer::ResetConnection(int connection) {
    bool ok;
    {
        std::lock_guard<std::mutex> guard(lock);
        ok = QueueLocked(connection, "", false, true);
        // Still under the same lock, so back() is the close piece just queued and Find resolves to
        // the same connection.
        if (ok) Find(connection)->outbox.back().reset = true;
    }
    Wake();
    return ok;
}

std::vector<Request> ScriptedServer::Requests() const {
    std::lock_guard<std::mutex> guard(lock);
    return requests;
}

size_t ScriptedServer::RequestCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return requests.size();
}

std::vector<Request> ScriptedServer::RequestsOf(const std::string& method) const {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<Request> out;
    for (const auto& r : requests)
        if (r.method == method) out.push_back(r);
    return out;
}

std::string ScriptedServer::Received(int connection) const {
    std::lock_guard<std::mutex> guard(lock);
    const Connection* c = Find(connection);
    return c != nullptr ? c->received : "";
}

int ScriptedServer::ConnectionCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return static_cast<int>(connections.size());
}

bool ScriptedServer::IsOpen(int connection) const {
    std::lock_guard<std::mutex> guard(lock);
    const Connection* c = Find(connection);
    return c != nullptr && c->open;
}

bool ScriptedServer::WaitForRequests(size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return requests.size() >= count; });
}

bool ScriptedServer::WaitForMethod(const std::string& method, size_t count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        size_t n = 0;
        for (const auto& r : requests)
            if (r.method == method) ++n;
        return n >= count;
    });
}

bool ScriptedServer::WaitForConnections(int count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                            [&] { return static_cast<int>(connections.size()) >= count; });
}

// A connection that does not exist yet counts as not closed, so the wait continues.
bool ScriptedServer::WaitForClose(int connection, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        const Connection* c = Find(connection);
        return c != nullptr && !c->open;
    });
}

// Needs the lock held once the thread runs. The entry stays, with its id and received bytes, and a
// second call finds fd at -1 and closes nothing. The outbox is emptied, so a caller holding a
// reference to a Piece must not use it afterwards.
void ScriptedServer::CloseLocked(Connection& c) {
    if (c.fd >= 0) {
        shutdown(c.fd, SHUT_RDWR);
        close(c.fd);
    }
    c.fd = -1;
    c.open = false;
    c.outbox.clear();
    c.outboxSent = 0;
    changed.notify_all();
}

void ScriptedServer::Run() {
    std::unique_lock<std::mutex> guard(lock);
    while (running) {
        std::vector<pollfd> fds;
        // owners[i] belongs to fds[i + 2], after the pipe and the listener. The pointers stay good
        // while connections grows, since each Connection is allocated separately.
        std::vector<Connection*> owners;
        fds.push_back(pollfd{wakePipe[0], POLLIN, 0});
        fds.push_back(pollfd{listener, POLLIN, 0});
        int64_t now = NowMs();
        int timeout = kIdlePollMs;
        for (auto& c : connections) {
            if (!c->open) continue;
            short events = deaf ? 0 : POLLIN;
            if (!c->outbox.empty()) {
                // POLLOUT is asked for only once the first piece is due; earlier, a writable
                // socket would make poll return at once again and again. A piece due in 7 ms cuts
                // the timeout from 20 to 7.
                int64_t wait = c->outbox.front().dueMs - now;
                if (wait <= 0)
                    events |= POLLOUT;
                else
                    timeout = std::min<int>(timeout, static_cast<int>(wait));
            }
            fds.push_back(pollfd{c->fd, events, 0});
            owners.push_back(c.get());
        }
        const bool pace = deaf;
        guard.unlock();
        poll(fds.data(), fds.size(), timeout);
        // A deaf server does not take a hang-up off the connection either: pace the loop.
        if (pace) usleep(2000);
        guard.lock();
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (read(wakePipe[0], drain, sizeof(drain)) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) Accept();
        // deaf is looked at again because it may have been set during poll. Connections that
        // Accept has just added are not in owners and wait for the next pass.
        for (size_t i = 0; i < owners.size(); ++i)
            if (owners[i]->open && !deaf && (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)))
                ReadFrom(*owners[i]);
        FlushOutboxes();
    }
}

void ScriptedServer::Accept() {
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        SetNonBlocking(fd);
        auto c = std::make_unique<Connection>();
        c->id = static_cast<int>(connections.size());
        c->fd = fd;
        connections.push_back(std::move(c));
        changed.notify_all();
    }
}

void ScriptedServer::ReadFrom(Connection& c) {
    char buffer[kReadChunk];
    ssize_t n = recv(c.fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        CloseLocked(c);
        return;
    }
    // received is never shortened, which lets Split tell by its size whether input still starts at
    // the connection's first byte.
    c.received.append(buffer, n);
    changed.notify_all();
    if (c.mode == kTunnelPost) {
        c.base64.append(buffer, n);
        c.decoded += DecodeGroups(c.base64);
        Split(c, c.decoded, true);
    } else {
        c.input.append(buffer, n);
        Split(c, c.input, false);
    }
}

// Takes every complete message from the front of buffer: skips '$' frames, waits for the blank
// line of a head and then for its Content-Length bytes of body.
void ScriptedServer::Split(Connection& c, std::string& buffer, bool tunnelled) {
    while (!buffer.empty() && c.open) {
        if (buffer[0] == '$') {
            if (buffer.size() < 4) return;
            size_t length = (uint8_t(buffer[2]) << 8) | uint8_t(buffer[3]);
            if (buffer.size() < 4 + length) return;
            buffer.erase(0, 4 + length);
            continue;
        }
        size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) return;
        Request r;
        r.connection = c.id;
        r.tunnelled = tunnelled;
        r.head = buffer.substr(0, end + 4);
        size_t lineEnd = r.head.find("\r\n");
        std::string first = r.head.substr(0, lineEnd);
        // For a response such as RTSP/1.0 200 OK this leaves the protocol in method, 200 in url
        // and OK in version. A line without spaces goes into method whole.
        size_t s1 = first.find(' ');
        size_t s2 = s1 == std::string::npos ? std::string::npos : first.find(' ', s1 + 1);
        r.method = first.substr(0, s1);
        if (s1 != std::string::npos)
            r.url = first.substr(s1 + 1, s2 == std::string::npos ? std::string::npos : s2 - s1 - 1);
        if (s2 != std::string::npos) r.version = first.substr(s2 + 1);
        std::string cseq = r.Header("CSeq");
        if (!cseq.empty()) r.cseq = std::atoi(cseq.c_str());

        // Equal sizes mean nothing has been taken from input yet, so a GET or POST opens a tunnel
        // only at the very start of a connection. This is worked out before the erase below, which
        // makes the sizes differ.
        bool tunnelGet = !tunnelled && c.mode == kPlain && c.received.size() == c.input.size() &&
                         r.method == "GET";
        bool tunnelPost = !tunnelled && c.mode == kPlain && c.received.size() == c.input.size() &&
                          r.method == "POST";
        if (tunnelPost) {
            // The POST body is the stream of base64 requests; the head alone is the message.
            r.text = r.head;
            c.mode = kTunnelPost;
            c.cookie = r.Header("x-sessioncookie");
            // What followed the head in the same read is already base64 and moves over; later
            // reads reach c.base64 through ReadFrom.
            c.base64 = buffer.substr(end + 4);
            buffer.clear();
            // Handled before its contents are decoded, so the POST stands in requests ahead of the
            // requests it carries.
            Handle(c, std::move(r));
            c.decoded += DecodeGroups(c.base64);
            Split(c, c.decoded, true);
            return;
        }
        size_t length = std::strtoul(r.Header("Content-Length").c_str(), nullptr, 10);
        // Nothing has been erased yet, so the head is parsed anew when more of the body arrives.
        if (buffer.size() < end + 4 + length) return;
        r.body = buffer.substr(end + 4, length);
        r.text = buffer.substr(0, end + 4 + length);
        buffer.erase(0, end + 4 + length);
        if (tunnelGet) {
            c.mode = kTunnelGet;
            c.cookie = r.Header("x-sessioncookie");
            // ReplyChannel finds the way back for the POST side by this cookie; a later GET with
            // the same cookie takes the entry over.
            tunnels[c.cookie] = c.id;
        }
        Handle(c, std::move(r));
    }
}

// Requests sent through a tunnel's POST are answered on the GET with the same cookie. The result
// is null when no such GET has come, and Handle then drops the reply.
ScriptedServer::Connection* ScriptedServer::ReplyChannel(Connection& from) {
    if (from.mode != kTunnelPost) return &from;
    auto it = tunnels.find(from.cookie);
    if (it == tunnels.end()) return nullptr;
    return connections[it->second].get();
}

// Called with the lock held; releases it while the handler runs.
void ScriptedServer::Handle(Connection& c, Request&& request) {
    // Recorded first, so a handler already finds its own request in the log.
    requests.push_back(request);
    changed.notify_all();
    // The client's answer to a request of the server is recorded, never answered.
    if (silent || request.IsResponse()) return;
    std::string reply;
    if (handler) {
        // A copy, since OnRequest may replace handler while the lock is open. The mutex is locked
        // again afterwards because the guard in Run still counts it as held.
        Handler h = handler;
        lock.unlock();
        reply = h(request);
        lock.lock();
    } else if (!queue.empty()) {
        reply = queue.front();
        queue.erase(queue.begin());
    }
    // An empty reply means no answer at all, which is how a handler leaves a request such as the
    // tunnel's POST unanswered.
    if (reply.empty()) return;
    Connection* target = ReplyChannel(c);
    if (target == nullptr) return;
    replyChannel = target->id;
    QueueLocked(target->id, reply, true, false);
}

void ScriptedServer::FlushOutboxes() {
    int64_t now = NowMs();
    for (auto& owner : connections) {
        Connection& c = *owner;
        while (c.open && !c.outbox.empty() && c.outbox.front().dueMs <= now) {
            Piece& piece = c.outbox.front();
            if (piece.close) {
                if (piece.reset) {
                    // Linger 0 and no shutdown first: close sends a RST, not a FIN.
                    linger off = {1, 0};
                    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &off, sizeof(off));
                    close(c.fd);
                    // Keeps CloseLocked from shutting down or closing a descriptor that is already
                    // gone.
                    c.fd = -1;
                }
                CloseLocked(c);
                break;
            }
            ssize_t n = 0;
            // An empty piece is dropped without a send. MSG_NOSIGNAL turns a vanished peer into an
            // error here instead of a signal that could end the process.
            if (c.outboxSent < piece.bytes.size())
                n = send(c.fd, piece.bytes.data() + c.outboxSent, piece.bytes.size() - c.outboxSent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
                CloseLocked(c);
                break;
            }
            c.outboxSent += n;
            // After a partial send the rest waits at the front: with 1000 of 4000 bytes gone,
            // outboxSent stays at 1000 and the next pass sends from there.
            if (c.outboxSent < piece.bytes.size()) break;
            c.outbox.erase(c.outbox.begin());
            c.outboxSent = 0;
        }
    }
}

}  // namespace zrtest
