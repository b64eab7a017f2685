// zrbench-tlsfront: the benchmark's rtsps server. It relays each connection to the load server
// on loopback, terminating TLS with a self-signed certificate made at start (or, with --plain,
// relaying as it is, so that rtsp and rtsps are measured through the same relay).
//
//     zrbench-tlsfront --backend PORT [--plain]
//     prints "READY port=<n> sha256=<fingerprint>" once it listens; SIGTERM stops it.
//
// One thread per connection, each waiting in poll(2) on both sockets: the load server writes a
// frame's packets at once, and the relay passes what it read in one TLS write (records of up to
// 16 KiB), as a TLS server in front of a camera would.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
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
#include <string>
#include <thread>

namespace {

std::atomic<bool> stopping{false};

void OnSignal(int) {
    stopping = true;
}

bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// A self-signed P-256 certificate for 127.0.0.1 on ctx; its SHA-256 as hex.
std::string UseSelfSigned(SSL_CTX* ctx) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zrbench"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(x, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(x, key, EVP_sha256());
    SSL_CTX_use_certificate(ctx, x);
    SSL_CTX_use_PrivateKey(ctx, key);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(x, EVP_sha256(), md, &n);
    std::string hex;
    char two[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(two, sizeof(two), "%02x", md[i]);
        hex += two;
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return hex;
}

void Relay(int client, uint16_t backend, SSL_CTX* ctx) {
    SSL* ssl = nullptr;
    if (ctx != nullptr) {
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            close(client);
            return;
        }
    }
    int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(backend);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (connect(plain, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
        thread_local char local[1 << 16];
        for (bool open = true; open && !stopping;) {
            pollfd p[2] = {{client, POLLIN, 0}, {plain, POLLIN, 0}};
            const bool held = ssl != nullptr && SSL_pending(ssl) > 0;
            if (!held && poll(p, 2, 200) <= 0) continue;
            if (held || (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                int n = ssl != nullptr ? SSL_read(ssl, local, sizeof(local))
                                       : int(recv(client, local, sizeof(local), 0));
                open = n > 0 && SendAll(plain, local, size_t(n));
            }
            if (open && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = recv(plain, local, sizeof(local), 0);
                open = n > 0 && (ssl != nullptr ? SSL_write(ssl, local, int(n)) == int(n)
                                                : SendAll(client, local, size_t(n)));
            }
        }
    }
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(plain);
    close(client);
}

}  // namespace

int main(int argc, char** argv) {
    uint16_t backend = 0;
    bool plain = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--backend") == 0 && i + 1 < argc)
            backend = uint16_t(std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--plain") == 0)
            plain = true;
    }
    if (backend == 0) {
        std::fprintf(stderr, "usage: zrbench-tlsfront --backend PORT [--plain]\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    SSL_CTX* ctx = nullptr;
    std::string fingerprint = "none";
    if (!plain) {
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        fingerprint = UseSelfSigned(ctx);
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(listener, 64) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        std::perror("zrbench-tlsfront: listen");
        return 1;
    }
    std::printf("READY port=%u sha256=%s\n", unsigned(ntohs(a.sin_port)), fingerprint.c_str());
    std::fflush(stdout);
    while (!stopping) {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) std::thread(Relay, client, backend, ctx).detach();
    }
    close(listener);
    return 0;
}
