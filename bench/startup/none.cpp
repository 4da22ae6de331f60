// Start-up baseline: the same shape as the probes (C++ with its standard
// library loaded, as the program has it), with no charset work at all; prints
// each argument as it came.
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("%s\n", std::string(argv[i]).c_str());
    return 0;
}
