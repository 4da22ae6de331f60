// pop3_page [--tls CAFILE] PORT USER PASSWORD FIRST LAST: the POP3 work of one inbox page done
// as plainly as it can be, in lockstep: one connection to 127.0.0.1:PORT, USER, PASS, STAT, then
// TOP n 0 and LIST n for n from FIRST down to LAST, then QUIT. With LAST "retr", the work of a
// message view instead: TOP FIRST 0 and RETR FIRST after STAT. With --tls the connection speaks TLS from its
// first byte (POP3S), the server's certificate checked against CAFILE and for 127.0.0.1; setting
// up TLS and the handshake count in the time. Prints the seconds taken. Exit status 1 when the handshake
// fails or a reply is missing or refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

int fd = -1;
SSL* tls = nullptr;  // set while the connection speaks TLS
std::string pending;

bool send_all(const std::string& wire) {
    if (tls != nullptr) return SSL_write(tls, wire.data(), static_cast<int>(wire.size())) == static_cast<int>(wire.size());
    return ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

long receive(char* buffer, std::size_t size) {
    if (tls != nullptr) return SSL_read(tls, buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
}

bool send_line(const std::string& line) { return send_all(line + "\r\n"); }

// Reads until the reply is whole: one line, or up to the lone "." of a multi-line reply.
bool reply(bool multiline) {
    char chunk[65536];
    for (;;) {
        std::size_t line = pending.find("\r\n");
        if (line != std::string::npos) {
            if (pending.compare(0, 3, "+OK") != 0) return false;
            if (!multiline) {
                pending.erase(0, line + 2);
                return true;
            }
            // The status line's own CR LF begins the end marker of an empty reply.
            if (std::size_t end = pending.find("\r\n.\r\n", line); end != std::string::npos) {
                pending.erase(0, end + 5);
                return true;
            }
        }
        long n = receive(chunk, sizeof chunk);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

bool command(const std::string& line, bool multiline = false) { return send_line(line) && reply(multiline); }

int number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A verified TLS client session on fd, or null with the reason printed.
std::unique_ptr<SSL, SslFree> handshake(SSL_CTX* ctx) {
    std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1") != 1 || SSL_connect(ssl.get()) != 1) {
        ERR_print_errors_fp(stderr);
        return nullptr;
    }
    return ssl;
}

}  // namespace

int main(int argc, char** argv) {
    const char* ca_file = nullptr;
    if (argc > 2 && std::strcmp(argv[1], "--tls") == 0) {
        ca_file = argv[2];
        argc -= 2;
        argv += 2;
    }
    if (argc != 6) {
        std::fprintf(stderr, "usage: pop3_page [--tls CAFILE] PORT USER PASSWORD FIRST LAST\n");
        return 2;
    }
    const int first = number(argv[4]);
    const int last = number(argv[5]);

    // A page is a process of its own that sets up its TLS context and reads the CA file for each
    // request, so the baseline's time includes that too.
    auto start = std::chrono::steady_clock::now();
    std::unique_ptr<SSL_CTX, CtxFree> ctx;
    if (ca_file != nullptr) {
        ctx.reset(SSL_CTX_new(TLS_client_method()));
        if (!ctx || SSL_CTX_load_verify_locations(ctx.get(), ca_file, nullptr) != 1 ||
            SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
            ERR_print_errors_fp(stderr);
            std::fprintf(stderr, "pop3_page: cannot use the CA file %s\n", ca_file);
            return 1;
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    }

    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(number(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    std::unique_ptr<SSL, SslFree> session;
    if (ok && ctx) {
        session = handshake(ctx.get());
        tls = session.get();
        ok = tls != nullptr;
    }
    ok = ok && reply(false) && command(std::string("USER ") + argv[2]) && command(std::string("PASS ") + argv[3]) &&
         command("STAT");
    if (std::strcmp(argv[5], "retr") == 0)
        ok = ok && command("TOP " + std::to_string(first) + " 0", true) && command("RETR " + std::to_string(first), true);
    for (int n = first; ok && last > 0 && n >= last; --n)
        ok = command("TOP " + std::to_string(n) + " 0", true) && command("LIST " + std::to_string(n));
    ok = ok && send_line("QUIT");
    if (tls != nullptr) SSL_shutdown(tls);
    ::close(fd);

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "pop3_page: the dialogue failed\n");
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
