// The local time zone for a test: TZ set for the guard's life, the caller's
// value (or its absence) put back afterwards.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace veskal::test {

// Switches the zone of the running process; a ZoneGuard puts it back.
inline void use_zone(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
}

class ZoneGuard {
public:
    explicit ZoneGuard(const char* zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        use_zone(zone);
    }
    ~ZoneGuard() {
        if (old_) ::setenv("TZ", old_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    ZoneGuard(const ZoneGuard&) = delete;
    ZoneGuard& operator=(const ZoneGuard&) = delete;

private:
    std::optional<std::string> old_;
};

}  // namespace veskal::test
