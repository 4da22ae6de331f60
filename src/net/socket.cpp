/*
 * Carries a mail-protocol connection over TCP, which can later be upgraded to TLS in place. Socket
 * resolves the remote host, tries each address in turn within one overall time limit, and on
 * success wraps the descriptor in a TcpTransport. receive fills a fixed buffer marked by rpos_ and
 * rend_, moving unread bytes to the front before each read. starttls takes the descriptor back out
 * of the TCP transport and hands it to tls_connect, so it works only after connect and with no
 * unread data pending. close drops the transport and empties the buffer, and the destructor calls
 * it.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/output.h"
#include "common/trace.h"
#include "net/tls_transport.h"
#include "net/wait.h"

namespace veskal {

// ---- descriptor and transport --------------------------------------------------------------

long TcpTransport::read(char* data, std::size_t size) {
    if (!fd_) return -1;
    long n = read_once(fd_.get(), data, size);
    // Only a read that returned bytes is followed by acknowledge_now; a zero (peer closed) or an
    // error skips it.
    if (n > 0) acknowledge_now(fd_.get());
    return n;
}

long TcpTransport::write(const char* data, std::size_t size) {
    if (!fd_) return -1;
    // A server that stops reading would block a plain send for as long as TCP
    // keeps trying: the send waits for room within one write wait instead.
    const auto deadline = WaitClock::now() + std::chrono::milliseconds(write_wait_ms_);
    // sent adds up partial sends, and the loop returns only when every byte has gone, so a success
    // never reports a short write.
    std::size_t sent = 0;
    while (sent < size) {
        // MSG_NOSIGNAL: a server that has gone must fail the send, not end the process.
        ssize_t n = ::send(fd_.get(), data + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Only EAGAIN or EWOULDBLOCK mean the send buffer is full; any other error ends the
            // write with -1, and errno is left for the caller (sendddata copies it into
            // lasterror_).
            if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
            short revents = 0;
            // Each wait is the time left to the one deadline, so repeated waits for room cannot
            // together exceed write_wait_ms_. A time-out reports ETIMEDOUT even when part of the
            // data has already gone.
            if (poll_one(fd_.get(), POLLOUT, remaining_ms(deadline), &revents) <= 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            continue;
        }
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<long>(sent);
}

namespace {

using Clock = WaitClock;

}  // namespace

// Returns 1 when the socket is readable or hung up, so the next read reports the close as 0.
// Returns 0 on a time-out and -1 on an error or on any other event, such as POLLERR alone.
int TcpTransport::poll(int timeout_ms) {
    if (!fd_) return -1;
    short revents = 0;
    int r = poll_one(fd_.get(), POLLIN, timeout_ms, &revents);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (revents & (POLLIN | POLLHUP)) return 1;
    return -1;
}

// ---- name lookup ---------------------------------------------------------------------------

namespace {

// Lets unique_ptr free a getaddrinfo list on every return path.
struct AddrInfoDeleter {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoDeleter>;

// Any family other than IPv4 or IPv6 gives "", because the buffer starts empty and inet_ntop is
// not called; INET6_ADDRSTRLEN holds either form.
std::string address_text(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = "";
    if (address->sa_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text, sizeof text);
    else if (address->sa_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text, sizeof text);
    return text;
}

}  // namespace

std::optional<std::string> resolvehost(std::string_view name) {
    if (name.empty()) return std::nullopt;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // An address literal is read as it stands, never looked up.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const std::string wanted(name);
    if (::getaddrinfo(wanted.c_str(), nullptr, &hints, &found) != 0) {
        // The name is not a literal, so the flags are cleared for a real lookup with the same
        // hints.
        hints.ai_flags = 0;
        if (::getaddrinfo(wanted.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
    }
    AddrInfoList list(found);
    // Log lines and greetings carry dotted IPv4 text wherever the host has such an address.
    for (const addrinfo* a = list.get(); a; a = a->ai_next)
        if (a->ai_family == AF_INET) return address_text(a->ai_addr);
    // With no IPv4 entry, the first entry's text is used; an empty text (unknown family) counts as
    // failure.
    std::string text = address_text(list->ai_addr);
    if (text.empty()) return std::nullopt;
    return text;
}

// ---- Socket --------------------------------------------------------------------------------

Socket::Socket() : buffer_(std::make_unique<char[]>(kBufferSize)) {}

Socket::~Socket() { close(); }

// Formats only when debug_ is set, and vsnprintf cuts the message to 1023 characters.
void Socket::trace(const char* format, ...) {
    if (!debug_) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    traceprintf(YELLOW << 4 | BLACK, " SOCK:", "%s", text);
}

bool Socket::connect(int socket_timeout, bool ros_fix) {
    // The time-out is in whole seconds and is raised to at least one. Already being connected, a
    // port outside 1..65535 or an empty host all fail before any lookup.
    int wait = socket_timeout < 1 ? 1 : socket_timeout;
    trace(" ENTER Socket::connect(socket_timeout:%li secs. ros_fix:%s)->%s:%i\n", static_cast<long>(socket_timeout),
          ros_fix ? "True" : "False", remotehost_.c_str(), remoteport_);
    if (connected_) {
        trace(" Socket::connect() : already connected\n");
        return false;
    }
    lasterror_ = 0;
    trace(" PRE socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)==%li\n", static_cast<long>(lasterror_));
    if (remoteport_ <= 0 || remoteport_ > 65535 || remotehost_.empty()) {
        trace(" EXIT ::connect returning FALSE @%li\n", 590L);
        return false;
    }

    const char* host = remotehost_.c_str();
    in_addr dotted{};
    // Only a dotted IPv4 literal limits the lookup to AF_INET with no DNS; anything else, IPv6
    // literals included, is looked up for any family. The port goes in as decimal text, hence
    // AI_NUMERICSERV.
    bool numeric = ::inet_pton(AF_INET, host, &dotted) == 1;
    if (!numeric) trace(" inet_addr(%s) failed trying gethostbyname(%s) to resolve IP @%li\n", host, host, 494L);
    addrinfo hints{};
    hints.ai_family = numeric ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (numeric ? AI_NUMERICHOST : 0);
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host, std::to_string(remoteport_).c_str(), &hints, &found);
    if (rc != 0) {
        // Here lasterror_ holds a getaddrinfo code, not an errno value.
        lasterror_ = rc;
        trace(" gethostbyname(remotehost:%s) failed at line %li\n", host, 500L);
        return false;
    }
    AddrInfoList list(found);

    // Every address of the name in turn, all within the one wait limit.
    auto deadline = Clock::now() + std::chrono::seconds(wait);
    for (const addrinfo* a = list.get(); a; a = a->ai_next) {
        if (connect_address(*a, remaining_ms(deadline), ros_fix)) return true;
        if (remaining_ms(deadline) == 0) break;
    }
    return false;
}

bool Socket::connect_address(const addrinfo& address, int wait_ms, bool ros_fix) {
    // Each attempt has its own descriptor. Only a successful attempt moves it into the transport.
    Fd fd(::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!fd) {
        lasterror_ = errno;
        trace(" *** Socket::connect() socket() FAILED (INVALID_SOCKET)<br>\n");
        return false;
    }
    trace(" POST socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)==%li\n", static_cast<long>(lasterror_));
    trace(" Resolved IP as [%s]\n", address_text(address.ai_addr).c_str());

    int flags = ::fcntl(fd.get(), F_GETFL, 0);
    // Non-blocking mode makes ::connect return at once with EINPROGRESS, so poll_one, not the
    // system's connect time-out, bounds the wait.
    int rc = flags < 0 ? -1 : ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
    if (rc < 0) {
        if (debug_) out().printf("1) ioctlsocket failed with error %i @%li\n", rc, 526L);
        return false;
    }

    trace(" Socket::connect (calling ::connect()) @%li\n", 533L);
    lasterror_ = 0;
    bool refused_at_once = false;
    if (::connect(fd.get(), address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        lasterror_ = errno;
        // With ros_fix, an immediate failure is only remembered: flags are restored and the poll
        // still runs, up to wait_ms, before false is returned. Once refused_at_once is set, this
        // attempt cannot succeed.
        if (!ros_fix) {
            trace(" Socket::connect() failed err:%li @%li\n", static_cast<long>(lasterror_), 552L);
            return false;
        }
        refused_at_once = true;
    }

    // Blocking mode is restored before the poll; a failure here is printed but not fatal.
    rc = ::fcntl(fd.get(), F_SETFL, flags);
    if (rc < 0) out().printf("2) ioctlsocket failed with error %i\n", rc);

    short revents = 0;
    int ready = poll_one(fd.get(), POLLOUT, wait_ms, &revents);
    int soerror = 0;
    socklen_t len = sizeof soerror;
    // A socket also becomes writable when the connect fails, so success further needs SO_ERROR to
    // be readable and zero, with no earlier refusal.
    if (ready > 0 && !refused_at_once && ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerror, &len) == 0 &&
        soerror == 0 && (revents & POLLOUT)) {
        trace(" Socket::connect (Exit SUCCESS - Connected to host [%s]) @%li\n", remotehost_.c_str(), 581L);
        // The buffer is emptied so that no bytes from an earlier connection remain.
        transport_ = std::make_unique<TcpTransport>(std::move(fd), readtimeout_);
        rpos_ = rend_ = 0;
        connected_ = true;
        return true;
    }
    // A time-out records ETIMEDOUT and a pending socket error replaces lasterror_; otherwise the
    // errno from an immediate failure stays.
    if (ready == 0) lasterror_ = ETIMEDOUT;
    else if (soerror != 0) lasterror_ = soerror;
    trace(" EXIT ::connect returning FALSE @%li\n", 590L);
    return false;
}

bool Socket::dataready() {
    if (!transport_) return false;
    // Unread buffered bytes count as ready without asking the transport.
    if (rpos_ == rend_ && transport_->poll(0) < 0) return false;
    trace(" DATA ready\n");
    return true;
}

Socket::Recv Socket::receive() {
    if (!transport_) return Recv::Failed;
    // Unread bytes move to the front so the read can append at rend_: with rpos_ 100 and rend_
    // 150, 50 bytes end up at 0..50 and rend_ becomes 50.
    if (rpos_ == rend_) {
        rpos_ = rend_ = 0;
    } else if (rpos_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
    }
    // A full buffer with nothing consumed leaves no room. Reading zero bytes would look like a
    // close, so this fails instead.
    if (rend_ == kBufferSize) return Recv::Failed;  // a reader that never consumes
    // A TLS transport may take in bytes without having any to hand out yet
    // (part of a record, a session ticket): the wait goes on, within the one time-out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(readtimeout_);
    // The first wait is the full readtimeout_ and later waits only the time left, so repeated
    // kWouldBlock reads cannot stretch past one time-out.
    for (int wait = readtimeout_;; wait = remaining_ms(deadline)) {
        int ready = transport_->poll(wait);
        if (ready == 0) {
            // A server that stalled once is not trusted with the next command:
            // each would wait out its own time-out on the same dead connection.
            close();
            return Recv::TimedOut;
        }
        if (ready < 0) return Recv::Failed;
        long n = transport_->read(buffer_.get() + rend_, kBufferSize - rend_);
        if (n == Transport::kWouldBlock) continue;
        // 0 is an orderly close by the peer; bytes already buffered stay for the caller.
        if (n == 0) return Recv::Closed;
        if (n < 0) {
            lasterror_ = errno;
            return Recv::Failed;
        }
        rend_ += static_cast<std::size_t>(n);
        return Recv::Data;
    }
}

bool Socket::starttls(const TlsOptions& options) {
    tlserror_ = {};
    auto* tcp = dynamic_cast<TcpTransport*>(transport_.get());
    if (!tcp) {
        // The cast fails both with no transport and with a transport that is already TLS; secure_
        // picks the message.
        tlserror_ = {TlsFailure::Handshake, secure_ ? "already secure" : "not connected"};
        return false;
    }
    // Nothing said before the handshake is trusted, and nothing may follow the
    // go-ahead: bytes behind it would be read as if they came over TLS.
    bool plaintext = rpos_ != rend_;
    // Unconsumed buffered bytes, or a byte already waiting in the kernel (peeked, not removed),
    // refuse the upgrade. The TCP transport is gone by then, so after a refusal further reads and
    // writes fail.
    Fd fd = tcp->release();
    transport_.reset();
    rpos_ = rend_ = 0;
    char peek = 0;
    if (!plaintext) plaintext = ::recv(fd.get(), &peek, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    if (plaintext) {
        tlserror_ = {TlsFailure::Handshake, "plaintext before the handshake"};
        trace(" TLS refused: plaintext before the handshake\n");
        return false;
    }
    // tls_connect takes the descriptor, host name, options and read time-out, and fills tlserror_
    // when it returns nothing.
    transport_ = tls_connect(std::move(fd), remotehost_, options, readtimeout_, tlserror_);
    if (!transport_) {
        trace(" TLS handshake failed: %s\n", tlserror_.detail.c_str());
        return false;
    }
    secure_ = true;
    trace(" TLS handshake done with [%s]\n", remotehost_.c_str());
    return true;
}

long Socket::sendddata(std::string_view text, std::size_t length) {
    if (text.empty() || !transport_) return -1;
    // A length of 0 or beyond the text means the whole text; "QUIT\r\n" with length 4 sends
    // "QUIT". Empty text or no transport gives -1 without touching lasterror_.
    if (length == 0 || length > text.size()) length = text.size();
    long n = transport_->write(text.data(), length);
    if (n < 0) lasterror_ = errno;
    return n;
}

void Socket::close() {
    // A second call does nothing, since the transport is already gone.
    if (!transport_) return;
    trace(" Closing socket\n");
    transport_->close();
    transport_.reset();
    rpos_ = rend_ = 0;
}

std::optional<std::string> Socket::localhostname() {
    localhostname_.reset();
    char name[257] = "";
    // gethostname gets 256 of the 257 bytes, and the last is set to NUL, because a truncated name
    // may lack one. The cache is cleared first, so a failure leaves no name.
    if (::gethostname(name, 256) != 0) return std::nullopt;
    name[256] = '\0';
    if (name[0] == '\0') return std::nullopt;
    localhostname_ = name;
    return localhostname_;
}

std::optional<std::string> Socket::localip() {
    localip_.reset();
    // The host name is fetched first if it is not cached. Only a non-empty lookup result is
    // cached, but the result is returned either way.
    if (!localhostname_) localhostname();
    if (!localhostname_) return std::nullopt;
    auto ip = resolvehost(*localhostname_);
    if (ip && !ip->empty()) localip_ = ip;
    return ip;
}

}  // namespace veskal
