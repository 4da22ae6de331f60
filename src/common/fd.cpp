/*
 * Manages descriptor ownership for Fd, and wraps read and write in loops that retry interrupted
 * calls. read_once and write_once repeat one system call only on EINTR. read_full, read_to_end and
 * write_all build on them to move whole buffers, stopping at the end of the input or at the first
 * error.
 */
#include "common/fd.h"

#include <algorithm>

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace veskal {

Fd& Fd::operator=(Fd&& other) noexcept {
    // The self-check keeps a self-move from closing the descriptor it still owns.
    if (this != &other) reset(other.release());
    return *this;
}

int Fd::release() { return std::exchange(fd_, -1); }

void Fd::reset(int fd) {
    // Negative values mean empty, so reset() with no argument only closes.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

bool Fd::close() {
    // Ownership is given up before close runs, so the descriptor is never closed twice even when
    // close fails.
    int fd = release();
    return fd >= 0 && ::close(fd) == 0;
}

long write_once(int fd, std::string_view data) {
    for (;;) {
        ssize_t n = ::write(fd, data.data(), data.size());
        // errno is looked at only after a failed call: EINTR loops, and any other error returns
        // -1.
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

long read_once(int fd, char* data, std::size_t size) {
    for (;;) {
        ssize_t n = ::read(fd, data, size);
        if (n >= 0 || errno != EINTR) return static_cast<long>(n);
    }
}

std::size_t read_full(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        long n = read_once(fd, data + got, size - got);
        // End of input (0) and error (-1) both stop the loop, so the count alone does not tell
        // them apart.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return got;
}

bool read_to_end(int fd, std::string& out, std::size_t limit) {
    char buf[16384];
    for (;;) {
        std::size_t want = sizeof buf;
        if (limit > 0) {
            // Once the limit is reached it reports success without reading further, and anything
            // beyond stays unread.
            if (out.size() >= limit) return true;
            want = std::min(want, limit - out.size());
        }
        long n = read_once(fd, buf, want);
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        long n = write_once(fd, data);
        // A zero-byte write counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace veskal
