// Small text helpers the tests share.
#pragma once

#include <string>
#include <string_view>

namespace veskal::test {

inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Fixtures are stored with LF line ends; messages travel with CR LF.
inline std::string crlf(std::string_view text) {
    std::string r;
    for (char c : text) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// Every occurrence of from replaced by to (nothing for an empty from).
inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    if (from.empty()) return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace veskal::test
