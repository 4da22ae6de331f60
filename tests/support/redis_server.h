// A redis-server of the test's own on a free 127.0.0.1 port: no persistence,
// started by the constructor, killed by the destructor, every wait bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace veskal::test {

// A port nothing listens on as the call returns: bound by the kernel's
// choice on 127.0.0.1, then closed.
inline int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

inline bool loopback_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The redis-server program, or empty when it is not installed.
inline std::string redis_server_binary() {
    for (const char* path : {"/usr/bin/redis-server", "/usr/local/bin/redis-server", "/usr/sbin/redis-server"})
        if (::access(path, X_OK) == 0) return path;
    return {};
}

class RedisServer {
public:
    // requirepass: the password the server asks for; empty for none.
    explicit RedisServer(const std::string& requirepass = {}) {
        const std::string binary = redis_server_binary();
        port_ = free_loopback_port();
        if (binary.empty() || port_ == 0) return;
        std::vector<std::string> args{binary,         "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                      "--save",       "",       "--appendonly",        "no",     "--daemonize",
                                      "no",           "--loglevel", "warning"};
        if (!requirepass.empty()) {
            args.push_back("--requirepass");
            args.push_back(requirepass);
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        for (int i = 0; i < 250 && pid_ > 0; ++i) {  // at most 5 s
            if (loopback_accepts(port_)) {
                running_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~RedisServer() { stop(); }
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    // Ends the server; its port then refuses connections.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 150; ++i) {  // at most 3 s, then SIGKILL
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

    bool running() const { return running_; }
    int port() const { return port_; }
    std::string url(const std::string& password = {}, int db = 0) const {
        return "redis://" + (password.empty() ? std::string() : ":" + password + "@") + "127.0.0.1:" +
               std::to_string(port_) + "/" + std::to_string(db);
    }

private:
    pid_t pid_ = 0;
    int port_ = 0;
    bool running_ = false;
};

}  // namespace veskal::test
