#include "common/html.h"

#include "common/utf8.h"

namespace veskal {

void html_escape_to(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (static_cast<unsigned char>(c) >= 0x80) {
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

std::string script_attr_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        if (c == '\\' || c == '\'') escaped += '\\';
        escaped += c;
    }
    // The browser decodes the attribute before the script sees it, so the
    // script escapes above survive and "&#39;" could not end the string early.
    std::string result = html_escape(escaped);
    std::string final_text;
    for (char c : result) {
        if (c == '\'') final_text += "&#39;";
        else final_text += c;
    }
    return final_text;
}

}  // namespace veskal
