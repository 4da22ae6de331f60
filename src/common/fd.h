// Owning a file descriptor, and the one read and write loop over short
// transfers and interruptions (EINTR) that every descriptor use goes through.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veskal {

// Owns one file descriptor: closed on destruction, moved but never copied.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release();
    // Closes the descriptor held (if any) and takes fd.
    void reset(int fd = -1);
    // False when there was nothing to close or the close failed (a late write error).
    bool close();

private:
    int fd_ = -1;
};

// Writes all of data, going on after short writes and interruptions; false on error.
bool write_all(int fd, std::string_view data);
// One write() of data, repeated only when a signal interrupted it: the count
// written or -1. An O_APPEND line written this way never interleaves with another's.
long write_once(int fd, std::string_view data);

// One read(), repeated only when a signal interrupted it: the count, 0 at the
// end, -1 on error.
long read_once(int fd, char* data, std::size_t size);
// Reads until size bytes are in or the input ends; the count read (short only
// at the end of the input or on an error).
std::size_t read_full(int fd, char* data, std::size_t size);
// Appends everything up to the end of the input to out, at most limit bytes
// (0: no limit); false on a read error.
bool read_to_end(int fd, std::string& out, std::size_t limit = 0);

}  // namespace veskal
