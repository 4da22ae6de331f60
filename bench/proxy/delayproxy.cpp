// delayproxy LISTEN_PORT TARGET_PORT DELAY_MS LOG: a TCP proxy on 127.0.0.1 that holds every
// piece of data DELAY_MS in each direction before passing it on, so a connection through it
// has a round trip of twice DELAY_MS. For each connection it appends to LOG, when the
// connection ends, "round_trips bytes_up bytes_down": a round trip is counted each time data
// from the server reaches the client after the client has written (the greeting counts as the
// first), and not after the client has closed its side (a QUIT that is not waited for).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <list>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chunk {
    Clock::time_point due;
    std::string data;  // empty: the sender closed
};

struct Link {
    int client = -1, server = -1;
    std::deque<Chunk> up, down;  // client to server, server to client
    bool client_eof = false, server_eof = false, turned = true, done = false;
    long trips = 0, bytes_up = 0, bytes_down = 0;
};

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return -1;
    return fd;
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void nodelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Reads what fd has into queue, due after delay; false once it closed.
bool take(int fd, std::deque<Chunk>& queue, std::chrono::milliseconds delay) {
    char buffer[65536];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    queue.push_back({Clock::now() + delay, n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string()});
    return n > 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: delayproxy LISTEN_PORT TARGET_PORT DELAY_MS LOG\n");
        return 2;
    }
    const int target = std::atoi(argv[2]);
    const std::chrono::milliseconds delay(std::atoi(argv[3]));
    FILE* log = std::fopen(argv[4], "a");
    int listener = listen_on(std::atoi(argv[1]));
    if (listener < 0 || log == nullptr) {
        std::perror("delayproxy");
        return 1;
    }
    std::list<Link> links;
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        std::vector<std::pair<Link*, bool>> owners{{nullptr, false}};  // the link, and whether its client
        auto next = Clock::now() + std::chrono::seconds(1);
        for (Link& l : links) {
            if (!l.client_eof) fds.push_back({l.client, POLLIN, 0}), owners.push_back({&l, true});
            if (!l.server_eof) fds.push_back({l.server, POLLIN, 0}), owners.push_back({&l, false});
            for (auto* q : {&l.up, &l.down})
                if (!q->empty() && q->front().due < next) next = q->front().due;
        }
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
        ::poll(fds.data(), fds.size(), wait < 0 ? 0 : static_cast<int>(wait) + 1);
        if (fds[0].revents & POLLIN) {
            int client = ::accept(listener, nullptr, nullptr);
            int server = client < 0 ? -1 : connect_to(target);
            if (server < 0) {
                if (client >= 0) ::close(client);
            } else {
                nodelay(client), nodelay(server);
                links.emplace_back();
                links.back().client = client;
                links.back().server = server;
            }
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            auto [l, is_client] = owners[i];
            if (is_client)
                l->client_eof = !take(l->client, l->up, delay);
            else
                l->server_eof = !take(l->server, l->down, delay);
        }
        const auto now = Clock::now();
        for (Link& l : links) {
            while (!l.up.empty() && l.up.front().due <= now) {
                const std::string& d = l.up.front().data;
                if (d.empty()) ::shutdown(l.server, SHUT_WR);
                else ::send(l.server, d.data(), d.size(), MSG_NOSIGNAL), l.bytes_up += d.size(), l.turned = true;
                l.up.pop_front();
            }
            while (!l.down.empty() && l.down.front().due <= now) {
                const std::string& d = l.down.front().data;
                if (d.empty()) {
                    l.done = true;
                } else {
                    // A client that has closed reads nothing more.
                    if (l.turned && !l.client_eof) ++l.trips;
                    l.turned = false;
                    ::send(l.client, d.data(), d.size(), MSG_NOSIGNAL);
                    l.bytes_down += d.size();
                }
                l.down.pop_front();
            }
            if (l.client_eof && l.up.empty() && (l.done || l.server_eof)) l.done = true;
        }
        for (auto it = links.begin(); it != links.end();) {
            if (it->done && it->up.empty() && (it->down.empty() || it->client_eof)) {
                std::fprintf(log, "%ld %ld %ld\n", it->trips, it->bytes_up, it->bytes_down);
                std::fflush(log);
                ::close(it->client), ::close(it->server);
                it = links.erase(it);
            } else {
                ++it;
            }
        }
    }
}
