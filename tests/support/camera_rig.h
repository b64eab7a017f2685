// Camera: a scripted camera for the keep-alive and transport tests. It plays one H.264 track
// (SimpleSdp) and, once a connection has played, sends it a frame every 40 ms, interleaved or
// over UDP from its own port, as that connection's SETUP chose. Per connection it keeps the
// session the way cameras do: with `enforce`, a session whose timeout passes without an accepted
// request (PLAY, or a keep-alive that the row answers 2xx and counts) is gone: its frames stop,
// its connection is closed and later requests get 454. Each keep-alive method is answered as the
// options say (a status, the previous request's CSeq, or nothing). SETUP over UDP or TCP can be
// refused, UDP can be accepted and never sent (a blackhole), and Digest can be required of every
// request.
#ifndef TESTS_SUPPORT_CAMERA_RIG_H
#define TESTS_SUPPORT_CAMERA_RIG_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fault_rig.h"
#include "support/scripted_server.h"
#include "support/zrmd5.h"

namespace zrtest {

struct KeepAliveAnswer {
    int status = 200;
    bool staleCSeq = false;  // the reply carries the CSeq of the request before
    bool silent = false;     // never answered
    bool renews = true;      // a 2xx answer renews the session
};

class Camera {
public:
    struct Options {
        int timeoutS = 60;
        bool enforce = false;
        KeepAliveAnswer set, get, options;
        int udpSetupStatus = 0;     // answer to a UDP SETUP; 0 accepts it
        int tcpSetupStatus = 0;     // answer to an interleaved SETUP; 0 accepts it
        bool udpBlackhole = false;  // a UDP SETUP is accepted, nothing is ever sent
        bool digest = false;        // every request needs Digest (user "u", password "p")
    };
    // One request as the camera saw it.
    struct Seen {
        std::string method;
        int connection;
        int status;  // of its answer, 0 when unanswered
        int64_t atMs;
        std::string transport;
    };

    explicit Camera(Options o) : options(o) {}
    ~Camera() { Stop(); }

    bool Start() {
        udp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (udp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
            getsockname(udp, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            return false;
        udpPort = ntohs(a.sin_port);
        server.OnRequest([this](const Request& r) { return Answer(r); });
        if (server.Start() != 0) return false;
        running = true;
        feeder = std::thread([this] { Feed(); });
        return true;
    }
    void Stop() {
        running = false;
        if (feeder.joinable()) feeder.join();
        server.Stop();
        if (udp >= 0) close(udp);
        udp = -1;
    }
    std::string Url(const std::string& scheme, const std::string& fragment = "") const {
        return server.Url("/live" + fragment, scheme, options.digest ? "u:p" : "");
    }

    std::vector<Seen> Log() const {
        std::lock_guard<std::mutex> guard(lock);
        return seen;
    }
    std::vector<Seen> LogOf(const std::string& method) const {
        std::vector<Seen> out;
        for (const Seen& s : Log())
            if (s.method == method) out.push_back(s);
        return out;
    }
    // Keep-alive requests, in order.
    std::vector<Seen> KeepAlives() const {
        std::vector<Seen> out;
        for (const Seen& s : Log())
            if (IsKeepAlive(s.method)) out.push_back(s);
        return out;
    }
    int Expired() const {
        std::lock_guard<std::mutex> guard(lock);
        return expired;
    }
    // Frames sent over each transport so far.
    size_t FramesOver(bool interleaved) const {
        std::lock_guard<std::mutex> guard(lock);
        return interleaved ? tcpFrames : udpFrames;
    }
    int Unauthorized() const {
        std::lock_guard<std::mutex> guard(lock);
        return unauthorized;
    }
    static int64_t NowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static bool IsKeepAlive(const std::string& m) {
        return m == "SET_PARAMETER" || m == "GET_PARAMETER" || m == "OPTIONS";
    }

    ScriptedServer server;
    Options options;

private:
    struct Session {
        bool playing = false;
        bool gone = false;
        bool interleaved = true;
        uint16_t clientPort = 0;
        int64_t renewedMs = 0;
        RtpStream stream;
    };

    // Digest MD5 of user "u", password "p" over this request, with nonce "n1" (RFC 2069 form
    // or qop=auth).
    static bool DigestValid(const Request& r) {
        const std::string v = r.Header("Authorization");
        auto field = [&v](const std::string& name) {
            size_t at = v.find(" " + name + "=");
            if (at == std::string::npos) return std::string();
            at += name.size() + 2;
            if (v[at] == '"') ++at;
            return v.substr(at, v.find_first_of("\",", at) - at);
        };
        auto md5 = [](const std::string& t) {
            char out[40];
            ZrMD5Data(t.data(), uint32_t(t.size()), out);
            return std::string(out);
        };
        if (v.compare(0, 7, "Digest ") != 0 || field("nonce") != "n1") return false;
        return field("response") ==
               md5(md5("u:" + field("realm") + ":p") + ":n1:" + md5(r.method + ":" + r.url));
    }

    // With the lock held: the session of a connection whose timeout passed is gone.
    bool GoneLocked(Session& s, int connection, int64_t now) {
        if (s.gone) return true;
        if (!options.enforce || !s.playing || now - s.renewedMs <= options.timeoutS * 1000)
            return false;
        s.gone = true;
        ++expired;
        server.CloseConnection(connection);
        return true;
    }

    std::string Answer(const Request& r) {
        std::lock_guard<std::mutex> guard(lock);
        const int64_t now = NowMs();
        Session& s = sessions[r.connection];
        seen.push_back(Seen{r.method, r.connection, 0, now, r.Header("Transport")});
        Seen& note = seen.back();
        std::string reply = AnswerLocked(r, s, now);
        if (reply.size() > 12) note.status = std::atoi(reply.c_str() + 9);
        return reply;
    }

    std::string AnswerLocked(const Request& r, Session& s, int64_t now) {
        // The tunnel's heads (rtsph).
        if (r.method == "GET")
            return "HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n";
        if (r.method == "POST") return "";
        if (GoneLocked(s, r.connection, now)) return Reply(r, 454);
        if (options.digest && r.method != "TEARDOWN" && !DigestValid(r)) {
            ++unauthorized;
            return Reply(r, 401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n1\"\r\n");
        }
        const std::string session = "Session: S" + std::to_string(r.connection) +
                                    ";timeout=" + std::to_string(options.timeoutS) + "\r\n";
        if (r.method == "DESCRIBE")
            return Reply(r, 200,
                         "Content-Type: application/sdp\r\nContent-Base: " + r.url + "/\r\n",
                         SimpleSdp(false));
        if (r.method == "SETUP") {
            const std::string transport = r.Header("Transport");
            const bool tcp = transport.find("TCP") != std::string::npos;
            const int refuse = tcp ? options.tcpSetupStatus : options.udpSetupStatus;
            if (refuse != 0) return Reply(r, refuse);
            s.interleaved = tcp;
            std::string answer = transport;
            if (!tcp) {
                const size_t at = transport.find("client_port=");
                if (at != std::string::npos)
                    s.clientPort = uint16_t(std::atoi(transport.c_str() + at + 12));
                answer +=
                    ";server_port=" + std::to_string(udpPort) + "-" + std::to_string(udpPort + 1);
            }
            return Reply(r, 200, session + "Transport: " + answer + "\r\n");
        }
        if (r.method == "PLAY") {
            s.playing = true;
            s.renewedMs = now;
            return Reply(r, 200, session + "Range: npt=0.000-\r\n");
        }
        if (r.method == "TEARDOWN") {
            s.playing = false;
            return Reply(r, 200);
        }
        if (IsKeepAlive(r.method)) {
            const KeepAliveAnswer& a = r.method == "SET_PARAMETER"   ? options.set
                                       : r.method == "GET_PARAMETER" ? options.get
                                                                     : options.options;
            if (a.silent) return "";
            if (a.status < 300 && a.renews) s.renewedMs = now;
            return ReplyCSeq(a.staleCSeq ? r.cseq - 1 : r.cseq, a.status, session);
        }
        return Reply(r, 501);
    }

    void Feed() {
        while (running) {
            {
                std::lock_guard<std::mutex> guard(lock);
                const int64_t now = NowMs();
                for (auto& entry : sessions) {
                    Session& s = entry.second;
                    if (!s.playing || GoneLocked(s, entry.first, now)) continue;
                    const std::string packet = s.stream.Packet(IdNal(true, s.stream.sequence));
                    s.stream.timestamp += 3600;
                    if (s.interleaved) {
                        if (server.SendRaw(Interleaved(0, packet), entry.first)) ++tcpFrames;
                    } else if (!options.udpBlackhole && s.clientPort != 0) {
                        sockaddr_in to{};
                        to.sin_family = AF_INET;
                        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                        to.sin_port = htons(s.clientPort);
                        if (sendto(udp, packet.data(), packet.size(), 0,
                                   reinterpret_cast<sockaddr*>(&to), sizeof(to)) > 0)
                            ++udpFrames;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
    }

    mutable std::mutex lock;
    std::map<int, Session> sessions;
    std::vector<Seen> seen;
    int expired = 0;
    int unauthorized = 0;
    size_t tcpFrames = 0, udpFrames = 0;
    int udp = -1;
    uint16_t udpPort = 0;
    std::atomic<bool> running{false};
    std::thread feeder;
};

}  // namespace zrtest

#endif
