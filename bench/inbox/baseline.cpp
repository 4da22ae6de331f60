// pop3_page PORT USER PASSWORD FIRST LAST: the POP3 work of one inbox page done as plainly as
// it can be: one connection to 127.0.0.1:PORT, USER, PASS, STAT, then TOP n 0 and LIST n for
// n from FIRST down to LAST, then QUIT. Prints the seconds taken. Exit status 1 when a reply
// is missing or refused.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int fd = -1;
std::string pending;

bool send_line(const std::string& line) {
    std::string wire = line + "\r\n";
    return ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
}

// Reads until the reply is whole: one line, or up to the lone "." of a multi-line reply.
bool reply(bool multiline) {
    char chunk[65536];
    for (;;) {
        std::size_t line = pending.find("\r\n");
        if (line != std::string::npos) {
            if (pending.compare(0, 3, "+OK") != 0) return false;
            if (!multiline) {
                pending.erase(0, line + 2);
                return true;
            }
            // The status line's own CR LF begins the end marker of an empty reply.
            if (std::size_t end = pending.find("\r\n.\r\n", line); end != std::string::npos) {
                pending.erase(0, end + 5);
                return true;
            }
        }
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        pending.append(chunk, static_cast<std::size_t>(n));
    }
}

bool command(const std::string& line, bool multiline = false) { return send_line(line) && reply(multiline); }

int number(const char* text) { return static_cast<int>(std::strtol(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: pop3_page PORT USER PASSWORD FIRST LAST\n");
        return 2;
    }
    const int first = number(argv[4]);
    const int last = number(argv[5]);
    auto start = std::chrono::steady_clock::now();

    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(number(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && reply(false) &&
              command(std::string("USER ") + argv[2]) && command(std::string("PASS ") + argv[3]) && command("STAT");
    for (int n = first; ok && n >= last; --n)
        ok = command("TOP " + std::to_string(n) + " 0", true) && command("LIST " + std::to_string(n));
    ok = ok && send_line("QUIT");
    ::close(fd);

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
        std::fprintf(stderr, "pop3_page: the dialogue failed\n");
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
