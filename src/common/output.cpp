#include "common/output.h"

#include "common/fd.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sys/prctl.h>
#include <unistd.h>

namespace veskal {

std::string vformat(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    int need = std::vsnprintf(nullptr, 0, format, args);
    std::string text;
    if (need > 0) {
        text.resize(static_cast<std::size_t>(need) + 1);
        std::vsnprintf(text.data(), text.size(), format, again);
        text.resize(static_cast<std::size_t>(need));
    }
    va_end(again);
    return text;
}

Output& Output::printf(const char* format, ...) {
    // Formatted straight into the buffer's end: one pass where the text fits
    // the room guessed, a second only for a longer one.
    constexpr std::size_t kRoom = 512;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    const std::size_t at = buf_.size();
    buf_.resize(at + kRoom);
    const int need = std::vsnprintf(buf_.data() + at, kRoom, format, args);
    if (need < 0) {
        buf_.resize(at);
    } else if (static_cast<std::size_t>(need) < kRoom) {
        buf_.resize(at + static_cast<std::size_t>(need));
    } else {
        buf_.resize(at + static_cast<std::size_t>(need) + 1);
        std::vsnprintf(buf_.data() + at, static_cast<std::size_t>(need) + 1, format, again);
        buf_.resize(at + static_cast<std::size_t>(need));
    }
    va_end(again);
    va_end(args);
    return *this;
}

namespace {

// The header block of a CGI response ends at its first empty line. Where
// the block is whole, made of header lines, and gives neither a length nor
// a transfer coding, the length of what follows it goes in as its last line.
void add_content_length(std::string& response) {
    std::size_t line = 0;
    for (;;) {
        const std::size_t end = response.find('\n', line);
        if (end == std::string::npos) return;
        std::string_view text(response.data() + line, end - line);
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        if (text.empty()) {
            if (line == 0) return;
            const std::string_view eol = response[end - 1] == '\r' ? "\r\n" : "\n";
            const std::size_t body = response.size() - (end + 1);
            response.insert(line, "Content-Length: " + std::to_string(body) + std::string(eol));
            return;
        }
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos && !text.starts_with("HTTP/")) return;
        std::string name(text.substr(0, colon));
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (name == "content-length" || name == "transfer-encoding") return;
        line = end + 1;
    }
}

}  // namespace

void Output::write_out() {
    flushed_ += buf_.size();
    if (capture_)
        capture_->append(buf_);
    else
        write_all(STDOUT_FILENO, buf_);
    buf_.clear();
}

void Output::flush() {
    if (capture_ || buf_.size() >= kStreamBytes) write_out();
}

void Output::finish() {
    if (!capture_ && flushed_ == 0) add_content_length(buf_);
    write_out();
}

Output& out() {
    static Output instance;
    return instance;
}

void finish_request(int status) {
    throw RequestDone{status};
}

void exit_after_response(int status) {
    std::fflush(nullptr);
    const pid_t self = getpid();
    // A fork rather than a clone sharing the memory, which would spare the
    // copied page tables but which valgrind cannot run.
    if (fork() == 0) {
        // The helper only waits: no destructor, handler or buffer of the
        // parent's runs twice. Its parent may have died before the death
        // signal was asked for; then it goes at once.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == self)
            for (;;) pause();
        _exit(0);
    }
    // Where the fork failed, this is an ordinary exit.
    std::exit(status);
}

}  // namespace veskal
