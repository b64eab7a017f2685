// ScriptedServer: an in-process RTSP server on loopback, scripted by each test.
//
// It runs on its own thread, accepts any number of connections on 127.0.0.1 and splits what
// each connection sends into messages (head up to the blank line, then Content-Length bytes of
// body). Every message is recorded exactly as received and handed to the test's handler, whose
// return value is sent back as raw bytes (empty: no answer). Replies can be cut into pieces with
// a delay between them; '$' frames or any other bytes can be sent at any time; a connection can
// be closed; the server can go silent.
//
// RTSP tunnelled through HTTP is understood too: a connection whose first message is a GET keeps
// that GET as its only request and becomes the reply channel of its "x-sessioncookie"; a
// connection whose first message is a POST records that head, then decodes its body as base64
// and handles the RTSP requests inside it (Request::tunnelled), sending their replies on the GET
// connection of the same cookie.
//
//     zrtest::ScriptedServer server;
//     server.OnRequest(zrtest::StandardScript(sdp));     // or a lambda: Request -> reply bytes
//     ASSERT_EQ(server.Start(), 0);
//     ... client connects to server.Url("/live") ...
//     ASSERT_TRUE(server.WaitForRequests(3, 5000));
//     server.SendInterleaved(0, rtpPacket);               // on the reply channel
//     EXPECT_EQ(server.Requests()[0].method, "DESCRIBE");
//
// Every wait is bounded by the timeout it is given. The handler runs on the server's thread and
// may call the server's Send* and Close operations; bytes it sends that way go out before its
// reply. Connections are numbered 0, 1, 2... in the order they were accepted.
#ifndef TESTS_SUPPORT_SCRIPTED_SERVER_H
#define TESTS_SUPPORT_SCRIPTED_SERVER_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zrtest {

// One message received from the client.
struct Request {
    int connection = -1;     // connection it arrived on (the POST connection when tunnelled)
    bool tunnelled = false;  // decoded from the base64 body of a tunnel POST
    std::string text;        // the message exactly as received: head, blank line and body
    std::string head;        // request line and header lines, through the blank line
    std::string body;
    std::string method;   // "DESCRIBE", "GET"...
    std::string url;      // request target as written
    std::string version;  // "RTSP/1.0", "HTTP/1.1"
    int cseq = -1;        // -1 without a CSeq line

    // Value of the first header line with this name (compared without regard to case), with
    // surrounding blanks removed; "" when absent.
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
    // Number of header lines with this name.
    int CountHeader(const std::string& name) const;
    // The message is the client's answer to a request the server sent (its first line is a
    // status line; method then holds the version, "RTSP/1.0"). Recorded, never handed to the
    // handler.
    bool IsResponse() const;
};

// Reply to a request: returns the bytes to send back; "" sends nothing.
using Handler = std::function<std::string(const Request&)>;

// "RTSP/1.0 <status> <reason>\r\nCSeq: <request's CSeq>\r\n<headers>[Content-Length]\r\n<body>".
// headers is a run of complete lines, each ending with "\r\n". Content-Length is written when the
// body is not empty.
std::string Reply(const Request& request, int status = 200, const std::string& headers = "",
                  const std::string& body = "");
// The same with a CSeq given by the caller (-1 writes none).
std::string ReplyCSeq(int cseq, int status = 200, const std::string& headers = "",
                      const std::string& body = "");
// Standard reason phrase of an RTSP/HTTP status code ("OK", "Unauthorized"...).
const char* ReasonPhrase(int status);
// One interleaved frame: '$', channel, 16-bit big-endian length, payload.
std::string Interleaved(uint8_t channel, const std::string& payload);
// A minimal RTP packet: version 2, the marker bit and payload type, sequence number, timestamp,
// SSRC, then the payload (laid out by RtpPacket, support/rtp_packet.h).
std::string RtpPacket(uint8_t payloadType, uint16_t sequence, uint32_t timestamp, bool marker,
                      const std::string& payload, uint32_t ssrc = 0x11223344);
// Base64 of the bytes, and its inverse (invalid characters are skipped).
std::string Base64Encode(const std::string& bytes);
std::string Base64Decode(const std::string& text);

// Options of StandardScript.
struct ScriptOptions {
    std::string session = "12345678";  // Session identifier of the SETUP replies
    int timeout = 60;                  // ";timeout=" of the Session line; 0 leaves it out
    uint16_t serverRtpPort = 6970;     // server_port of a UDP Transport reply (RTCP is +1)
    // When not empty, a request without an Authorization line is answered 401 with
    // "WWW-Authenticate: <challenge>" (one header line per element).
    std::vector<std::string> challenges;
    std::string rtpInfo;  // when not empty, an RTP-Info line of the PLAY reply
};

// A handler that plays a well-behaved server for this SDP: OPTIONS, DESCRIBE (the SDP as
// application/sdp), SETUP (the client's Transport echoed, with server_port for UDP), PLAY,
// GET_PARAMETER, SET_PARAMETER and TEARDOWN answered 200 with the Session; the tunnel's GET
// answered "HTTP/1.0 200 OK", its POST not at all; any other method 501.
Handler StandardScript(const std::string& sdp, ScriptOptions options = ScriptOptions());

// An SDP with one H.264 video section (payload type 96, control "trackID=0") and, when audio is
// true, one PCMA audio section (payload type 8, control "trackID=1").
std::string SimpleSdp(bool audio = false);

// Polls pred every millisecond until it holds or timeoutMs have passed. Returns pred's last value.
bool WaitUntil(const std::function<bool()>& pred, int timeoutMs);

class ScriptedServer {
public:
    ScriptedServer();
    ~ScriptedServer();  // Stop()
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    // Listens on 127.0.0.1:port (0: an ephemeral port) and starts the thread. 0 or -1.
    int Start(uint16_t port = 0);
    // Before Start: the receive buffer of every connection (SO_RCVBUF), so that a deaf server's
    // window fills after a few KiB. 0: the system's.
    void SetReceiveBuffer(int bytes) { receiveBuffer = bytes; }
    // Before Start: the numeric address to listen on instead of 127.0.0.1 ("::1", or
    // "fe80::1%lo" with its zone); Url names it as a URL writes it ("[fe80::1%25lo]").
    void SetListenAddress(const std::string& address) { listenAddress = address; }
    // Closes every connection and the listener, and joins the thread.
    void Stop();
    uint16_t Port() const { return port; }
    // "<scheme>://[userinfo@]127.0.0.1:<port><path>" (or [::1]).
    std::string Url(const std::string& path = "/live", const std::string& scheme = "rtsp",
                    const std::string& userinfo = "") const;

    // Script. The handler is consulted first; without one, replies are taken from the queue in
    // order (a request that finds the queue empty gets no answer).
    void OnRequest(Handler handler);
    void QueueReply(const std::string& bytes);
    // Replies (not SendRaw) cut into pieces of this many bytes, delayMs apart. 0: whole.
    void SetReplyPieces(size_t pieceSize, int delayMs = 0);
    // While silent, requests are recorded but nothing is answered.
    void SetSilent(bool silent);
    // While deaf, nothing more is read from any connection (a server that stops reading); what
    // the server sends still goes out.
    void SetDeaf(bool deaf);

    // Raw output. connection -1 means the reply channel: the connection the last reply went to
    // (the tunnel's GET connection when tunnelling), else the newest connection. These queue
    // behind any reply pieces still waiting. False when no such connection is open.
    bool SendRaw(const std::string& bytes, int connection = -1);
    bool SendInterleaved(uint8_t channel, const std::string& payload, int connection = -1);
    // Closes a connection once the bytes queued before have been written.
    bool CloseConnection(int connection = -1);
    // The same, but the connection is reset (RST, SO_LINGER 0) instead of closed with a FIN.
    bool ResetConnection(int connection = -1);

    // Observation. Requests() holds every message received, in order, across connections.
    std::vector<Request> Requests() const;
    size_t RequestCount() const;
    // Requests with this method, in order.
    std::vector<Request> RequestsOf(const std::string& method) const;
    // Every byte received on a connection, as received (the POST body still in base64).
    std::string Received(int connection) const;
    int ConnectionCount() const;  // accepted so far
    bool IsOpen(int connection) const;
    bool WaitForRequests(size_t count, int timeoutMs) const;
    bool WaitForMethod(const std::string& method, size_t count, int timeoutMs) const;
    bool WaitForConnections(int count, int timeoutMs) const;
    // True when the peer of the connection has closed it (or the server did).
    bool WaitForClose(int connection, int timeoutMs) const;

private:
    enum Mode { kPlain, kTunnelGet, kTunnelPost };
    struct Piece {
        std::string bytes;
        int64_t dueMs = 0;
        bool close = false;
        bool reset = false;  // close with RST
    };
    struct Connection {
        int id = -1;
        int fd = -1;
        bool open = true;
        Mode mode = kPlain;
        std::string cookie;
        std::string input;     // bytes not yet split into messages
        std::string base64;    // tunnel POST body not yet decoded
        std::string decoded;   // decoded tunnel bytes not yet split
        std::string received;  // everything, as received
        std::vector<Piece> outbox;
        size_t outboxSent = 0;  // bytes of outbox[0] already written
    };

    void Run();
    void Accept();
    void ReadFrom(Connection& c);
    void Split(Connection& c, std::string& buffer, bool tunnelled);
    void Handle(Connection& c, Request&& request);
    void FlushOutboxes();
    void CloseLocked(Connection& c);
    void Wake();
    Connection* Find(int id);
    const Connection* Find(int id) const;
    Connection* ReplyChannel(Connection& from);
    bool QueueLocked(int connection, const std::string& bytes, bool pieces, bool close);
    static int64_t NowMs();

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::thread thread;
    bool running = false;
    int listener = -1;
    int wakePipe[2] = {-1, -1};
    uint16_t port = 0;
    int receiveBuffer = 0;
    std::string listenAddress = "127.0.0.1";

    Handler handler;
    std::vector<std::string> queue;
    size_t pieceSize = 0;
    int pieceDelayMs = 0;
    bool silent = false;
    bool deaf = false;

    std::vector<std::unique_ptr<Connection>> connections;
    std::map<std::string, int> tunnels;  // cookie -> GET connection
    std::vector<Request> requests;
    int replyChannel = -1;
};

}  // namespace zrtest

#endif
