// Owning a file descriptor, and writing all of a buffer to one.
#pragma once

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

}  // namespace veskal
