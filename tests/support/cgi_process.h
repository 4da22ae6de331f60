// Runs the built program as a web server would: a chosen environment, a request
// body on standard input, the response captured from standard output.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskal::test {

using Env = std::map<std::string, std::string>;

struct CgiResult {
    int exit_status = -1;    // exit code, or -1 when the process did not exit normally
    bool timed_out = false;  // killed (SIGKILL) after the time limit
    std::string out;         // everything written to standard output
    long peak_rss_kb = 0;    // the process's peak resident size
    // Whether the process could be reaped at once when its output ended, as
    // Apache looks before it sends SIGTERM and sleeps.
    bool reapable_at_end = false;
};

struct RunOptions {
    int timeout_ms = 20000;  // then the process is killed with SIGKILL
    // Asked every few milliseconds while the process runs; standard output
    // is not read until it returns true, so a process writing more than a
    // pipe holds waits in its write until then.
    std::function<bool()> read_when;
};

// A private directory holding a link to the program, so that the files the
// program keeps beside itself (INI file, log, cache) land there and vanish with it.
class CgiProcess {
public:
    CgiProcess();
    ~CgiProcess();
    CgiProcess(const CgiProcess&) = delete;
    CgiProcess& operator=(const CgiProcess&) = delete;

    const std::string& dir() const { return dir_; }
    const std::string& program() const { return program_; }

    // Runs the program with exactly `env` (nothing inherited) and `input` on stdin.
    CgiResult run(const Env& env, std::string_view input = {}, int timeout_ms = 20000) const;
    CgiResult run(const Env& env, std::string_view input, const RunOptions& options) const;

    // Writes a file beside the program (INI file, block lists...).
    void write_file(const std::string& name, std::string_view content) const;
    std::string read_file(const std::string& name) const;

private:
    std::string dir_;
    std::string program_;
};

// The environment of an ordinary GET request from 127.0.0.1 through Apache.
Env cgi_env(std::string_view query = {}, std::string_view method = "GET");

// A multipart/form-data body as browsers post it, fields in the order given.
std::string multipart_body(std::string_view boundary,
                           const std::vector<std::pair<std::string, std::string>>& fields);

// The environment of a POST with the given content type and body length.
Env post_env(std::string_view query, std::string_view content_type, std::size_t length);

// The value of one response header ("Location"), empty when absent.
std::string header_value(const std::string& response, std::string_view name);

// The header block and the body of a response, split at the first blank line.
struct SplitResponse {
    std::string headers;
    std::string body;
};
SplitResponse split_response(const std::string& response);

}  // namespace veskal::test
