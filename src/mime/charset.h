// Text from a message, in whatever charset it declares, as UTF-8 for the pages.
//
// A page only ever gets valid UTF-8: a byte (or byte sequence) that is not
// valid in its charset becomes U+FFFD, never a raw byte that the browser
// would read in some charset of its own. Text with no usable label is read as
// UTF-8 when all of it is valid UTF-8, else as Windows-1252, which is what
// unlabelled 8-bit mail mostly is.
//
// Every conversion takes a cap on its output in bytes and stops there, at a
// character boundary: the input is a message, so its size is the sender's.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/utf8.h"  // valid_utf8, repair_utf8: UTF-8 is checked there

namespace veskal {

// Text of no declared charset as UTF-8: itself when valid UTF-8, else read as
// Windows-1252 (its five unassigned bytes become U+FFFD).
std::string raw_to_utf8(std::string_view bytes, std::size_t max_out);

// bytes in the named charset (MIME name, any letter case) as UTF-8. Every
// charset that iconv knows is converted, with a few labels read as the
// superset that mail written under them really uses (ISO-8859-1 as
// Windows-1252, GB2312 as GB18030, EUC-KR as CP949, Shift_JIS as CP932).
// US-ASCII, the default of a text part, gets raw_to_utf8, as does a name that
// iconv does not know or that is not a plain charset name.
std::string to_utf8(std::string_view bytes, std::string_view charset, std::size_t max_out);

}  // namespace veskal
