// Small helpers shared by the fuzz targets: cutting the input into pieces,
// catching page output, a scratch file, and failing loudly on a broken
// property so the fuzzer keeps the input that broke it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fd.h"
#include "common/output.h"

namespace veskal::fuzz {

// The input up to its first LF (without it), removed from data. A target
// reads its parameters from the first lines and takes the rest as the text.
inline std::string_view take_line(std::string_view& data) {
    std::size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    data.remove_prefix(lf == std::string_view::npos ? data.size() : lf + 1);
    return line;
}

// A message's Content-Type value taken from an input line: a line in the
// form "--boundary" (what older corpora hold) stands for a multipart/mixed
// type with that boundary, any other line is the value itself.
inline std::string take_content_type(std::string_view& data) {
    const std::string_view line = take_line(data);
    if (!line.starts_with("--")) return std::string(line);
    return "multipart/mixed; boundary=\"" + std::string(line.substr(2)) + "\"";
}

// The first byte as a small number (0 when there is none), removed from data.
inline unsigned take_byte(std::string_view& data) {
    if (data.empty()) return 0;
    unsigned b = static_cast<unsigned char>(data.front());
    data.remove_prefix(1);
    return b;
}

// Page output is caught in memory and thrown away after each input.
inline std::string& discard_output() {
    static std::string sink;
    static bool capturing = (out().capture(&sink), true);
    (void)capturing;
    out().flush();
    sink.clear();
    return sink;
}

// A property of the code under test does not hold: print it and abort, which
// the fuzzer reports as a crash and the replay as a failure.
[[noreturn]] inline void fail(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "fuzz property broken: %s\n", what);
    if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()), detail.data());
    std::abort();
}

inline void check(bool holds, const char* what, std::string_view detail = {}) {
    if (!holds) fail(what, detail);
}

// One scratch file per process, rewritten for each input and removed at exit.
class ScratchFile {
public:
    ScratchFile() {
        // Memory-backed when there is such a place: writers flush to disk,
        // and a flush per input would slow the fuzzer a hundredfold.
        const char* dir = std::getenv("TMPDIR");
        std::string base = dir && *dir ? dir : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string templ = base + "/veskal-fuzz-XXXXXX";
        Fd fd(::mkstemp(templ.data()));
        if (fd) path_ = templ;
    }
    ~ScratchFile() {
        if (path_.empty()) return;
        ::unlink(path_.c_str());
        ::unlink((path_ + ".lock").c_str());  // left by writers that lock beside the file
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    const std::string& path() const { return path_; }

    // Replaces the file's content; false when it cannot be written.
    bool write(std::string_view content) const {
        if (path_.empty()) return false;
        Fd fd(::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        return fd && write_all(fd.get(), content) && fd.close();
    }

private:
    std::string path_;
};

}  // namespace veskal::fuzz
