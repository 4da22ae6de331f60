/*
 * Runs the built program the way a web server would and offers helpers for building its input and
 * reading its response. Each CgiProcess makes a private temporary directory holding a symlink to
 * the program, so files the program writes beside itself stay there until the destructor removes
 * them. run forks and executes that link with exactly the given environment, with the directory as
 * the working directory. It writes the input to the child's stdin and reads its stdout until end
 * of file or the deadline, then reaps the child and records its status, peak memory and whether it
 * had already exited. The free functions build GET and POST environments and multipart bodies;
 * header_value splits the response with split_response before searching its headers.
 */
#include "support/cgi_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef VESKAL_CGI_PATH
#error "VESKAL_CGI_PATH must name the built program"
#endif

namespace veskal::test {

namespace fs = std::filesystem;

CgiProcess::CgiProcess() {
    std::string templ = (fs::temp_directory_path() / "veskal-cgi-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = templ;
    program_ = dir_ + "/veskal.cgi";
    fs::create_symlink(VESKAL_CGI_PATH, program_);
}

CgiProcess::~CgiProcess() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
}

void CgiProcess::write_file(const std::string& name, std::string_view content) const {
    std::ofstream f(dir_ + "/" + name, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string CgiProcess::read_file(const std::string& name) const {
    std::ifstream f(dir_ + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

CgiResult CgiProcess::run(const Env& env, std::string_view input, int timeout_ms) const {
    RunOptions options;
    options.timeout_ms = timeout_ms;
    return run(env, input, options);
}

CgiResult CgiProcess::run(const Env& env, std::string_view input, const RunOptions& options) const {
    const int timeout_ms = options.timeout_ms;
    int in_pipe[2], out_pipe[2];
    // With O_CLOEXEC, the child keeps only the two ends that dup2 copies onto stdin and stdout,
    // because dup2 does not copy the flag.
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    // envp points into env_text's strings, so env_text must live until execve; nothing from the
    // test's own environment is passed on.
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string argv0 = program_;
    char* argv[] = {argv0.data(), nullptr};

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], STDIN_FILENO);
        dup2(out_pipe[1], STDOUT_FILENO);
        // A failed chdir or exec shows up as exit_status 127.
        if (chdir(dir_.c_str()) != 0) _exit(127);
        execve(program_.c_str(), argv, envp.data());
        _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    // Writing to a child that has already exited then fails with an error instead of ending the
    // test program.
    signal(SIGPIPE, SIG_IGN);

    CgiResult result;
    std::size_t written = 0;
    int in_fd = in_pipe[1];
    // With no input, stdin is closed at once, so the child reads end of file immediately.
    if (input.empty()) { close(in_fd); in_fd = -1; }
    int out_fd = out_pipe[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    // Until read_when returns true, the loop sleeps in 5 ms steps without reading stdout, while
    // the deadline still counts down.
    bool reading = !options.read_when;
    // Only end of file on stdout, a poll error or the deadline ends the loop; stdin may be closed
    // long before that.
    while (out_fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) { result.timed_out = true; break; }
        if (!reading && !(reading = options.read_when())) {
            usleep(5000);
            continue;
        }
        pollfd fds[2];
        int n = 0;
        fds[n++] = {out_fd, POLLIN, 0};
        if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (fds[0].revents) {
            ssize_t got = read(out_fd, buf, sizeof buf);
            if (got > 0) result.out.append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) { close(out_fd); out_fd = -1; }
        }
        if (in_fd >= 0 && n > 1 && fds[1].revents) {
            // Each write sends at most 64 KiB; an error or hang-up on stdin gives -1, which closes
            // it.
            ssize_t put = (fds[1].revents & POLLOUT)
                ? write(in_fd, input.data() + written, std::min<std::size_t>(input.size() - written, 65536))
                : -1;
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 || written == input.size()) { close(in_fd); in_fd = -1; }
        }
    }
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    if (result.timed_out) kill(pid, SIGKILL);
    int status = 0;
    rusage usage{};
    // The non-blocking wait succeeds only if the child had exited by the time its output ended;
    // otherwise a blocking wait follows, retried on EINTR.
    result.reapable_at_end = !result.timed_out && wait4(pid, &status, WNOHANG, &usage) == pid;
    if (!result.reapable_at_end)
        while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {}
    result.peak_rss_kb = usage.ru_maxrss;
    // exit_status stays -1 after a timeout or when a signal ended the child.
    if (!result.timed_out && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
    return result;
}

Env cgi_env(std::string_view query, std::string_view method) {
    return Env{
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"REQUEST_METHOD", std::string(method)},
        {"HTTP_HOST", "localhost"},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"SCRIPT_NAME", "/cgi-bin/veskal.cgi"},
        {"SERVER_SOFTWARE", "Apache/2.4"},
        {"HTTP_USER_AGENT", "Mozilla/5.0 (X11; Linux x86_64)"},
        {"QUERY_STRING", std::string(query)},
    };
}

// Each field becomes its own part, and a final boundary line with a trailing "--" closes the body.
std::string multipart_body(std::string_view boundary,
                           const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        body += "--";
        body += boundary;
        body += "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    }
    body += "--";
    body += boundary;
    body += "--\r\n";
    return body;
}

Env post_env(std::string_view query, std::string_view content_type, std::size_t length) {
    Env env = cgi_env(query, "POST");
    env["CONTENT_TYPE"] = std::string(content_type);
    env["CONTENT_LENGTH"] = std::to_string(length);
    return env;
}

std::string header_value(const std::string& response, std::string_view name) {
    std::string headers = split_response(response).headers;
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t end = headers.find('\n', pos);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The name must match exactly, case included, followed by a colon; "Content-Length:  42\r"
        // gives "42" after the spaces and the CR are dropped.
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ':') {
            std::size_t v = name.size() + 1;
            while (v < line.size() && line[v] == ' ') ++v;
            return line.substr(v);
        }
        pos = end + 1;
    }
    return {};
}

SplitResponse split_response(const std::string& response) {
    // The CR LF form is tried first, and the headers keep the separator: "A: b\n\nbody" gives
    // headers "A: b\n\n" and body "body".
    for (std::string_view sep : {"\r\n\r\n", "\n\n"}) {
        auto at = response.find(sep);
        if (at != std::string::npos)
            return {response.substr(0, at + sep.size()), response.substr(at + sep.size())};
    }
    // Without a blank line, the whole response counts as the body.
    return {"", response};
}

}  // namespace veskal::test
