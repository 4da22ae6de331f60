// Environment variables set (or, with nullopt, removed) for one scope; the
// old values are put back when the object goes.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace veskal::test {

class ScopedEnv {
public:
    using Vars = std::map<std::string, std::optional<std::string>>;

    explicit ScopedEnv(const Vars& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
            set(name, value);
        }
    }
    ScopedEnv(const std::string& name, std::optional<std::string> value) : ScopedEnv(Vars{{name, std::move(value)}}) {}
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    Vars saved_;
};

}  // namespace veskal::test
