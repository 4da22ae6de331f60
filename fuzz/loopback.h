// The server side of one dialogue on 127.0.0.1 for the reply-reader targets.
// A thread accepts the client, sends the whole input as the server's part of
// the dialogue, closes for writing and drains the client's commands until
// the client goes. The client reads the replies as a stream, however they
// fall across its receives, and meets the close when the input runs out, so
// its reads end without waiting for a time-out. Every wait here is bounded.
//
// Over TLS the input is what the server sends once the handshake is done:
// the peer first plays a fixed plain opening up to the client's upgrade
// command (or none, for implicit TLS), so the fuzzer works on the reader
// behind the TLS transport.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <optional>

#include <string>
#include <string_view>
#include <memory>
#include <thread>

#include "common/fd.h"
#include "net/tls.h"
#include "support/test_certs.h"

namespace veskal::fuzz {

// One listening socket for the whole run.
class Listener {
public:
    Listener() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), len) != 0 ||
            ::listen(fd_.get(), 8) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
            fd_.reset();
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    int fd() const { return fd_.get(); }
    int port() const { return port_; }

private:
    Fd fd_;
    int port_ = 0;
};

// The plain opening of a TLS dialogue and the server's certificate.
struct TlsScript {
    SSL_CTX* ctx = nullptr;    // the server's side, with its certificate
    std::string opening;       // sent in clear first
    std::string upgrade_line;  // then the client's lines are read up to this one; empty: implicit TLS
    std::string go_ahead;      // and this is sent before the handshake
};

class ScriptedPeer {
public:
    static constexpr int kWaitMs = 2000;

    ScriptedPeer(const Listener& listener, std::string script, std::optional<TlsScript> tls = std::nullopt)
        : thread_([fd = listener.fd(), script = std::move(script), tls = std::move(tls)] {
              play(fd, script, tls ? &*tls : nullptr);
          }) {}
    ~ScriptedPeer() { thread_.join(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

private:
    static bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, kWaitMs) > 0;
    }

    // MSG_NOSIGNAL: a client that hangs up early ends the send, not the run.
    static void send_all(int fd, std::string_view left) {
        while (!left.empty()) {
            ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Reads the client's lines until one is line; false when it does not come.
    static bool read_until(int fd, const std::string& line) {
        std::string input;
        while (input.size() < 4096 && wait_readable(fd)) {
            char chunk[512];
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            input.append(chunk, static_cast<std::size_t>(n));
            if (input.ends_with(line + "\r\n")) return true;
        }
        return false;
    }

    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };

    // The plain opening and the server side of the handshake; nullptr when
    // the client did not get that far.
    static std::unique_ptr<SSL, SslFree> secure(int fd, const TlsScript& tls) {
        if (!tls.upgrade_line.empty()) {
            send_all(fd, tls.opening);
            if (!read_until(fd, tls.upgrade_line)) return nullptr;
            send_all(fd, tls.go_ahead);
        }
        // OpenSSL writes with write(): a client that has gone must fail the write, not end the run.
        std::signal(SIGPIPE, SIG_IGN);
        timeval wait{kWaitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls.ctx));
        if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) return nullptr;
        return ssl;
    }

    static void play(int listener, const std::string& script, const TlsScript* tls) {
        if (listener < 0 || !wait_readable(listener)) return;
        Fd side(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!side) return;
        if (!tls) {
            send_all(side.get(), script);
            ::shutdown(side.get(), SHUT_WR);
            char sink[4096];
            while (wait_readable(side.get()) && ::read(side.get(), sink, sizeof sink) > 0) {
            }
            return;
        }
        auto ssl = secure(side.get(), *tls);
        if (!ssl) return;
        std::size_t written = 0;
        if (!script.empty()) SSL_write_ex(ssl.get(), script.data(), script.size(), &written);
        SSL_shutdown(ssl.get());
        ::shutdown(side.get(), SHUT_WR);
        char sink[4096];
        std::size_t n = 0;
        while ((SSL_pending(ssl.get()) > 0 || wait_readable(side.get())) &&
               SSL_read_ex(ssl.get(), sink, sizeof sink, &n) == 1) {
        }
    }

    std::thread thread_;
};

// The certificates of the TLS dialogues, made once per run: the server's
// context, and the client's options that trust only the test CA.
struct LoopbackTls {
    test::ServerContext server = test::server_context(test::TestPki::get().server);
    TlsOptions client{test::TestPki::get().ca, test::TestPki::get().empty_dir};

    static const LoopbackTls& get() {
        static const LoopbackTls tls;
        return tls;
    }
    // Implicit TLS, or an upgrade after opening on upgrade_line.
    TlsScript script(std::string opening = {}, std::string upgrade_line = {}, std::string go_ahead = {}) const {
        return {server.get(), std::move(opening), std::move(upgrade_line), std::move(go_ahead)};
    }
};

}  // namespace veskal::fuzz
