// Escaping of outside text for HTML pages.
#pragma once

#include <string>
#include <string_view>

namespace veskal {

// "&", "<", ">" and the double quote as character references; safe in text and
// in double-quoted attribute values. Pages are UTF-8, so a byte sequence that
// is not UTF-8 becomes U+FFFD: no raw byte of a query, a setting or a message
// reaches a page through here.
std::string html_escape(std::string_view text);
// The same, appended to out.
void html_escape_to(std::string& out, std::string_view text);


}  // namespace veskal
