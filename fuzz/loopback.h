// The server side of one dialogue on 127.0.0.1 for the reply-reader targets.
// A thread accepts the client, sends the whole input as the server's part of
// the dialogue, closes for writing and drains the client's commands until
// the client goes. The client reads the replies as a stream, however they
// fall across its receives, and meets the close when the input runs out, so
// its reads end without waiting for a time-out. Every wait here is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <string_view>
#include <thread>

#include "common/fd.h"

namespace veskal::fuzz {

// One listening socket for the whole run.
class Listener {
public:
    Listener() {
        fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof address;
        if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), len) != 0 ||
            ::listen(fd_.get(), 8) != 0 ||
            ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &len) != 0) {
            fd_.reset();
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    int fd() const { return fd_.get(); }
    int port() const { return port_; }

private:
    Fd fd_;
    int port_ = 0;
};

class ScriptedPeer {
public:
    static constexpr int kWaitMs = 2000;

    ScriptedPeer(const Listener& listener, std::string script)
        : thread_([fd = listener.fd(), script = std::move(script)] { play(fd, script); }) {}
    ~ScriptedPeer() { thread_.join(); }
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

private:
    static bool wait_readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, kWaitMs) > 0;
    }

    static void play(int listener, const std::string& script) {
        if (listener < 0 || !wait_readable(listener)) return;
        Fd side(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        if (!side) return;
        // MSG_NOSIGNAL: a client that hangs up early ends the send, not the run.
        for (std::string_view left = script; !left.empty();) {
            ssize_t n = ::send(side.get(), left.data(), left.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            left.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(side.get(), SHUT_WR);
        char sink[4096];
        while (wait_readable(side.get()) && ::read(side.get(), sink, sizeof sink) > 0) {
        }
    }

    std::thread thread_;
};

}  // namespace veskal::fuzz
