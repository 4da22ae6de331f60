// Runs each given command as a fresh process, in turn, RUNS times (so the
// machine's noise falls on all of them alike) and prints the median and the
// 90th percentile wall time of each, from fork to the end of waitpid.
//   spawn RUNS "label:prog arg..." ...   (arguments split at spaces)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    int runs = std::atoi(argv[1]);
    struct Cmd {
        std::string label;
        std::vector<std::string> args;
        std::vector<double> ms;
    };
    std::vector<Cmd> cmds;
    for (int i = 2; i < argc; ++i) {
        std::string s = argv[i];
        std::size_t colon = s.find(':');
        Cmd c{s.substr(0, colon), {}, {}};
        for (std::size_t at = colon + 1; at <= s.size();) {
            std::size_t space = std::min(s.find(' ', at), s.size());
            c.args.push_back(s.substr(at, space - at));
            at = space + 1;
        }
        cmds.push_back(std::move(c));
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    for (int r = 0; r < runs; ++r)
        for (Cmd& c : cmds) {
            std::vector<char*> args;
            for (std::string& a : c.args) args.push_back(a.data());
            args.push_back(nullptr);
            auto t0 = std::chrono::steady_clock::now();
            pid_t pid;
            if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) return 1;
            int status;
            waitpid(pid, &status, 0);
            auto t1 = std::chrono::steady_clock::now();
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "%s failed\n", c.label.c_str());
                return 1;
            }
            c.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        }
    for (Cmd& c : cmds) {
        std::sort(c.ms.begin(), c.ms.end());
        std::printf("%-14s median %.3f ms  p90 %.3f ms  (%d runs)\n", c.label.c_str(), c.ms[c.ms.size() / 2],
                    c.ms[c.ms.size() * 9 / 10], runs);
    }
    return 0;
}
