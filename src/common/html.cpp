/*
 * Escapes outside text for HTML in one pass. ASCII bytes go through a switch that turns the four
 * markup characters into character references. Each byte at or above 0x80 starts a UTF-8 check
 * instead. html_escape only reserves room and delegates to html_escape_to.
 */
#include "common/html.h"

#include "common/utf8.h"

namespace veskal {

void html_escape_to(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
            // A positive count means a sequence that is copied whole. Otherwise one replacement
            // character is written, and the count's magnitude in bytes is skipped.
            const long n = utf8_sequence(text.substr(i));
            if (n > 0)
                out.append(text.substr(i, static_cast<std::size_t>(n)));
            else
                out += kReplacementChar;
            i += static_cast<std::size_t>(n > 0 ? n : -n);
            continue;
        }
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
        ++i;
    }
}

std::string html_escape(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    html_escape_to(result, text);
    return result;
}

}  // namespace veskal
