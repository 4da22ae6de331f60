// Header text as a page shows it: RFC 2047 encoded words decoded and every
// charset converted, so the result is UTF-8 whatever the sender wrote.
//
// - Folded lines are unfolded (every CR and LF dropped, the white space of
//   the fold kept).
// - Encoded words in B and Q, in any charset to_utf8 takes ("=?utf-8*en?Q?"
//   with an RFC 2231 language too); "_" in Q is a space, "=" not followed by
//   two hex digits stays as it is.
// - White space between two encoded words is dropped. Adjacent words in the
//   same charset are decoded into one byte string before it is converted, so
//   a character that a sender split over two words (in either encoding)
//   comes out whole.
// - A word that is not well formed (unknown encoding, no "?=", a space or a
//   stray character inside, Base64 of an impossible length) stays as text.
// - Text outside encoded words is read as UTF-8 when the value's raw bytes
//   are all valid UTF-8, else as Windows-1252.
//
// Control characters that a word decodes to are kept (page_header_text drops
// them). The work is linear in the value's length and the result is cut at
// max_out bytes (on a character boundary).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/limits.h"

namespace veskal {

std::string decode_header_text(std::string_view value, std::size_t max_out = kMaxDecodedHeader);

// Removes from UTF-8 text what a page must not show of a header: control
// characters (C0 but tab, DEL, C1), which could switch a decoder or break a
// line, and the bidirectional embedding, override and isolate controls
// (U+202A-U+202E, U+2066-U+2069), with which a name or subject could reorder
// the rest of its row.
std::string& drop_control_characters(std::string& text);

// decode_header_text, then drop_control_characters: header text as a page
// shows it.
std::string page_header_text(std::string_view value, std::size_t max_out = kMaxDecodedHeader);

}  // namespace veskal
