// TLS for tests: certificates made at test time, and a TLS server on loopback in front of a
// plain one (usually a ScriptedServer), with the faults a TLS server can show.
//
//     zrtest::TestCa ca;                                    // a CA made now, its file for
//     setenv("SSL_CERT_FILE", ca.File().c_str(), 1);        // OpenSSL's default trust store
//     zrtest::TlsFront front;
//     ASSERT_EQ(front.Start(ca.Issue("IP:127.0.0.1"), server.Port()), 0);
//     client->SetUrl(front.Url("/live").c_str());           // rtsps://127.0.0.1:<port>/live
//
// Each accepted connection gets a thread of its own, which completes the handshake, connects to
// the plain server and relays both ways until either side closes; Stop ends them all. Every
// wait is bounded (100 ms polls, and Stop shuts the sockets down).
#ifndef TESTS_SUPPORT_TLS_FRONT_H
#define TESTS_SUPPORT_TLS_FRONT_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zrtest {

// A certificate with its key (PEM) and the SHA-256 of its DER bytes (64 lower-case hex).
struct TlsIdentity {
    std::string cert, key, fingerprint;
};

class TestCa {
public:
    TestCa();  // an EC P-256 CA, valid from an hour ago for a day
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // A server certificate signed by this CA for the subject alternative names ("IP:127.0.0.1",
    // "DNS:localhost,IP:127.0.0.1"), valid from notBefore to notAfter seconds from now.
    TlsIdentity Issue(const std::string& names, long notBefore = -3600,
                      long notAfter = 86400) const;
    // A self-signed server certificate, no CA's.
    static TlsIdentity SelfSigned(const std::string& names);
    // A file holding the CA's certificate (removed by the destructor).
    const std::string& File() const { return file; }

private:
    void* key = nullptr;   // EVP_PKEY
    void* cert = nullptr;  // X509
    std::string file;
};

enum class TlsFault {
    kNone,
    kSilent,   // accepts TCP and never answers the ClientHello
    kHalfway,  // reads the ClientHello, sends the first bytes of a record, then nothing
    // Once Trigger() was called, at the next bytes from the plain server:
    kGarbage,         // bytes that are no TLS record, the connection left open
    kCloseMidRecord,  // half of a record, then the connection closed
};

class TlsFront {
public:
    TlsFront() = default;
    ~TlsFront();  // Stop()
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    // Listens on 127.0.0.1 (an ephemeral port) with this certificate and relays to
    // 127.0.0.1:backendPort. 0 or -1.
    int Start(const TlsIdentity& identity, uint16_t backendPort, TlsFault fault = TlsFault::kNone);
    void Stop();
    // The fault (kGarbage, kCloseMidRecord) strikes the connections relaying now.
    void Trigger() { triggered = true; }
    uint16_t Port() const { return port; }
    std::string Url(const std::string& path, const std::string& userinfo = "") const;
    int Accepted() const { return accepted.load(); }
    // The server names (SNI) the handshakes carried, "" for one without.
    std::vector<std::string> ServerNames() const;
    int Handshakes() const { return handshakes.load(); }

private:
    void Run();
    void Serve(int fd);
    void Relay(int fd);
    void Forget(int fd);  // closes a socket that Stop no longer needs to shut down

    void* context = nullptr;  // SSL_CTX
    TlsFault fault = TlsFault::kNone;
    uint16_t backend = 0, port = 0;
    int listener = -1;
    std::atomic<bool> stopping{false}, triggered{false};
    std::atomic<int> accepted{0}, handshakes{0};
    std::thread acceptor;
    mutable std::mutex lock;
    std::vector<std::thread> workers;
    std::vector<int> sockets;
    std::vector<std::string> names;
};

}  // namespace zrtest

#endif
