// The TCP client connection under the POP3 and SMTP clients.
//
// A Socket resolves the server name (getaddrinfo, so IPv6 servers work too),
// connects with a bounded wait and then talks through a Transport: plain TCP,
// or TLS once starttls has replaced the TCP transport (straight after the
// connect for implicit TLS, after the protocol's upgrade command otherwise),
// without the protocol code noticing. Received bytes land in one fixed 32768-byte buffer; readers take
// them from there as a byte stream (pending/consume/receive), and every wait
// for data is bounded by the read time-out.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "net/tls.h"

struct addrinfo;

namespace veskal {

// A byte stream to the server. Implementations retry interrupted calls.
class Transport {
public:
    // What read returns when the bytes that arrived were not yet enough to
    // hand any out (part of a TLS record): poll and read again.
    static constexpr long kWouldBlock = -2;

    virtual ~Transport() = default;
    // Receives up to size bytes: the count, 0 when the peer closed, -1 on
    // error, or kWouldBlock.
    virtual long read(char* data, std::size_t size) = 0;
    // Sends all size bytes: size, or -1 when the connection failed first.
    virtual long write(const char* data, std::size_t size) = 0;
    // Waits at most timeout_ms for something to read: 1 readable (data or the
    // peer's close), 0 time-out, -1 connection in error.
    virtual int poll(int timeout_ms) = 0;
    virtual void close() = 0;
};

// Plain TCP over a connected socket descriptor. A send that the peer does
// not take in within write_wait_ms fails, as under TLS.
class TcpTransport : public Transport {
public:
    TcpTransport(Fd fd, int write_wait_ms) : fd_(std::move(fd)), write_wait_ms_(write_wait_ms) {}
    long read(char* data, std::size_t size) override;
    long write(const char* data, std::size_t size) override;
    int poll(int timeout_ms) override;
    void close() override { fd_.reset(); }
    // Gives the descriptor up, to a TLS transport that takes the connection over.
    Fd release() { return std::move(fd_); }

private:
    Fd fd_;
    int write_wait_ms_;
};

// The dotted text of the first address of name, an IPv4 address where the name
// has one; nullopt for an empty name or a failed lookup.
std::optional<std::string> resolvehost(std::string_view name);

class Socket {
public:
    static constexpr std::size_t kBufferSize = 32768;
    static constexpr int kDefaultReadTimeoutMs = 30000;

    enum class Recv { Data, Closed, TimedOut, Failed };

    Socket();
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    void sethost(std::string_view host) { remotehost_ = host; }
    void setport(int port) { remoteport_ = port; }
    void setdebug(bool debug) { debug_ = debug; }
    // The longest wait for data on a connected socket before a read gives up.
    void setreadtimeout(int milliseconds) { readtimeout_ = milliseconds; }
    int readtimeout() const { return readtimeout_; }
    const std::string& gethost() const { return remotehost_; }

    // Opens the connection, waiting at most socket_timeout seconds (at least
    // 1). With ros_fix an immediate refusal is not final: the wait decides.
    // False when already connected, the server name cannot be resolved (an
    // address literal is taken as it is), or the connection is not made in
    // time. The local host's own name is not looked up here: only a log line
    // needs it.
    bool connect(int socket_timeout, bool ros_fix);

    // Whether the connection is usable: false once closed or in error.
    bool dataready();

    // The TLS client handshake over the connection made by connect, within
    // the read time-out; from then on everything sent and received goes
    // through TLS. Bytes received before it are dropped, and plaintext
    // already waiting when it begins refuses the upgrade (a reply smuggled in
    // behind the server's go-ahead). The certificate must chain to ca_dir or
    // ca_file and name the host (a name) or the address (an IP literal).
    // False on any failure, with the reason in tlserror(); the connection is
    // then closed.
    bool starttls(const TlsOptions& options);
    // Whether the connection runs over TLS.
    bool secure() const { return secure_; }
    // Why the last TLS set-up failed; kind None when none did.
    const TlsError& tlserror() const { return tlserror_; }

    // Sends length bytes of text (all of text when length is 0); the count
    // sent, or -1 when text is empty or the connection fails.
    long sendddata(std::string_view text, std::size_t length = 0);

    // Closes the connection; a second call does nothing. The object still
    // counts as connected, so it never connects again.
    void close();

    // The local host name (at most 256 bytes); nullopt when it is empty.
    std::optional<std::string> localhostname();
    // The local host's address as text, from localhostname and resolvehost.
    std::optional<std::string> localip();

    // Buffered stream reading for line readers: the bytes received and not
    // yet consumed, taking some of them, and receiving more behind them.
    std::string_view pending() const { return {buffer_.get() + rpos_, rend_ - rpos_}; }
    void consume(std::size_t n) { rpos_ += n < rend_ - rpos_ ? n : rend_ - rpos_; }
    Recv receive();

protected:
    // A protocol client reports a failed upgrade of its own (not offered, refused).
    void settlserror(TlsFailure kind, std::string detail) { tlserror_ = {kind, std::move(detail)}; }

private:
    void trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    bool connect_address(const ::addrinfo& address, int wait_ms, bool ros_fix);

    std::optional<std::string> localhostname_;
    std::optional<std::string> localip_;
    int remoteport_ = 0;
    std::string remotehost_;
    std::unique_ptr<char[]> buffer_;
    std::size_t rpos_ = 0;  // first byte not consumed
    std::size_t rend_ = 0;  // end of the received bytes
    bool connected_ = false;
    int lasterror_ = 0;  // errno of the last failure, or getaddrinfo's code (for the trace)
    int readtimeout_ = kDefaultReadTimeoutMs;
    std::unique_ptr<Transport> transport_;
    bool secure_ = false;
    TlsError tlserror_;
    bool debug_ = false;
};

}  // namespace veskal
