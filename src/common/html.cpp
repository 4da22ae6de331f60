#include "common/html.h"

namespace veskal {

std::string html_escape(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': result += "&amp;"; break;
        case '<': result += "&lt;"; break;
        case '>': result += "&gt;"; break;
        case '"': result += "&quot;"; break;
        default: result += c;
        }
    }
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
