// The text of a body part as UTF-8: what the message view shows and what a
// reply or forward quotes, read by one routine so both show the same text.
//
// The transfer encoding (quoted-printable, Base64) is undone first and the
// charset converted after, on the decoded bytes: a character written as
// "=C3=A9", or split across a soft line break, is whole only then.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/limits.h"

namespace veskal {

// Quoted-printable decoding: soft line breaks joined, "=XX" as its byte
// (value 1 and up), "=0D" dropped, CR dropped, any other "=" kept as it is;
// a NUL ends the text.
std::string qp_decode(std::string_view text);
// Quoted-printable decoding of a download: soft line breaks joined, "=XX"
// as its byte whatever its value, everything else (line ends, NUL bytes)
// as it stands.
std::string qp_decode_bytes(std::string_view text);

// The charset parameter of the Content-Type field of a block of header
// lines (a part's, a message's, continuation lines included), without
// quotes; "" when there is none.
std::string content_charset(std::string_view header);

// The charset a meta element near the start of an HTML text names, in
// either form (<meta charset="..."> or the http-equiv Content-Type with
// "charset=" in its content); "" when none does. A UTF-16 or UTF-32 label
// reads as UTF-8, as browsers read it: the text found it in ASCII bytes.
std::string html_meta_charset(std::string_view html);

enum class TextKind { Plain, Html };

// body undone from transfer_encoding ("quoted-printable", "base64", either
// case; anything else leaves the bytes as they are) and converted from
// charset to UTF-8 (to_utf8: invalid bytes become U+FFFD). An HTML part
// without a charset takes its meta charset; with neither, the bytes are read
// as US-ASCII, that is UTF-8 when valid, else Windows-1252. At most max_out
// bytes, cut on a character boundary.
std::string part_text_utf8(std::string_view body, std::string_view transfer_encoding, std::string_view charset,
                           TextKind kind, std::size_t max_out = kMaxPageText);

}  // namespace veskal
