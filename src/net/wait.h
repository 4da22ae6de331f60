// Bounded waits on one descriptor, shared by the TCP and TLS transports.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace veskal {

using WaitClock = std::chrono::steady_clock;

// Milliseconds left until deadline, 0 once it has passed.
inline int remaining_ms(WaitClock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WaitClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// poll() on one descriptor, resumed after signals with the time that is left.
inline int poll_one(int fd, short events, int timeout_ms, short* revents) {
    auto deadline = WaitClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r >= 0) {
            *revents = p.revents;
            return r;
        }
        if (errno != EINTR) return -1;
        timeout_ms = remaining_ms(deadline);
    }
}

// After a read: acknowledge what arrived at once rather than after the
// delayed-ACK wait. Replies to a batch of commands come in several segments
// with nothing sent back between them; a server that holds its last small
// segment until the earlier ones are acknowledged (Nagle) would otherwise
// wait about 40 ms for each batch. Linux clears the flag again by itself,
// so it is set after every read.
inline void acknowledge_now(int fd) {
#ifdef TCP_QUICKACK
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
#else
    (void)fd;
#endif
}

}  // namespace veskal
