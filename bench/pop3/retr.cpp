// pop3_retr PORT USER PASSWORD N FILE: logs in to the POP3 server on 127.0.0.1:PORT, stores
// message N in FILE with writebodytofile, quits, and prints the seconds taken, the bytes
// stored and the peak resident size in KB. Exit status 1 when any step fails.
#include <fcntl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/fd.h"
#include "mail/pop3.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: pop3_retr PORT USER PASSWORD N FILE\n");
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    long stored = 0;
    {
        veskal::POP3Class pop;
        pop.sethost("127.0.0.1");
        pop.setport(static_cast<int>(std::strtol(argv[1], nullptr, 10)));
        if (!pop.popconnect() || pop.user(argv[2]) != 1 || pop.pass(argv[3]) != 1) {
            std::fprintf(stderr, "pop3_retr: cannot log in\n");
            return 1;
        }
        veskal::Fd file(::open(argv[5], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        stored = pop.writebodytofile(file.get(), static_cast<int>(std::strtol(argv[4], nullptr, 10)));
        pop.quit();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%.6f %ld %ld\n", seconds, stored, usage.ru_maxrss);
    return stored > 0 ? 0 : 1;
}
