// Standard input of the test process fed from bytes, for code that reads a
// request body itself.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string_view>

namespace veskal::test {

// Standard input reads the given bytes until this object goes.
class StdinFrom {
public:
    explicit StdinFrom(std::string_view bytes) : saved_(::dup(STDIN_FILENO)) {
        std::FILE* f = std::tmpfile();
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
        ::dup2(::fileno(f), STDIN_FILENO);
        std::fclose(f);
    }
    ~StdinFrom() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
    }
    StdinFrom(const StdinFrom&) = delete;
    StdinFrom& operator=(const StdinFrom&) = delete;

private:
    int saved_;
};

}  // namespace veskal::test
