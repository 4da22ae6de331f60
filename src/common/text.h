// Text utilities over std::string / std::string_view.
//
// Conventions the callers rely on:
//
// - Positions are 1-based and 0 means "not found": callers test
//   `instr(...) > 0` and use `instr(...) - 1` as a byte index.
// - Bytes are compared as they are; case conversion touches ASCII letters only.
// - Results are returned as std::string values; nothing is kept in static or
//   heap buffers between calls.
// - Null text: most operations treat a missing text like empty text, so they
//   take std::string_view. Where a missing text and an empty one give
//   different results (isblankstr) the parameter is
//   std::optional<std::string_view>: pass std::nullopt for "no text at all";
//   a string, literal or view converts implicitly.
// - urlencode returns an empty string for empty input.
// - In-place editors (trimset, ltrimchr, replacechr, urlunescape, addpathsep,
//   ...) take std::string& and return it, so calls can be nested as in
//   `ltrimchr(ltrimchr(s, '"'), '<')`. The *_view helpers do the same without
//   copying and return a sub-view of their argument (mind its lifetime).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veskal {

// ---- Case ---------------------------------------------------------------

// ASCII-only case conversion; every other byte is returned unchanged.
constexpr char upchr(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
constexpr char lowchr(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Equal ignoring ASCII letter case.
bool iequals(std::string_view a, std::string_view b);
// text begins with prefix, ignoring ASCII letter case.
bool istarts_with(std::string_view text, std::string_view prefix);

// ---- Searching and testing (1-based positions, 0 = not found) ----------

// 0-based index of needle in haystack at or after from, ignoring ASCII letter
// case; npos when absent (an empty needle is found at from). Skips ahead by the
// last byte of each window (Horspool): hostile bodies and headers can be
// megabytes of near-matches.
std::size_t ifind(std::string_view haystack, std::string_view needle, std::size_t from = 0);

// First occurrence of needle, bytes compared exactly. 0 if either is empty.
int instr(std::string_view haystack, std::string_view needle);
// First occurrence ignoring ASCII case. Haystack empty: 0. Needle empty
// (haystack not): 1. Needle longer than haystack: 0.
int instri(std::string_view haystack, std::string_view needle);

// First occurrence of c. 0 if the text is empty, c is NUL, or c is absent.
int inchr(std::string_view text, char c);
// text without its leading run of bytes that occur in set.
std::string_view skipset(std::string_view text, std::string_view set);
// True if the text is empty or holds only space, tab, CR and LF; false for
// null text (std::nullopt) or any other byte.
bool isblankstr(std::optional<std::string_view> text);

// ---- Editing -------------------------------------------------------------

// Remove the leading and trailing run of bytes in set. An empty set changes nothing.
std::string& trimset(std::string& text, std::string_view set);
std::string& ltrimset(std::string& text, std::string_view set);
std::string& rtrimset(std::string& text, std::string_view set);
// The same without copying: a sub-view of text.
std::string_view trimset_view(std::string_view text, std::string_view set);
std::string_view ltrimset_view(std::string_view text, std::string_view set);
std::string_view rtrimset_view(std::string_view text, std::string_view set);
// Remove the leading / trailing run of c.
std::string& ltrimchr(std::string& text, char c);
std::string& rtrimchr(std::string& text, char c);
// Replace every byte equal to from by to.
std::string& replacechr(std::string& text, char from, char to);
// Removes control characters (below 0x20 except tab, and 0x7F): header text
// loses them before it reaches a page, where an ESC could switch a decoder.
std::string& dropcontrols(std::string& text);

// copystr: the first n bytes of text (all of it if shorter); n <= 0 gives "".
std::string cut(std::string_view text, int n);

// Append sep unless path is empty, a bare drive name ("C:"), or already ends
// in '\' or '/'.
std::string& addpathsep(std::string& path, char sep);
// Tokens: maximal runs of bytes not in delims; never empty tokens.
std::vector<std::string> splitstr(std::string_view text, std::string_view delims);

// ---- Numbers and hexadecimal ---------------------------------------------

// '0'-'9', 'a'-'f', 'A'-'F'.
bool ishexdigit(int c);
// The digit's value, -1 for anything else.
int hexdigit(int c);
// One or two hex digits at the start of text: 16*first+second (count 2),
// first (count 1), or 0 (count 0) when the first byte is not a hex digit.
int hexval(std::string_view text, int* count = nullptr);
// Two upper-case hex digits of the byte.
std::string bytehex(unsigned char byte);

// ---- URL (form) encoding ---------------------------------------------------

// Letters, digits and "$-_.!*'()," copied; space -> '+'; others %XX upper-case.
// "" for empty text.
std::string urlencode(std::string_view text);
// '+' -> space; '%' with two more bytes behind it -> the byte hexval gives for
// them (both consumed); a decoded byte 0 ends the result; a '%' among the last
// two bytes is copied unchanged.
std::string urldecode(std::string_view text);
// In place: '+' -> space; '%' followed by two non-NUL bytes -> hexval of them;
// with control set a decoded value below 32 becomes replacement; a '%' not
// followed by two non-NUL bytes is dropped. A decoded NUL ends the text (as
// the in-place C decoding did).
std::string& urlunescape(std::string& text, bool control, char replacement);
// Bytes written as escape and two hex digits ("=E9" in a Q encoded word,
// "%E9" in an RFC 2231 value) decoded, NUL included; an escape without two
// hex digits behind it stays as it is.
std::string hexunescape(std::string_view text, char escape);

// ---- Files ---------------------------------------------------------------

// True if a file or directory exists at path.
bool fileexists(const std::string& path);

}  // namespace veskal
