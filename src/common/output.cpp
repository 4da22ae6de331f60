#include "common/output.h"

#include "common/fd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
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

void Output::flush() {
    flushed_ += buf_.size();
    if (capture_) {
        capture_->append(buf_);
        buf_.clear();
        return;
    }
    write_all(STDOUT_FILENO, buf_);
    buf_.clear();
}

Output& out() {
    static Output instance;
    return instance;
}

void finish_request(int status) {
    throw RequestDone{status};
}

}  // namespace veskal
