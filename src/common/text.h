// Text utilities over std::string / std::string_view.
#pragma once

#include <string>
#include <string_view>

namespace veskal {

// ASCII-only case conversion; every other byte is returned unchanged.
constexpr char upchr(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char lowchr(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equal ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b);
// text begins with prefix, ignoring ASCII letter case.
bool istarts_with(std::string_view text, std::string_view prefix);

}  // namespace veskal
