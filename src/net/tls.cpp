/*
 * Builds the TLS client transport. tls_connect makes the connected socket non-blocking, creates an
 * OpenSSL context and session for this one connection, and attaches a BIO that moves bytes with
 * send/recv on the descriptor. It then sets SNI and the name or address check and drives
 * SSL_connect with polls that all share one deadline. On success TlsTransport owns the context,
 * the session and the descriptor. Its read turns OpenSSL's want-read and want-write into
 * kWouldBlock, its poll follows what the last read wanted, and its write retries within a
 * deadline. Failures become a TlsError through handshake_error and ssl_reason, which empty
 * OpenSSL's error queue.
 */
#include <fcntl.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/address.h"
#include "net/tls_transport.h"
#include "net/wait.h"

namespace veskal {

namespace {

// These deleters let unique_ptr free the context and the session with OpenSSL's own calls.
struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// ---- the descriptor as a BIO -----------------------------------------------------------------
//
// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when the
// server has gone; this one sends with MSG_NOSIGNAL, as the TCP transport does.

int fd_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// An interrupted call counts as retryable. OpenSSL then reports want-read or want-write, and the
// caller polls and tries again instead of failing.
bool again(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// Clearing the retry flags first stops a flag left by an earlier call from making a hard failure
// look retryable. The result is send's count, or -1.
int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(fd_of(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && again(errno)) BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(fd_of(bio), data, static_cast<std::size_t>(size), 0);
    if (n < 0 && again(errno)) BIO_set_retry_read(bio);
    // A recv of 0, the peer's close, returns 0 with no retry flag, so OpenSSL sees the end of the
    // stream. Only a read that brought data sets the quick ACK.
    if (n > 0) acknowledge_now(fd_of(bio));
    return static_cast<int>(n);
}

// Flush reports success because send is not buffered here. Every other control command is answered
// 0, as unsupported.
long bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
    // The method is built once, on first use. If BIO_meth_new fails it stays nullptr, and
    // tls_connect then reports that there is no TLS session.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veskal socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
        }
        return m;
    }();
    return method;
}

// ---- the transport ---------------------------------------------------------------------------

class TlsTransport : public Transport {
public:
    TlsTransport(CtxPtr ctx, SslPtr ssl, Fd fd, int write_wait_ms)
        : ctx_(std::move(ctx)), ssl_(std::move(ssl)), fd_(std::move(fd)), write_wait_ms_(write_wait_ms) {}
    // Destroying the transport closes it, which sends close_notify once.
    ~TlsTransport() override { close(); }

    long read(char* data, std::size_t size) override {
        if (!ssl_) return -1;
        // want_write_ is reset on each read and set only when this read needs the socket writable.
        want_write_ = false;
        std::size_t got = 0;
        ERR_clear_error();
        int r = SSL_read_ex(ssl_.get(), data, size, &got);
        if (r == 1) return static_cast<long>(got);
        switch (SSL_get_error(ssl_.get(), r)) {
            case SSL_ERROR_WANT_READ: return kWouldBlock;
            // The session must send before it can read. The next poll therefore waits for POLLOUT
            // instead of POLLIN.
            case SSL_ERROR_WANT_WRITE: want_write_ = true; return kWouldBlock;
            // With SSL_OP_IGNORE_UNEXPECTED_EOF set on the context, a close without close_notify
            // also ends up here as 0.
            case SSL_ERROR_ZERO_RETURN: return 0;
            default: return -1;
        }
    }

    long write(const char* data, std::size_t size) override {
        if (!ssl_) return -1;
        // The socket does not block under TLS, so a server that stops reading
        // is given the write wait, not forever.
        const auto deadline = WaitClock::now() + std::chrono::milliseconds(write_wait_ms_);
        std::size_t sent = 0;
        while (sent < size) {
            std::size_t n = 0;
            ERR_clear_error();
            int r = SSL_write_ex(ssl_.get(), data + sent, size - sent, &n);
            if (r == 1) {
                sent += n;
                continue;
            }
            int error = SSL_get_error(ssl_.get(), r);
            // An error other than want-read or want-write fails at once. Once the deadline has
            // passed, remaining_ms gives 0, the poll returns at once, and an unready socket ends
            // the write with -1.
            short events = error == SSL_ERROR_WANT_READ ? POLLIN : error == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            short revents = 0;
            if (events == 0 || poll_one(fd_.get(), events, remaining_ms(deadline), &revents) <= 0) return -1;
        }
        return static_cast<long>(sent);
    }

    int poll(int timeout_ms) override {
        if (!ssl_) return -1;
        // Bytes that OpenSSL has already decrypted will not show on the socket. Without this
        // check, poll would wait for new data while a complete record sits buffered.
        if (SSL_pending(ssl_.get()) > 0) return 1;
        short revents = 0;
        int r = poll_one(fd_.get(), want_write_ ? POLLOUT : POLLIN, timeout_ms, &revents);
        if (r <= 0) return r;
        // POLLHUP counts as readable so that the next read can report the close. POLLERR or
        // POLLNVAL alone gives -1.
        if (revents & (POLLIN | POLLHUP | POLLOUT)) return 1;
        return -1;
    }

    void close() override {
        // close_notify, sent once and not waited for: the request is ending.
        if (ssl_) SSL_shutdown(ssl_.get());
        // The session is freed before its context, and the descriptor last. After this, a second
        // close does nothing and read, write and poll return -1.
        ssl_.reset();
        ctx_.reset();
        fd_.reset();
    }

private:
    CtxPtr ctx_;
    SslPtr ssl_;
    Fd fd_;
    int write_wait_ms_;
    bool want_write_ = false;
};

// ---- the handshake ---------------------------------------------------------------------------

// The reason of OpenSSL's last error, or fallback; the error queue is emptied.
std::string ssl_reason(const char* fallback) {
    // The last queued error gives the most recent reason. A code with no known reason string falls
    // back to the given text.
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason ? reason : fallback;
}

// A context for one connection, made only when TLS is used: a plain request
// pays nothing. The CA directory is looked up by hash at verify time, only for
// the issuers a chain needs; loading a whole bundle would cost every request
// milliseconds.
CtxPtr make_context(const TlsOptions& options, TlsError& error) {
    CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        error = {TlsFailure::Handshake, ssl_reason("no TLS context")};
        return nullptr;
    }
    // Versions below TLS 1.2 are refused during the handshake.
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // A close without close_notify reads as the end of the stream, as on a plain
    // connection; the protocols' own end markers tell a reply cut short.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // With no callback, a chain that fails verification aborts the handshake. The verify result
    // stays on the session for handshake_error.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // An empty option means it was not given. When both are empty, no location is loaded.
    const char* file = options.ca_file.empty() ? nullptr : options.ca_file.c_str();
    const char* dir = options.ca_dir.empty() ? nullptr : options.ca_dir.c_str();
    if ((file || dir) && SSL_CTX_load_verify_locations(ctx.get(), file, dir) != 1) {
        ERR_clear_error();
        error = {TlsFailure::Handshake, "the CA file cannot be read"};
        return nullptr;
    }
    return ctx;
}

TlsError handshake_error(SSL* ssl, int result) {
    // A failed verification makes SSL_connect fail with a generic error, so the verify result is
    // checked first for the precise cause. A hostname or IP mismatch becomes NameMismatch; an
    // expired certificate becomes Untrusted.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        ERR_clear_error();
        bool name = verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
        return {name ? TlsFailure::NameMismatch : TlsFailure::Untrusted, X509_verify_cert_error_string(verify)};
    }
    int error = SSL_get_error(ssl, result);
    // A system-call error or a zero return during the handshake means the peer closed or the
    // connection broke.
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
        return {TlsFailure::Handshake, ssl_reason("connection closed during the handshake")};
    return {TlsFailure::Handshake, ssl_reason("handshake failed")};
}

}  // namespace

std::unique_ptr<Transport> tls_connect(Fd fd, const std::string& host, const TlsOptions& options, int timeout_ms,
                                       TlsError& error) {
    // The error is reset so that a success leaves kind None.
    error = {};
    const auto deadline = WaitClock::now() + std::chrono::milliseconds(timeout_ms);
    // Non-blocking mode makes SSL_connect return want-read or want-write instead of blocking past
    // the deadline. The socket stays non-blocking for the transport's lifetime, which is why write
    // polls.
    int flags = ::fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        error = {TlsFailure::Handshake, std::strerror(errno)};
        return nullptr;
    }
    CtxPtr ctx = make_context(options, error);
    if (!ctx) return nullptr;
    SslPtr ssl(SSL_new(ctx.get()));
    BIO* bio = socket_method() ? BIO_new(socket_method()) : nullptr;
    if (!ssl || !bio) {
        // The session does not own the BIO yet, so it is freed here. BIO_free accepts nullptr.
        BIO_free(bio);
        error = {TlsFailure::Handshake, ssl_reason("no TLS session")};
        return nullptr;
    }
    // The descriptor is kept as the BIO's data pointer and read back by fd_of. The method has no
    // destroy callback, so the BIO never closes the descriptor; fd and later TlsTransport own it.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd.get())));
    BIO_set_init(bio, 1);
    // One BIO serves both directions, and the session takes ownership of it.
    SSL_set_bio(ssl.get(), bio, bio);
    // An address literal is checked as an IP and sent without SNI. A name is sent as SNI and must
    // match the certificate.
    bool named = !is_ipv4_address(host) && !is_ipv6_address(host);
    bool checked = named ? SSL_set_tlsext_host_name(ssl.get(), host.c_str()) == 1 && SSL_set1_host(ssl.get(), host.c_str()) == 1
                         : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) == 1;
    if (!checked) {
        error = {TlsFailure::Handshake, ssl_reason("the host name cannot be checked")};
        return nullptr;
    }
    for (;;) {
        ERR_clear_error();
        int r = SSL_connect(ssl.get());
        if (r == 1) break;
        int wants = SSL_get_error(ssl.get(), r);
        if (wants != SSL_ERROR_WANT_READ && wants != SSL_ERROR_WANT_WRITE) {
            error = handshake_error(ssl.get(), r);
            return nullptr;
        }
        short revents = 0;
        int left = remaining_ms(deadline);
        // When no time is left, the handshake gives up as a time-out without polling.
        int ready = left > 0 ? poll_one(fd.get(), wants == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left, &revents) : 0;
        if (ready == 0) {
            error = {TlsFailure::Handshake, "time-out"};
            return nullptr;
        }
        if (ready < 0) {
            error = {TlsFailure::Handshake, std::strerror(errno)};
            return nullptr;
        }
    }
    // The transport's write wait is the same timeout_ms that bounded the handshake.
    return std::make_unique<TlsTransport>(std::move(ctx), std::move(ssl), std::move(fd), timeout_ms);
}

}  // namespace veskal
