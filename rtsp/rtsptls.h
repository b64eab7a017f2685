// CRTSPTlsConnection: RTSP over TLS (rtsps), as one connection of the session.
//
// TLS 1.2 or later on the session's own TCP socket: the socket connects as for rtsp, then the
// handshake runs in the worker's visits (Handshake: pending while TLS waits for the server's
// records, within the connect limit), then the session's requests and the interleaved media
// go through TLS records. OpenSSL never touches the socket itself: its records are read and
// written through the socket's own non-blocking calls, and records the socket cannot take at
// once are held here (QueuedBytes) until it turns writable.
//
// The server's certificate is checked against OpenSSL's default trust store (SSL_CERT_FILE,
// SSL_CERT_DIR and the system's store) and against the URL's host, its name (sent as SNI too)
// or its IP address. A pin (the SHA-256 of the certificate's DER bytes) trusts that one
// certificate instead, whatever the chain, the name or the dates say; tls-verify=none trusts
// any. A certificate refused fails the connect with ZR_ECERTIFICATE, after one diagnostic line
// that says why and shows its fingerprint.
//
// Only this connection's files include OpenSSL.
#ifndef RTSP_TLS_H
#define RTSP_TLS_H

#include <cstdint>
#include <string>

#include "rtsp/rtspconnection.h"
#include "support/zrstring.h"

struct ssl_st;
struct bio_st;

class CRTSPTlsConnection : public CRTSPConnection {
public:
    explicit CRTSPTlsConnection(CRTSPTcpConnection& socket) : socket(socket) {}
    ~CRTSPTlsConnection() override;
    CRTSPTlsConnection(const CRTSPTlsConnection&) = delete;
    CRTSPTlsConnection& operator=(const CRTSPTlsConnection&) = delete;

    // What the next handshake checks: the URL's host (a name or an address, without brackets),
    // the pinned fingerprint (64 lower-case hex digits, or empty) and whether the chain and
    // the host are verified at all. name: the stream as diagnostics name it.
    void Configure(const char* host, const std::string& pinSha256, bool verify, const char* name);
    // A new run of the stream (Start, on the host's thread): the notice that verification is
    // off is given again, and the trust store (withStore: the URL neither pins a certificate
    // nor turns verification off) is loaded now if it is not yet, which reads and parses its
    // whole file (some 30 ms for a system's store) where waiting is allowed, not on the worker.
    void Prepare(bool withStore);

    int32_t StartConnect(const char* host, uint16_t port) override;
    int32_t FinishConnect() override { return socket.FinishConnect(); }
    bool IsConnecting() const override { return socket.IsConnecting(); }
    bool IsResolving() const override { return CRTSPTcpConnection::Resolving(socket); }
    // The socket's connect limit while it connects, then the handshake's (the same span, from
    // the moment the socket connected).
    uint32_t ConnectRemaining() const override;
    // 0 once the handshake is done and the certificate trusted; CZrSocketTCP::kPending while
    // it goes on; ZR_ETIMEOUT past its limit; ZR_ECERTIFICATE for a certificate refused;
    // ZR_ERROR when the handshake failed.
    int32_t Handshake() override;

    int32_t Read(void* buffer, uint32_t room) override;
    int32_t Write(const void* data, uint32_t n) override;
    int ReadyHandle() const override { return socket.GetHandle(); }
    short Interest(bool sending) const override;
    void Watches(Watch (&out)[kMaxWatches], bool sending) const override;
    uint32_t QueuedBytes() const override { return records.length; }
    int32_t Flush() override;
    bool HasBuffered() const override;
    void CloseAfterSend(CZrString& pending, uint32_t limitMs) override;
    void Close() override;

    // After a handshake: the server certificate's SHA-256 as 64 lower-case hex digits.
    const std::string& Fingerprint() const { return fingerprint; }
    bool IsEstablished() const { return established; }

    // The socket side of OpenSSL's records (the BIO's read and write).
    int ReadRecords(char* out, int n);
    int WriteRecords(const char* data, int n);

private:
    int32_t Refuse(const char* why);
    void Free();

    CRTSPTcpConnection& socket;
    ssl_st* ssl = nullptr;
    CZrString records;  // bytes of TLS records written that the socket has not taken yet
    std::string host, pin, name, fingerprint;
    bool verify = true;
    bool verifyOffNoted = false;
    bool handshaking = false;
    bool established = false;
    bool roomFilled = false;  // the last Read stopped with its room full: TLS may hold more
    bool failed = false;      // a Read met the end or an error after data it still returned
    bool socketFailed = false;
    bool drained = false;  // this Read's socket reads have emptied the socket
    uint64_t handshakeDeadline = 0;  // CZrTime ms
};

#endif
