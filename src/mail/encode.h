// Encodings that keep an outgoing message within what every relay carries:
// RFC 2047 encoded words for header text with characters beyond ASCII,
// RFC 2231 parameter values for file names, and quoted-printable
// (RFC 2045) for text bodies. Text given here is UTF-8; a byte that does not
// start a well-formed sequence is carried as one character of its own, so
// nothing here can fail or split a character of valid input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veskal {

// Folded header lines stay within this many characters (RFC 5322 section 2.1.1).
inline constexpr std::size_t kHeaderLineLimit = 78;
// An encoded word is at most this long (RFC 2047 section 2).
inline constexpr std::size_t kEncodedWordLimit = 75;
// Lines of a quoted-printable body (RFC 2045 section 6.7).
inline constexpr std::size_t kQuotedPrintableLimit = 76;
// No line of a message may be longer than this, without its CR LF (RFC 5321 section 4.5.3.1.6).
inline constexpr std::size_t kSmtpLineLimit = 998;

// True when no byte is above 0x7F.
bool is_ascii(std::string_view text);

// Length of the last physical line of a header line being built (the text
// behind its last LF).
std::size_t line_column(std::string_view line);

// Appends token to line behind sep, or behind sep without its trailing
// spaces, CR LF and indent when the physical line would pass
// kHeaderLineLimit and folding makes room (the line holds more than an indent).
void append_folded(std::string& line, std::string_view token, std::string_view sep, std::string_view indent);

// Appends text as RFC 2047 encoded words in UTF-8, in Q when at least four
// characters in five are ASCII or Q is no longer, else in B; each word at most kEncodedWordLimit characters
// and never splitting a character. The first word goes behind sep, each next
// one behind a space, and any of them behind a fold instead when it would
// not fit on the physical line. Q writes only letters, digits and "!*+-/" as
// themselves, which is safe in a display name as well as in unstructured text.
void append_encoded_words(std::string& line, std::string_view text, std::string_view sep, std::string_view indent);

// Header text that may hold characters beyond ASCII, appended to line
// (which ends with the field name's colon) behind a space. The words from the
// first to the last that need encoding (any byte beyond ASCII, or "=?",
// which a reader would take for an encoded word) become encoded words, the
// white space between them included; the ASCII words around them stay as
// they are, one space apart, so "Re:" and the like remain readable.
void append_header_text(std::string& line, std::string_view text, std::string_view indent = " ");

// A parameter value for RFC 2231: "UTF-8''" and the value with every byte
// outside letters, digits and "!#$&+-.^_`|~" written as %XX.
std::string rfc2231_value(std::string_view text);

// An ASCII stand-in for a file name, for readers that do not know RFC 2231:
// each character beyond ASCII, each control, "\"" and "\\" becomes "_".
std::string ascii_fallback_name(std::string_view text);

// Text in quoted-printable: "=", controls and bytes beyond ASCII as =XX, a
// space or tab that would end a line as =20 or =09, soft line breaks ("=" at
// the end) keeping every line within kQuotedPrintableLimit. Line ends (CR LF,
// or a lone LF or CR) are written as CR LF.
std::string encode_quoted_printable(std::string_view text);

// Whether text may go as 8bit data once its line ends are CR LF: no NUL and
// no line longer than kSmtpLineLimit octets.
bool fits_8bit(std::string_view text);

// Text with every line end (CR LF, or a lone LF or CR) written as CR LF.
std::string crlf_line_ends(std::string_view text);

}  // namespace veskal
