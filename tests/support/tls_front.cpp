// Certificates made with OpenSSL's API at test time, and the TLS front's threads.
#include "support/tls_front.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zrtest {

namespace {

// Each certificate takes the next number (1000, 1001, ...) by an atomic add, so certificates from
// one CA never share a serial within a process, even when made on several threads.
std::atomic<long> serials{1000};

// Hashes the certificate's DER form and writes two hex digits per byte, keeping leading zeros (10
// becomes "0a"), so SHA-256's 32 bytes give 64 characters.
std::string Fingerprint(X509* x) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", md[i]);
        hex += two;
    }
    return hex;
}

// The context names both certificates because some values are computed from them: "hash" reads x's
// public key, "keyid" the issuer's key identifier. So x needs its key before this call.
// X509_add_ext stores a copy, hence the free, which accepts null too.
void AddExtension(X509* x, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (e != nullptr) X509_add_ext(x, e, -1);
    X509_EXTENSION_free(e);
}

// A certificate for key, signed by issuerKey (issuer null: self-signed).
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
               const std::string& names, long notBefore, long notAfter) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serials.fetch_add(1));
    X509_gmtime_adj(X509_getm_notBefore(x), notBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), notAfter);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    // A verifier finds the issuer by name, so this must equal the CA's subject; a self-signed
    // certificate repeats its own.
    X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer != nullptr ? issuer : x;
    AddExtension(x, signer, NID_subject_key_identifier, "hash");
    if (ca) {
        AddExtension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(x, signer, NID_basic_constraints, "CA:FALSE");
        AddExtension(x, signer, NID_ext_key_usage, "serverAuth");
        if (!names.empty()) AddExtension(x, signer, NID_subject_alt_name, names.c_str());
    }
    if (issuer != nullptr) AddExtension(x, signer, NID_authority_key_identifier, "keyid");
    // Signing comes last because the signature covers every field and extension set above.
    X509_sign(x, issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return x;
}

// Copies certificate and key out as PEM text, so the caller may free both objects afterwards.
// BIO_get_mem_data only lends a pointer into the BIO's buffer, so each assign must come before its
// BIO_free.
TlsIdentity IdentityOf(X509* x, EVP_PKEY* key) {
    TlsIdentity id;
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    id.cert.assign(p, size_t(n));
    BIO_free(b);
    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
    n = BIO_get_mem_data(b, &p);
    id.key.assign(p, size_t(n));
    BIO_free(b);
    id.fingerprint = Fingerprint(x);
    return id;
}

// send may take only part of the data: with 10 bytes to go and 4 taken, the loop goes on with the
// remaining 6. MSG_NOSIGNAL turns a closed peer into a false result instead of SIGPIPE.
bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

}  // namespace

TestCa::TestCa() {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    key = k;
    cert = MakeCert(k, "zrrtsp test CA", nullptr, nullptr, true, "", -3600, 86400);
    // mkstemp writes the chosen name over the X's, so this must be a writable array. The file name
    // is kept only when creation worked, which is how the destructor knows whether there is
    // something to unlink.
    char path[] = "/tmp/zr-ca-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
        file = path;
        FILE* f = fdopen(fd, "w");
        PEM_write_X509(f, static_cast<X509*>(cert));
        fclose(f);
    }
}

TestCa::~TestCa() {
    if (!file.empty()) unlink(file.c_str());
    X509_free(static_cast<X509*>(cert));
    EVP_PKEY_free(static_cast<EVP_PKEY*>(key));
}

// The new key goes into the certificate while the CA's key signs it. Both objects are temporary;
// the identity returned holds only text.
TlsIdentity TestCa::Issue(const std::string& names, long notBefore, long notAfter) const {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = MakeCert(k, "zrrtsp test server", static_cast<X509*>(cert),
                       static_cast<EVP_PKEY*>(key), false, names, notBefore, notAfter);
    TlsIdentity id = IdentityOf(x, k);
    X509_free(x);
    EVP_PKEY_free(k);
    return id;
}

TlsIdentity TestCa::SelfSigned(const std::string& names) {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = MakeCert(k, "zrrtsp self-signed", nullptr, nullptr, false, names, -3600, 86400);
    TlsIdentity id = IdentityOf(x, k);
    X509_free(x);
    EVP_PKEY_free(k);
    return id;
}

TlsFront::~TlsFront() {
    Stop();
}

int TlsFront::Start(const TlsIdentity& identity, uint16_t backendPort, TlsFault f) {
    // Ends an earlier run first, so that no thread reads the fields while they are set below. Stop
    // leaves stopping true, so it has to be cleared after this call or Run would return at once.
    Stop();
    // OpenSSL writes to the socket itself here: a client gone must not end the test process.
    signal(SIGPIPE, SIG_IGN);
    stopping = false;
    triggered = false;
    fault = f;
    backend = backendPort;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* b = BIO_new_mem_buf(identity.cert.data(), int(identity.cert.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    b = BIO_new_mem_buf(identity.key.data(), int(identity.key.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    const bool ok = x != nullptr && k != nullptr && SSL_CTX_use_certificate(ctx, x) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, k) == 1;
    // The context holds its own references after the use calls, so these can go on success and
    // failure alike.
    X509_free(x);
    EVP_PKEY_free(k);
    if (!ok) {
        SSL_CTX_free(ctx);
        return -1;
    }
    context = ctx;
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        Stop();
        return -1;
    }
    // The bind asked for port 0, so the number the kernel chose is known only from getsockname.
    port = ntohs(a.sin_port);
    acceptor = std::thread([this] { Run(); });
    return 0;
}

// The order matters. Joining the acceptor first means no more workers can appear. Shutting the
// sockets down then wakes workers blocked in a read or handshake. The joins run without the lock,
// because a finishing worker takes it in Forget. The context is freed once no worker uses it.
// Counters and server names are kept, so they add up over several starts.
void TlsFront::Stop() {
    stopping = true;
    if (acceptor.joinable()) acceptor.join();
    {
        std::lock_guard<std::mutex> guard(lock);
        for (int fd : sockets)
            shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : workers)
        if (t.joinable()) t.join();
    workers.clear();
    sockets.clear();
    if (listener >= 0) close(listener);
    listener = -1;
    if (context != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(context));
    context = nullptr;
}

std::string TlsFront::Url(const std::string& path, const std::string& userinfo) const {
    return "rtsps://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" +
           std::to_string(port) + path;
}

std::vector<std::string> TlsFront::ServerNames() const {
    std::lock_guard<std::mutex> guard(lock);
    return names;
}

void TlsFront::Run() {
    while (!stopping) {
        pollfd p = {listener, POLLIN, 0};
        // The 100 ms limit lets the loop notice stopping when no client connects.
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted;
        // Held until the worker is stored, so a worker that ends at once waits in Forget until its
        // socket is listed.
        std::lock_guard<std::mutex> guard(lock);
        sockets.push_back(fd);
        workers.emplace_back([this, fd] { Serve(fd); });
    }
}

// Takes the socket off the list before closing it. The other way round, the number could be reused
// by a new socket, which Stop would then shut down or this loop would drop.
void TlsFront::Forget(int fd) {
    {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = sockets.begin(); it != sockets.end();)
            it = *it == fd ? sockets.erase(it) : it + 1;
    }
    close(fd);
}

// Relay has several ways out and leaves fd open in all of them; it is closed here only.
void TlsFront::Serve(int fd) {
    Relay(fd);
    Forget(fd);
}

void TlsFront::Relay(int fd) {
    // Waits until the client closes or the front stops.
    auto idle = [this, fd] {
        char scrap[4096];
        while (!stopping) {
            pollfd p = {fd, POLLIN, 0};
            // Incoming bytes are thrown away; a result of 0 or less means the client closed or
            // Stop shut the socket down.
            if (poll(&p, 1, 100) > 0 && recv(fd, scrap, sizeof(scrap), 0) <= 0) return;
        }
    };
    if (fault == TlsFault::kSilent) {
        idle();
        return;
    }
    if (fault == TlsFault::kHalfway) {
        char hello[4096];
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 3000) > 0 && recv(fd, hello, sizeof(hello), 0) > 0)
            SendAll(fd, "\x16\x03\x03\x00\x40", 5);  // a handshake record of 64 bytes to come
        idle();
        return;
    }
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context));
    // SSL_free does not close a descriptor set this way, which leaves the closing to Serve.
    SSL_set_fd(ssl, fd);
    // A handshake the client gives up on ends with its close.
    if (SSL_accept(ssl) != 1) {
        ERR_clear_error();
        SSL_free(ssl);
        return;
    }
    ++handshakes;
    {
        // The name belongs to the SSL object, so it is copied into the list; null means the client
        // sent none.
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> guard(lock);
        names.push_back(sni != nullptr ? sni : "");
    }
    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(backend);
    if (connect(plain, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        // Not on the sockets list yet, so a plain close is enough.
        close(plain);
        SSL_free(ssl);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        sockets.push_back(plain);
    }
    char buffer[16384];
    bool open = true;
    while (open && !stopping) {
        pollfd p[2] = {{fd, POLLIN, 0}, {plain, POLLIN, 0}};
        // Bytes OpenSSL has already decrypted are invisible to poll, so waiting while some are
        // pending could stall them. On such a pass poll is skipped and revents stays 0, which
        // leaves the plain side for a later pass.
        if (SSL_pending(ssl) == 0 && poll(p, 2, 100) <= 0) continue;
        // Hang-ups and errors count as readable, so that the read reports them and ends the loop.
        if (SSL_pending(ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int n = SSL_read(ssl, buffer, sizeof(buffer));
            open = n > 0 && SendAll(plain, buffer, size_t(n));
        }
        if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = recv(plain, buffer, sizeof(buffer), 0);
            open = n > 0;
            if (!open) break;
            if (triggered && fault == TlsFault::kGarbage) {
                // An application-data record header with bytes that never decrypt.
                std::string garbage("\x17\x03\x03\x01\x00", 5);
                // Makes exactly the 256 bytes the header announces (0x0100). They go out through
                // SendAll, past the SSL object, and so unencrypted.
                for (int i = 0; i < 256; ++i)
                    garbage += char(i * 31 + 7);
                SendAll(fd, garbage.data(), garbage.size());
                idle();
                break;
            }
            if (triggered && fault == TlsFault::kCloseMidRecord) {
                // The record is made into memory, and only its first half goes out.
                BIO* memory = BIO_new(BIO_s_mem());
                // The SSL object now owns the memory BIO and writes there, so the next SSL_write
                // puts nothing on the socket. The buffer is no larger than a TLS record's
                // 16384-byte limit, so one record results; of 101 bytes made, 50 are sent.
                SSL_set0_wbio(ssl, memory);
                SSL_write(ssl, buffer, int(n));
                char* p = nullptr;
                const long made = BIO_get_mem_data(memory, &p);
                SendAll(fd, p, size_t(made / 2));
                break;
            }
            open = SSL_write(ssl, buffer, int(n)) == int(n);
        }
    }
    ERR_clear_error();
    // No SSL_shutdown comes before this, so the client sees the TCP connection end without a
    // close_notify.
    SSL_free(ssl);
    Forget(plain);
}

}  // namespace zrtest
