/*
 * A part's body becomes UTF-8 text in three steps. The transfer encoding is undone first
 * (quoted-printable or Base64), then a charset is chosen, and then to_utf8 converts the bytes. The
 * charset chosen is the one given, else one from an HTML meta tag, else us-ascii. The
 * quoted-printable decoder serves both display and exact download output.
 */
#include "mime/part_text.h"

#include "common/base64.h"
#include "common/text.h"
#include "mime/charset.h"
#include "mime/header.h"
#include "mime/parameters.h"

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

bool is_charset_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':' || c == '+';
}

}  // namespace

namespace {

// Quoted-printable decoding for display (exact = false: CR, "=0D" and "=00"
// dropped, a NUL ends the text) or for a download (exact: every byte as
// encoded, line ends kept).
std::string qp_decode_as(std::string_view text, bool exact) {
    std::string out;
    out.reserve(text.size());
    // In display mode a NUL byte ends the decoded text.
    for (std::size_t i = 0; i < text.size() && (exact || text[i] != '\0'); ++i) {
        const char c = text[i];
        // An escape needs two hex digits. "=G1", or "=4" at the end, is no escape, and its "=" is
        // kept as a literal.
        const bool escape = c == '=' && i + 2 < text.size() && ishexdigit(text[i + 1]) && ishexdigit(text[i + 2]);
        const int byte = escape ? hexdigit(text[i + 1]) * 16 + hexdigit(text[i + 2]) : -1;
        // Display mode drops raw CR, so CRLF line ends come out as LF.
        if (c == '\r' && !exact) continue;
        // "=41" gives "A", and i moves past both digits. Display mode drops the escapes "=00" and
        // "=0D" instead.
        if (escape && (exact || (byte != 0 && byte != '\r'))) {
            out += static_cast<char>(byte);
            i += 2;
        } else if (escape && byte == '\r') {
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

}  // namespace

std::string qp_decode(std::string_view text) { return qp_decode_as(text, false); }

std::string qp_decode_bytes(std::string_view text) { return qp_decode_as(text, true); }

std::string content_charset(std::string_view header) {
    const std::optional<std::string> value = header_field_value(header, "Content-Type:", kMaxDecodedHeader);
    return value ? mime_parameter(*value, "charset").value_or("") : std::string();
}

std::string html_meta_charset(std::string_view html) {
    html = html.substr(0, kMetaScan);
    // Each "<meta" tag within the scan window is examined up to its ">", or up to the end of the
    // window.
    for (std::size_t at = ifind(html, "<meta"); at != npos; at = ifind(html, "<meta", at + 5)) {
        const std::size_t close = html.find('>', at);
        const std::string_view tag = html.substr(at, close == npos ? npos : close - at);
        // Only the first "charset" in a tag is tried. This covers both <meta charset="x"> and
        // content="text/html; charset=x", because the value stops at the first byte that is not a
        // charset character.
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
        // A meta tag that could be read as single bytes cannot be UTF-16 or UTF-32, so such labels
        // become utf-8, as HTML's prescan does.
        if (istarts_with(charset, "utf-16") || istarts_with(charset, "utf-32")) return "utf-8";
        return std::string(charset);
    }
    return {};
}

std::string part_text_utf8(std::string_view body, std::string_view transfer_encoding, std::string_view charset,
                           TextKind kind, std::size_t max_out) {
    // Encodings other than these two, "7bit" or an unknown one for example, leave the body
    // unchanged.
    transfer_encoding = trimset_view(transfer_encoding, " \t\r\n");
    std::string decoded;
    if (iequals(transfer_encoding, "quoted-printable")) {
        decoded = qp_decode(body);
        // body now views decoded, which must outlive every use of it below.
        body = decoded;
    } else if (iequals(transfer_encoding, "base64")) {
        decoded = DecodeString64(body);
        body = decoded;
    }
    std::string label(charset);
    // The meta tag is looked for in the decoded body, and only when no charset was given.
    if (label.empty() && kind == TextKind::Html) label = html_meta_charset(body);
    return to_utf8(body, label.empty() ? std::string_view("us-ascii") : std::string_view(label), max_out);
}

}  // namespace veskal
