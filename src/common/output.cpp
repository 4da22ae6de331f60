#include "common/output.h"

#include "common/fd.h"

#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <sched.h>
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
    va_list args;
    va_start(args, format);
    buf_.append(vformat(format, args));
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

namespace {

// The helper's whole life, on its own stack in the memory it shares with its
// parent: only system calls, nothing of the parent's state.
int hold_output(void* parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the death signal was asked for.
    if (getppid() == *static_cast<const pid_t*>(parent))
        for (;;) pause();
    return 0;
}

}  // namespace

void exit_after_response(int status) {
    std::fflush(nullptr);
    // Sharing the memory spares copying the page tables, and the parent's
    // exit leaves the unmapping to the helper, after the parent is reapable.
    static pid_t self;
    self = getpid();
    alignas(16) static char stack[16 * 1024];
    // Where the helper cannot be made, this is an ordinary exit.
    clone(hold_output, stack + sizeof stack, CLONE_VM | SIGCHLD, &self);
    std::exit(status);
}

}  // namespace veskal
