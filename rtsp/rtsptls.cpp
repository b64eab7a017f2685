// The TLS connection: OpenSSL's client over the session's socket, the handshake step, the
// certificate's check, and records in and out without waiting.
#include "rtsp/rtsptls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "support/zraddress.h"
#include "support/zrprintf.h"
#include "support/zrtime.h"

namespace {

// OpenSSL's reads and writes of records go to the connection's socket calls (never to the
// kernel directly), so every system call stays with the socket.
int BioWrite(BIO* bio, const char* data, int n) {
    BIO_clear_retry_flags(bio);
    const int r = static_cast<CRTSPTlsConnection*>(BIO_get_data(bio))->WriteRecords(data, n);
    return r < 0 ? -1 : r;
}

int BioRead(BIO* bio, char* out, int n) {
    BIO_clear_retry_flags(bio);
    const int r = static_cast<CRTSPTlsConnection*>(BIO_get_data(bio))->ReadRecords(out, n);
    if (r < 0) BIO_set_retry_read(bio);
    return r;
}

long BioCtrl(BIO*, int cmd, long, void*) {
    // Records are handed to the socket as they are written: a flush has nothing left to do.
    return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

const size_t kReadAhead = 32768;

BIO_METHOD* SocketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zrrtsp socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, BioWrite);
            BIO_meth_set_read(m, BioRead);
            BIO_meth_set_ctrl(m, BioCtrl);
        }
        return m;
    }();
    return method;
}

// The client context of every connection, shared (a reference for the caller). withStore:
// one that verifies against the default trust store, made again when the store's place changes
// (SSL_CERT_FILE or SSL_CERT_DIR): loading the store reads and parses every certificate of its
// file, which a reconnect should not pay for each time. A pin or tls-verify=none needs no store.
SSL_CTX* ClientContext(bool withStore) {
    static std::mutex lock;
    static SSL_CTX* contexts[2] = {nullptr, nullptr};
    static std::string place;
    std::string now;
    if (withStore) {
        const char* file = std::getenv("SSL_CERT_FILE");
        const char* dir = std::getenv("SSL_CERT_DIR");
        now = std::string(file != nullptr ? file : "") + '\n' + (dir != nullptr ? dir : "");
    }
    std::lock_guard<std::mutex> guard(lock);
    SSL_CTX*& context = contexts[withStore ? 1 : 0];
    if (context != nullptr && (!withStore || now == place)) {
        SSL_CTX_up_ref(context);
        return context;
    }
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (made == nullptr) return nullptr;
    SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION);
    SSL_CTX_set_options(made, SSL_OP_NO_RENEGOTIATION);
    // The chain is verified in the handshake and judged after it (the pin may overrule it):
    // the refusal then names the reason and the certificate.
    SSL_CTX_set_verify(made, SSL_VERIFY_NONE, nullptr);
    if (withStore) SSL_CTX_set_default_verify_paths(made);
    // Whole records and what follows them in one socket read, rather than a header and a body.
    // Two records' room: a larger buffer saves recv calls but costs more than it saves, as the
    // records then leave the cache between their decryption and their copy out (measured on a
    // 20 Mbit/s stream: 32 KiB 0.36 CPU s per 100 MB, 64 KiB 0.40, 128 KiB 0.43).
    SSL_CTX_set_read_ahead(made, 1);
    SSL_CTX_set_default_read_buffer_len(made, kReadAhead);
    if (context != nullptr) SSL_CTX_free(context);
    context = made;
    if (withStore) place = now;
    SSL_CTX_up_ref(context);
    return context;
}

// OpenSSL's first queued error as text, the queue emptied.
std::string LastError() {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "connection closed";
    char text[256];
    ERR_error_string_n(e, text, sizeof(text));
    return text;
}

}  // namespace

CRTSPTlsConnection::~CRTSPTlsConnection() {
    Free();
}

void CRTSPTlsConnection::Prepare(bool withStore) {
    verifyOffNoted = false;
    if (SSL_CTX* context = ClientContext(withStore)) SSL_CTX_free(context);
}

void CRTSPTlsConnection::Configure(const char* hostValue, const std::string& pinSha256,
                                   bool verifyValue, const char* nameValue) {
    host = hostValue != nullptr ? hostValue : "";
    pin = pinSha256;
    verify = verifyValue;
    name = nameValue != nullptr ? nameValue : "";
}

void CRTSPTlsConnection::Free() {
    if (ssl != nullptr) SSL_free(ssl);  // frees the BIO too
    ssl = nullptr;
    handshaking = established = roomFilled = failed = socketFailed = false;
    handshakeDeadline = 0;
}

int32_t CRTSPTlsConnection::StartConnect(const char* hostValue, uint16_t port) {
    Free();
    records.Empty(false);
    fingerprint.clear();
    SSL_CTX* context = ClientContext(verify && pin.empty());
    BIO_METHOD* method = SocketMethod();
    if (context == nullptr || method == nullptr) {
        if (context != nullptr) SSL_CTX_free(context);
        ZrPrintf("RTSP Client(%s): TLS cannot start (%s).\n", name.c_str(), LastError().c_str());
        return ZR_ERROR;
    }
    ssl = SSL_new(context);
    SSL_CTX_free(context);  // the connection holds its own reference
    BIO* bio = ssl != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        Free();
        return ZR_ERROR;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl, bio, bio);
    // An address is checked as an address and never sent as SNI (RFC 6066 section 3).
    CZrSockAddr literal;
    if (literal.Parse(host.c_str())) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl, host.c_str());
        SSL_set_tlsext_host_name(ssl, host.c_str());
    }
    return socket.StartConnect(hostValue, port);
}

uint32_t CRTSPTlsConnection::ConnectRemaining() const {
    if (socket.IsConnecting()) return socket.ConnectRemaining();
    if (!handshaking) return 0;
    const uint64_t now = CZrTime::GetTimeMS();
    return handshakeDeadline > now ? uint32_t(handshakeDeadline - now) : 0;
}

int32_t CRTSPTlsConnection::Handshake() {
    if (established) return 0;
    if (ssl == nullptr || socket.GetHandle() < 0) return ZR_ERROR;
    if (!handshaking) {
        handshaking = true;
        handshakeDeadline = CZrTime::GetTimeMS() + CZrSocketTCP::kConnectTimeoutMs;
    }
    ERR_clear_error();
    drained = false;
    const int r = SSL_connect(ssl);
    if (Flush() < 0 || socketFailed) {
        ZrPrintf("RTSP Client(%s): TLS handshake failed (connection lost).\n", name.c_str());
        return ZR_ERROR;
    }
    if (r != 1) {
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            if (CZrTime::GetTimeMS() < handshakeDeadline) return CZrSocketTCP::kPending;
            ZrPrintf("RTSP Client(%s): TLS handshake time limit.\n", name.c_str());
            return ZR_ETIMEOUT;
        }
        ZrPrintf("RTSP Client(%s): TLS handshake failed (%s).\n", name.c_str(),
                 LastError().c_str());
        return ZR_ERROR;
    }
    handshaking = false;
    ERR_clear_error();  // nothing the chain's check queued may confuse the first read's result

    X509* certificate = SSL_get0_peer_certificate(ssl);
    if (certificate == nullptr) return Refuse("no certificate");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return Refuse("no digest");
    static const char kHex[] = "0123456789abcdef";
    fingerprint.clear();
    for (unsigned int i = 0; i < length; ++i) {
        fingerprint += kHex[digest[i] >> 4];
        fingerprint += kHex[digest[i] & 15];
    }
    // A pin decides alone, also with tls-verify=none: it names the one certificate trusted.
    if (!pin.empty()) {
        if (fingerprint != pin) return Refuse("not the pinned certificate");
    } else if (!verify) {
        if (!verifyOffNoted)
            ZrPrintf("RTSP Client(%s): TLS certificate not verified (tls-verify=none); "
                     "sha256=%s\n",
                     name.c_str(), fingerprint.c_str());
        verifyOffNoted = true;
    } else {
        const long result = SSL_get_verify_result(ssl);
        if (result != X509_V_OK) return Refuse(X509_verify_cert_error_string(result));
    }
    established = true;
    return 0;
}

int32_t CRTSPTlsConnection::Refuse(const char* why) {
    ZrPrintf("RTSP Client(%s): TLS certificate refused (%s); sha256=%s\n", name.c_str(), why,
             fingerprint.empty() ? "none" : fingerprint.c_str());
    return ZR_ECERTIFICATE;
}

// A read that took less than it asked for emptied the socket: until the next Read or handshake
// step, OpenSSL is told to try again later without asking the kernel, which would only say
// "nothing" (the socket's readiness wakes the session for what arrives meanwhile).
int CRTSPTlsConnection::ReadRecords(char* out, int n) {
    if (drained) return -1;
    const int32_t r = socket.OnRecv(nullptr, out, uint32_t(std::max(n, 0)));
    if (r > 0) {
        drained = r < n;
        return r;
    }
    if (r == 0) {
        drained = true;
        return -1;  // nothing waiting: OpenSSL is told to try again
    }
    socketFailed = true;
    return 0;  // the end of the stream, closed or broken
}

int CRTSPTlsConnection::WriteRecords(const char* data, int n) {
    if (socketFailed || n < 0) return -1;
    int32_t taken = 0;
    // Behind records still held, never beside them.
    if (records.length == 0) {
        taken = socket.OnSend(nullptr, data, uint32_t(n));
        if (taken < 0) {
            socketFailed = true;
            return -1;
        }
    }
    if (taken < n && records.AppendDAT(data + taken, uint32_t(n - taken)) < 0) {
        socketFailed = true;
        return -1;
    }
    return n;
}

int32_t CRTSPTlsConnection::Flush() {
    if (socketFailed) return ZR_ERROR;
    if (records.length == 0) return 0;
    const int32_t w = socket.OnSend(nullptr, records.data, records.length);
    if (w < 0) {
        socketFailed = true;
        return ZR_ERROR;
    }
    records.Flush(uint32_t(w));
    return 0;
}

// Records are read until TLS wants more from the socket or the room is full; an end met after
// some data is reported by the next Read (HasBuffered asks for it).
int32_t CRTSPTlsConnection::Read(void* buffer, uint32_t room) {
    if (!established || failed) return ZR_ERROR;
    roomFilled = false;
    drained = false;
    char* out = static_cast<char*>(buffer);
    uint32_t total = 0;
    ERR_clear_error();
    while (total < room) {
        const int r = SSL_read(ssl, out + total, int(std::min<uint32_t>(room - total, INT_MAX)));
        if (r > 0) {
            total += uint32_t(r);
            continue;
        }
        const int e = SSL_get_error(ssl, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return int32_t(total);
        // A close_notify, or the socket's end, is a closed connection as for plain TCP; records
        // that do not decrypt are named.
        if (e == SSL_ERROR_SSL)
            ZrPrintf("RTSP Client(%s): TLS record refused (%s).\n", name.c_str(),
                     LastError().c_str());
        ERR_clear_error();
        if (total == 0) return ZR_ERROR;
        failed = true;
        return int32_t(total);
    }
    roomFilled = true;
    return int32_t(total);
}

int32_t CRTSPTlsConnection::Write(const void* data, uint32_t n) {
    if (!established || socketFailed) return ZR_ERROR;
    if (n == 0) return 0;
    // The socket has not taken the last records yet: nothing more is encrypted until it has,
    // so that what is held stays within one write's records.
    if (Flush() < 0) return ZR_ERROR;
    if (records.length != 0) return 0;
    ERR_clear_error();
    const int r = SSL_write(ssl, data, int(std::min<uint32_t>(n, INT_MAX)));
    if (r > 0) return socketFailed ? ZR_ERROR : r;
    const int e = SSL_get_error(ssl, r);
    ERR_clear_error();
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : ZR_ERROR;
}

short CRTSPTlsConnection::Interest(bool sending) const {
    return short(POLLIN | (sending || records.length != 0 ? POLLOUT : 0));
}

void CRTSPTlsConnection::Watches(Watch (&out)[kMaxWatches], bool sending) const {
    if (socket.IsConnecting()) {
        out[0] = CRTSPTcpConnection::WatchOf(socket, 0);
        return;
    }
    // The handshake waits for the server's records, and for the socket to take ours.
    out[0] = CRTSPTcpConnection::WatchOf(socket, Interest(sending && established));
}

bool CRTSPTlsConnection::HasBuffered() const {
    return failed || (roomFilled && ssl != nullptr && SSL_has_pending(ssl) == 1);
}

// The session's pending requests (the TEARDOWN) are encrypted behind what is held, a
// close_notify follows, and the socket drains the records as it drains plain TCP.
void CRTSPTlsConnection::CloseAfterSend(CZrString& pending, uint32_t limitMs) {
    if (established && !socketFailed) {
        ERR_clear_error();
        if (pending.length != 0) SSL_write(ssl, pending.data, int(pending.length));
        SSL_shutdown(ssl);
        ERR_clear_error();
    }
    pending.Empty(false);
    CZrString& out = socket.sendBuffer;
    out.Empty(false);
    if (records.length != 0 && !socketFailed) out.AppendDAT(records.data, records.length);
    records.Empty(false);
    Free();
    socket.CloseAfterSend(out, limitMs);
}

void CRTSPTlsConnection::Close() {
    Free();
    records.Empty(false);
    socket.Close();
}
