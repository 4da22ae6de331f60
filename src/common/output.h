// The one buffered writer for standard output, and the way a request ends.
//
// Every page, redirect, download and trace line goes through out(). Nothing
// reaches the descriptor until flush(), which pages call where the response
// framework says so; the end of the request flushes whatever is left.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

namespace veskal {

class Output {
public:
    // Room for a whole page, so that building one does not copy it as it grows.
    Output() { buf_.reserve(64 * 1024); }

    Output& operator<<(std::string_view text) { buf_.append(text); return *this; }
    Output& operator<<(const char* text) { buf_.append(text ? text : ""); return *this; }
    Output& operator<<(const std::string& text) { buf_.append(text); return *this; }
    Output& operator<<(char c) { buf_.push_back(c); return *this; }
    Output& operator<<(int n) { buf_.append(std::to_string(n)); return *this; }
    Output& operator<<(long n) { buf_.append(std::to_string(n)); return *this; }
    Output& operator<<(long long n) { buf_.append(std::to_string(n)); return *this; }
    Output& operator<<(unsigned n) { buf_.append(std::to_string(n)); return *this; }
    Output& operator<<(unsigned long n) { buf_.append(std::to_string(n)); return *this; }

    // printf-style formatting for the literals that are written as formats.
    Output& printf(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Where a page may let what it has written go. The response stays in the
    // buffer until finish(), so that it leaves in one write with its length
    // (small writes of a response, each sent as it comes, meet the client's
    // delayed acknowledgement and arrive tens of milliseconds late); only a
    // response that outgrows kStreamBytes (a large download) is written
    // as it goes, keeping memory bounded. A test's capture takes everything
    // at once. Write errors are ignored: the client has gone.
    void flush();
    // The end of the response: writes what is left. A response that is still
    // whole in the buffer gets a Content-Length line in its header block
    // when it has none.
    void finish();
    static constexpr std::size_t kStreamBytes = 256 * 1024;

    // Tests capture the output in a string instead of file descriptor 1.
    void capture(std::string* sink) { write_out(); capture_ = sink; }

    // Bytes written since start (buffered or flushed); lets callers test "nothing written yet".
    std::size_t total() const { return flushed_ + buf_.size(); }

private:
    std::string buf_;
    void write_out();

    std::string* capture_ = nullptr;
    std::size_t flushed_ = 0;
};

Output& out();

// printf-style formatting into a string.
std::string vformat(const char* format, va_list args);

// Thrown to end the request: main() catches it, flushes the output and exits 0.
// Unwinding (rather than exit()) lets sockets and temporary files clean up.
struct RequestDone {
    int status = 0;
};

// Ends the request: the normal way every page finishes. Never returns.
[[noreturn]] void finish_request(int status = 0);

// Ends the process once the response is written, so that the server sees the
// end of standard output only when this process can already be reaped.
// Apache (mod_cgi) reads a CGI response to the end of its output and then
// looks whether the child has exited; one that has not gets SIGTERM, and the
// server sleeps 47 ms before it reads the next request on the connection. A
// process closes its descriptors before it becomes reapable, and the server,
// woken by that close, often runs in between. So a helper process holds
// standard output and error until this process is gone (it is killed as its
// parent dies); the server then finds the child reaped-ready at once.
[[noreturn]] void exit_after_response(int status);

}  // namespace veskal
