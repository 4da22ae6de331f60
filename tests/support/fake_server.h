// A scripted TCP server on 127.0.0.1 for protocol tests: it accepts one
// client and plays a script of sends, pauses and expected command lines, then
// keeps reading until the client closes. Every wait is bounded, so a client
// that misbehaves fails its test instead of hanging it. It can speak TLS from
// the first byte (tls) or switch to it at a point of the script (starttls),
// and records which lines came in clear and which over TLS.
//
//   FakeServer server;
//   server.send("+OK ready\r\n").expect("USER bob").send("+OK\r\n");
//   server.start();
//   ... client talks to server.port() ...
//   EXPECT_THAT(server.finish(), ...);   // the lines the client sent
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_certs.h"

namespace veskal::test {

class FakeServer {
public:
    // How long the server waits for a client, a command line or the close.
    static constexpr int kWaitMs = 5000;

    FakeServer() = default;
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer() { finish(); }

    // Speaks TLS with pair's certificate from the first byte.
    FakeServer& tls(const CertPair& pair) {
        implicit_tls_ = pair;
        return *this;
    }
    // The server side of the handshake here; later sends and expects go over TLS.
    // A handshake that fails ends the script with an error.
    FakeServer& starttls(const CertPair& pair) { return add({Step::StartTls, pair.cert, 0, 0, pair.key}); }

    // Writes text in one piece.
    FakeServer& send(std::string text) { return add({Step::Send, std::move(text), 0}); }
    // Writes text as two pieces, parted before byte `at`, with a pause between
    // so that the client receives them separately.
    FakeServer& send_split(const std::string& text, std::size_t at, int pause_ms = 3) {
        if (at > 0) send(text.substr(0, at));
        if (at > 0 && at < text.size()) pause(pause_ms);
        if (at < text.size()) send(text.substr(at));
        return *this;
    }
    // Writes text one byte at a time, a moment apart, so that the client
    // receives replies split at every byte.
    FakeServer& send_bytewise(std::string text) { return add({Step::Bytewise, std::move(text), 0}); }
    FakeServer& pause(int ms) { return add({Step::Pause, {}, ms}); }
    // Writes chunk again and again, pace_ms apart, for at most ms or until the
    // client closes or stops reading for kWaitMs: a reply without end.
    FakeServer& stream(std::string chunk, int ms, int pace_ms = 0) {
        return add({Step::Stream, std::move(chunk), ms, pace_ms});
    }
    // Reads one command line and records a mismatch when it is not `line`.
    FakeServer& expect(std::string line) { return add({Step::Expect, std::move(line), 0}); }
    // Closes the connection at this point of the script.
    FakeServer& hangup() { return add({Step::Hangup, {}, 0}); }

    // Listens on an ephemeral port of 127.0.0.1 and plays the script in a thread.
    void start() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
            errors_.push_back("cannot listen on 127.0.0.1");
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }

    int port() const { return port_; }

    // Waits for the script and the client's close; the command lines received.
    const std::vector<std::string>& finish() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        return received_;
    }
    // Mismatches and time-outs of the script (after finish).
    const std::vector<std::string>& errors() const { return errors_; }
    // The lines of finish() that came before the handshake, and those after it.
    const std::vector<std::string>& in_clear() const { return in_clear_; }
    const std::vector<std::string>& over_tls() const { return over_tls_; }
    // Whether the client has sent this line yet; callable while the script runs.
    bool received(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& l : received_)
            if (l == line) return true;
        return false;
    }
    // How long the last stream step ran, and the bytes it wrote (after finish).
    std::chrono::milliseconds streamed_for() const { return streamed_for_; }
    std::size_t streamed_bytes() const { return streamed_bytes_; }

private:
    struct Step {
        enum Kind { Send, Bytewise, Pause, Expect, Hangup, Stream, StartTls } kind;
        std::string text;  // StartTls: the certificate file
        int ms;
        int pace_ms = 0;
        std::string key = {};  // StartTls: the key file
    };

    FakeServer& add(Step step) {
        script_.push_back(std::move(step));
        return *this;
    }

    bool wait_readable(int fd, int ms) {
        if (ssl_ && SSL_pending(ssl_) > 0) return true;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }

    // One send or receive, over TLS once it is on. MSG_NOSIGNAL: a client that
    // has already gone must not end the test program.
    ssize_t io_send(int fd, const char* data, std::size_t size, int flags = 0) {
        if (!ssl_) return ::send(fd, data, size, MSG_NOSIGNAL | flags);
        std::size_t n = 0;
        return SSL_write_ex(ssl_, data, size, &n) == 1 ? static_cast<ssize_t>(n) : -1;
    }
    ssize_t io_recv(int fd, char* data, std::size_t size) {
        if (!ssl_) return ::recv(fd, data, size, 0);
        std::size_t n = 0;
        return SSL_read_ex(ssl_, data, size, &n) == 1 ? static_cast<ssize_t>(n) : -1;
    }

    // The server side of the handshake; false (with an error) when it fails.
    bool handshake(int fd, const CertPair& pair) {
        // OpenSSL writes with write(): a client that has gone must fail the write, not end the test program.
        std::signal(SIGPIPE, SIG_IGN);
        timeval wait{kWaitMs / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        input_.clear();
        tls_ctx_ = server_context(pair);
        ssl_ = tls_ctx_ ? SSL_new(tls_ctx_.get()) : nullptr;
        if (ssl_ && SSL_set_fd(ssl_, fd) == 1 && SSL_accept(ssl_) == 1) return true;
        errors_.push_back("TLS handshake failed");
        end_tls();
        return false;
    }
    void end_tls() {
        if (!ssl_) return;
        SSL_shutdown(ssl_);
        SSL_free(ssl_);
        ssl_ = nullptr;
    }

    // The next line the client sent, without CR LF; false on close or time-out.
    bool read_line(int fd, std::string& line) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
        for (;;) {
            std::size_t end = input_.find("\r\n");
            if (end != std::string::npos) {
                line = input_.substr(0, end);
                input_.erase(0, end + 2);
                std::lock_guard<std::mutex> lock(mutex_);
                received_.push_back(line);
                (ssl_ ? over_tls_ : in_clear_).push_back(line);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                               std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_readable(fd, static_cast<int>(left.count()))) return false;
            char chunk[4096];
            ssize_t n = io_recv(fd, chunk, sizeof chunk);
            if (n <= 0) return false;
            input_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    void serve() {
        if (!wait_readable(listener_, kWaitMs)) {
            errors_.push_back("no client connected");
            return;
        }
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            errors_.push_back("accept failed");
            return;
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool open = !implicit_tls_ || handshake(fd, *implicit_tls_);
        for (const Step& step : script_) {
            if (!open) break;
            switch (step.kind) {
                case Step::Send:
                    io_send(fd, step.text.data(), step.text.size());
                    break;
                case Step::Bytewise:
                    for (std::size_t i = 0; open && i < step.text.size(); ++i) {
                        open = io_send(fd, step.text.data() + i, 1) == 1;
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                    }
                    break;
                case Step::StartTls:
                    open = handshake(fd, {step.text, step.key});
                    break;
                case Step::Pause:
                    std::this_thread::sleep_for(std::chrono::milliseconds(step.ms));
                    break;
                case Step::Expect: {
                    std::string line;
                    if (!read_line(fd, line))
                        errors_.push_back("expected \"" + step.text + "\", got nothing");
                    else if (line != step.text)
                        errors_.push_back("expected \"" + step.text + "\", got \"" + line + "\"");
                    break;
                }
                case Step::Hangup:
                    open = false;
                    break;
                case Step::Stream:
                    open = stream_out(fd, step);
                    break;
            }
        }
        // Whatever else the client sends until it closes is recorded too.
        std::string line;
        while (open && read_line(fd, line)) {
        }
        end_tls();
        ::close(fd);
    }

    // Plays a stream step; false when the client has gone.
    bool stream_out(int fd, const Step& step) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + std::chrono::milliseconds(step.ms);
        bool open = true;
        std::size_t sent = 0;  // of the current chunk
        while (open && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, kWaitMs) <= 0) break;  // the client stopped reading
            ssize_t n = io_send(fd, step.text.data() + sent, step.text.size() - sent, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                open = false;
                break;
            }
            streamed_bytes_ += static_cast<std::size_t>(n);
            sent += static_cast<std::size_t>(n);
            if (sent < step.text.size()) continue;
            sent = 0;
            if (step.pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step.pace_ms));
        }
        streamed_for_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        return open;
    }

    std::vector<Step> script_;
    std::vector<std::string> received_;
    std::vector<std::string> in_clear_;
    std::vector<std::string> over_tls_;
    std::optional<CertPair> implicit_tls_;
    ServerContext tls_ctx_;
    SSL* ssl_ = nullptr;  // while TLS is on; freed by end_tls
    std::vector<std::string> errors_;
    std::string input_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::chrono::milliseconds streamed_for_{0};
    std::size_t streamed_bytes_ = 0;
};

// A port of 127.0.0.1 that nothing listens on: bound for a moment, never
// listened on, closed. 0 when no port could be had.
inline int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0)
        port = ntohs(address.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// A POP3 multi-line reply carrying text (CR LF line ends): "+OK", the lines
// with a leading dot stuffed, the closing dot line.
inline std::string multiline(const std::string& text) {
    std::string reply = "+OK\r\n";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\r\n", at);
        end = end == std::string::npos ? text.size() : end + 2;
        if (text[at] == '.') reply += '.';
        reply.append(text, at, end - at);
        at = end;
    }
    if (!reply.ends_with("\r\n")) reply += "\r\n";
    return reply + ".\r\n";
}

// The lines an SMTP client sent between DATA and the closing dot.
inline std::vector<std::string> data_lines(const std::vector<std::string>& received) {
    std::vector<std::string> lines;
    bool in_data = false;
    for (const std::string& line : received) {
        if (in_data && line == ".") break;
        if (in_data) lines.push_back(line);
        if (line == "DATA") in_data = true;
    }
    return lines;
}

}  // namespace veskal::test
