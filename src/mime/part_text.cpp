#include "mime/part_text.h"

#include "common/base64.h"
#include "common/text.h"
#include "mime/charset.h"

namespace veskal {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Mailers put the meta element at the top of the head; a style sheet before
// it can be long, so the look goes further than a browser's 1024 bytes.
constexpr std::size_t kMetaScan = 16 * 1024;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::size_t skip_white(std::string_view text, std::size_t at) {
    while (at < text.size() && is_white(text[at])) ++at;
    return at;
}

// The value of the charset parameter of a Content-Type value: a name that
// begins a parameter (behind a ";"), "=", and a token or a quoted string.
std::string charset_parameter(std::string_view value) {
    for (std::size_t at = ifind(value, "charset"); at != npos; at = ifind(value, "charset", at + 1)) {
        std::size_t before = at;
        while (before > 0 && is_white(value[before - 1])) --before;
        if (before == 0 || value[before - 1] != ';') continue;
        std::size_t p = skip_white(value, at + 7);
        if (p >= value.size() || value[p] != '=') continue;
        p = skip_white(value, p + 1);
        if (p < value.size() && value[p] == '"') {
            const std::size_t close = value.find('"', p + 1);
            return std::string(trimset_view(value.substr(p + 1, close == npos ? npos : close - p - 1), " \t"));
        }
        const std::size_t end = value.find_first_of("; \t\r\n\"", p);
        return std::string(value.substr(p, end == npos ? npos : end - p));
    }
    return {};
}

bool is_charset_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '+';
}

}  // namespace

std::string qp_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size() && text[i] != '\0'; ++i) {
        const char c = text[i];
        if (c == '\r') continue;
        if (c == '=' && i + 2 < text.size() && text[i + 1] == '0' && lowchr(text[i + 2]) == 'd') {
            i += 2;
        } else if (c == '=' && i + 2 < text.size() && ishexdigit(text[i + 1]) && ishexdigit(text[i + 2]) &&
                   hexdigit(text[i + 1]) * 16 + hexdigit(text[i + 2]) > 0) {
            out += static_cast<char>(hexdigit(text[i + 1]) * 16 + hexdigit(text[i + 2]));
            i += 2;
        } else if (c == '=' && i + 1 < text.size() && (text[i + 1] == '\r' || text[i + 1] == '\n')) {
            ++i;
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string content_charset(std::string_view header) {
    header = ltrimset_view(header, "\r\n");
    const std::string_view area = header.substr(0, header.find("\r\n\r\n"));
    constexpr std::string_view kField = "content-type:";
    for (std::size_t line = 0; line < area.size();) {
        std::size_t end = area.find('\n', line);
        if (!istarts_with(area.substr(line), kField)) {
            if (end == npos) break;
            line = end + 1;
            continue;
        }
        // The field goes on over the lines that begin with white space.
        while (end != npos && end + 1 < area.size() && (area[end + 1] == ' ' || area[end + 1] == '\t'))
            end = area.find('\n', end + 1);
        const std::size_t value = line + kField.size();
        return charset_parameter(area.substr(value, end == npos ? npos : end - value));
    }
    return {};
}

std::string html_meta_charset(std::string_view html) {
    html = html.substr(0, kMetaScan);
    for (std::size_t at = ifind(html, "<meta"); at != npos; at = ifind(html, "<meta", at + 5)) {
        const std::size_t close = html.find('>', at);
        const std::string_view tag = html.substr(at, close == npos ? npos : close - at);
        const std::size_t name = ifind(tag, "charset");
        if (name == npos) continue;
        std::size_t p = skip_white(tag, name + 7);
        if (p >= tag.size() || tag[p] != '=') continue;
        p = skip_white(tag, p + 1);
        while (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) ++p;
        std::size_t end = p;
        while (end < tag.size() && is_charset_char(tag[end])) ++end;
        const std::string_view charset = tag.substr(p, end - p);
        if (charset.empty()) continue;
        if (istarts_with(charset, "utf-16") || istarts_with(charset, "utf-32")) return "utf-8";
        return std::string(charset);
    }
    return {};
}

std::string part_text_utf8(std::string_view body, std::string_view transfer_encoding, std::string_view charset,
                           TextKind kind, std::size_t max_out) {
    transfer_encoding = trimset_view(transfer_encoding, " \t\r\n");
    std::string decoded;
    if (iequals(transfer_encoding, "quoted-printable")) {
        decoded = qp_decode(body);
        body = decoded;
    } else if (iequals(transfer_encoding, "base64")) {
        decoded = DecodeString64(body);
        body = decoded;
    }
    std::string label(charset);
    if (label.empty() && kind == TextKind::Html) label = html_meta_charset(body);
    return to_utf8(body, label.empty() ? std::string_view("us-ascii") : std::string_view(label), max_out);
}

}  // namespace veskal
