// Checking and repairing UTF-8, the encoding of every page.
//
// Whatever reaches a page from outside (a message, a query, a configuration
// value) passes through here or through a conversion built on it, so a page
// never holds a byte that is not UTF-8: the browser would read such a byte in
// some charset of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veskal {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of text (not empty),
// or, when there is none, the negated length of its maximal ill-formed
// prefix (at least 1): that prefix becomes one U+FFFD, as the Unicode
// standard recommends, so a cut-off character costs one replacement, not
// several. No overlong forms, surrogates or code points above U+10FFFF.
long utf8_sequence(std::string_view text);

// True when text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// Widths count characters and cuts fall between them. A character is a byte
// that does not continue a sequence (10xxxxxx), with the bytes that continue
// it.

// The number of characters of text.
std::size_t utf8_length(std::string_view text);
// The first n characters of text (all of it when it has no more).
std::string_view utf8_prefix(std::string_view text, std::size_t n);
// The longest start of text of at most max_bytes bytes that does not end
// inside a character.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

// Appends piece, which is valid UTF-8, to out without letting out grow past
// max_out bytes; a cut goes back to the start of the character it would
// split. False when out was full already or piece did not fit whole, so a
// caller can stop converting.
bool append_capped(std::string& out, std::string_view piece, std::size_t max_out);

// text with every ill-formed sequence replaced by U+FFFD, at most max_out
// bytes, cut on a character boundary.
std::string repair_utf8(std::string_view text, std::size_t max_out);

}  // namespace veskal
