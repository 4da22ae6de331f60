/*
 * Text helpers over string views: case-insensitive comparison and search, trimming by character
 * sets, splitting, hex digits, URL and hex unescaping, and a stat-based existence test. instr,
 * instri and inchr return 1-based positions with 0 for none, while ifind returns a 0-based index
 * or npos. The in-place editors change and return the caller's string so calls chain. They are
 * built on the view versions, so both agree on which characters go.
 */
#include "common/text.h"

#include <algorithm>
#include <array>

#include <sys/stat.h>

namespace veskal {

namespace {

bool in_set(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

// Index 0 becomes position 1, so 0 can stand for "not found".
int pos(std::size_t index) { return static_cast<int>(index) + 1; }

}  // namespace

// Lengths must match first; then each byte pair is compared after upchr.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upchr(a[i]) != upchr(b[i])) return false;
    return true;
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// ---- Searching -------------------------------------------------------------

int instr(std::string_view haystack, std::string_view needle) {
    // Either input empty gives 0, unlike instri, where an empty needle matches at 1.
    if (haystack.empty() || needle.empty()) return 0;
    std::size_t at = haystack.find(needle);
    return at == std::string_view::npos ? 0 : pos(at);
}

std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from) {
    constexpr auto npos = std::string_view::npos;
    const std::size_t m = needle.size();
    // A start past the end, or too little room left for the needle, gives npos. An empty needle
    // matches at from.
    if (from > haystack.size() || haystack.size() - from < m) return npos;
    if (m == 0) return from;
    // Horspool skip table, keyed by the haystack byte under the needle's last position. Every
    // needle byte except the last is entered in both cases. For "abc": a and A shift 2, b and B
    // shift 1, all else 3.
    std::array<std::size_t, 256> shift;
    shift.fill(m);
    for (std::size_t i = 0; i + 1 < m; ++i) {
        shift[static_cast<unsigned char>(lowchr(needle[i]))] = m - 1 - i;
        shift[static_cast<unsigned char>(upchr(needle[i]))] = m - 1 - i;
    }
    for (std::size_t at = from; at + m <= haystack.size();
         at += shift[static_cast<unsigned char>(haystack[at + m - 1])]) {
        // The table only proposes windows; iequals confirms each match.
        if (iequals(haystack.substr(at, m), needle)) return at;
    }
    return npos;
}

int instri(std::string_view haystack, std::string_view needle) {
    if (haystack.empty()) return 0;
    if (needle.empty()) return 1;
    std::size_t at = ifind(haystack, needle);
    return at == std::string_view::npos ? 0 : pos(at);
}

int inchr(std::string_view text, char c) {
    // A NUL character is never searched for and gives 0.
    if (text.empty() || c == '\0') return 0;
    std::size_t at = text.find(c);
    return at == std::string_view::npos ? 0 : pos(at);
}

std::string_view skipset(std::string_view text, std::string_view set) { return ltrimset_view(text, set); }

bool isblankstr(std::optional<std::string_view> text) {
    // nullopt is not blank, but an empty text is.
    if (!text) return false;
    for (char c : *text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    return true;
}

// ---- Editing -----------------------------------------------------------------

std::string_view ltrimset_view(std::string_view text, std::string_view set) {
    std::size_t i = 0;
    while (i < text.size() && in_set(set, text[i])) ++i;
    return text.substr(i);
}

std::string_view rtrimset_view(std::string_view text, std::string_view set) {
    std::size_t n = text.size();
    while (n > 0 && in_set(set, text[n - 1])) --n;
    return text.substr(0, n);
}

std::string_view trimset_view(std::string_view text, std::string_view set) {
    return rtrimset_view(ltrimset_view(text, set), set);
}

std::string& trimset(std::string& text, std::string_view set) {
    // Trimming the end first leaves fewer bytes for the erase at the front to move.
    rtrimset(text, set);
    return ltrimset(text, set);
}

std::string& ltrimset(std::string& text, std::string_view set) {
    // The erase count is the length of the leading run: the full size minus what the view keeps.
    text.erase(0, text.size() - ltrimset_view(text, set).size());
    return text;
}

std::string& rtrimset(std::string& text, std::string_view set) {
    text.resize(rtrimset_view(text, set).size());
    return text;
}

std::string& ltrimchr(std::string& text, char c) { return ltrimset(text, std::string_view(&c, 1)); }

std::string& rtrimchr(std::string& text, char c) { return rtrimset(text, std::string_view(&c, 1)); }

std::string& replacechr(std::string& text, char from, char to) {
    for (char& ch : text)
        if (ch == from) ch = to;
    return text;
}

std::string& dropcontrols(std::string& text) {
    std::erase_if(text, [](char ch) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Removes C0 controls other than tab, and DEL. Bytes from 0x80 up stay, so UTF-8 survives.
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
    return text;
}

std::string cut(std::string_view text, int n) {
    if (n <= 0) return {};
    // substr clamps, so an n beyond the length returns the whole text.
    return std::string(text.substr(0, static_cast<std::size_t>(n)));
}

std::string& addpathsep(std::string& path, char sep) {
    if (path.empty()) return path;
    // A bare drive such as "c:" is left without a separator. An existing "\" or "/" at the end
    // counts for either kind.
    if (path.size() == 2 && path[1] == ':') return path;
    if (path.back() == '\\' || path.back() == '/') return path;
    path.push_back(sep);
    return path;
}

std::vector<std::string> splitstr(std::string_view text, std::string_view delims) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    // Runs of delimiters collapse, so no empty token appears: ",a,,b," split on "," gives "a" and
    // "b".
    while (i < text.size()) {
        while (i < text.size() && in_set(delims, text[i])) ++i;
        std::size_t start = i;
        while (i < text.size() && !in_set(delims, text[i])) ++i;
        if (i > start) tokens.emplace_back(text.substr(start, i - start));
    }
    return tokens;
}

// ---- Numbers and hexadecimal ---------------------------------------------------

bool ishexdigit(int c) { return hexdigit(c) >= 0; }

int hexdigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int hexval(std::string_view text, int* count) {
    int first = text.empty() ? -1 : hexdigit(static_cast<unsigned char>(text[0]));
    int second = text.size() < 2 ? -1 : hexdigit(static_cast<unsigned char>(text[1]));
    // n counts the leading hex digits, 0 to 2. "4g" gives 4 with count 1; "zz" gives 0 with count
    // 0.
    int n = first < 0 ? 0 : second < 0 ? 1 : 2;
    if (count) *count = n;
    return n == 0 ? 0 : n == 1 ? first : first * 16 + second;
}

std::string bytehex(unsigned char byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    // Two upper-case digits: 0x0A gives "0A".
    return {digits[byte >> 4], digits[byte & 0x0F]};
}

// ---- URL encoding ----------------------------------------------------------------

std::string urlencode(std::string_view text) {
    static constexpr std::string_view safe = "$-_.!*'(),";
    std::string result;
    result.reserve(text.size() * 3);
    for (char c : text) {
        // Letters, digits and the safe set stay as they are, a space becomes "+", and every other
        // byte becomes %XX. So "a b/c" gives "a+b%2Fc".
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || in_set(safe, c)) {
            result.push_back(c);
        } else if (c == ' ') {
            result.push_back('+');
        } else {
            result.push_back('%');
            result += bytehex(static_cast<unsigned char>(c));
        }
    }
    return result;
}

std::string urldecode(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            result.push_back(' ');
        } else if (c == '%' && i + 2 < text.size()) {
            int value = hexval(text.substr(i + 1, 2));
            if (value == 0) break;  // a decoded NUL ends the text
            result.push_back(static_cast<char>(value));
            i += 2;
        } else {
            result.push_back(c);
        }
    }
    return result;
}

std::string& urlunescape(std::string& text, bool control, char replacement) {
    // The write index never passes the read index, so compacting in place never overwrites a byte
    // not yet read.
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size() || text[i + 1] == '\0' || text[i + 2] == '\0') continue;  // dropped
            int value = hexval(std::string_view(text).substr(i + 1, 2));
            i += 2;
            // With control set, "%00" becomes the replacement too. So the text is cut there only
            // when the replacement itself is NUL.
            c = (control && value < 32) ? replacement : static_cast<char>(value);
        }
        if (c == '\0') break;  // a decoded NUL ends the text
        text[out++] = c;
    }
    text.resize(out);
    return text;
}

std::string hexunescape(std::string_view text, char escape) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The escape is decoded only when two hex digits follow it, otherwise it is copied. With
        // "=", "=41x" gives "Ax", and "=4" stays "=4".
        if (text[i] == escape && i + 2 < text.size() && ishexdigit(static_cast<unsigned char>(text[i + 1])) &&
            ishexdigit(static_cast<unsigned char>(text[i + 2]))) {
            bytes += static_cast<char>(hexval(text.substr(i + 1, 2)));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// ---- Files -------------------------------------------------------------------------

bool fileexists(const std::string& path) {
    struct stat st;
    // Any entry stat reaches counts, directories included; an empty path is false.
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

}  // namespace veskal
