#include "cgi/request.h"

#include "common/fd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <functional>
#include <new>
#include <unistd.h>

#include "cgi/response.h"
#include "common/text.h"

namespace veskal {

namespace {

// A segment that is followed by another '&' keeps at most this many bytes;
// the last segment of the text is kept whole.
constexpr std::size_t kSegmentCut = 256;
constexpr std::size_t kBoundaryMax = 256;
// Beyond this length the boundary no longer fits the delimiter buffer and
// is left out of it.
constexpr std::size_t kDelimiterBoundaryMax = 251;
// The Content-Disposition search text, with its terminator, must fit this.
constexpr std::size_t kHeaderBuffer = 256;

FormTable& query_table() {
    static FormTable table;
    return table;
}

// The key of an entry ("name" of "name=value"), or nullopt for an entry
// without '=' or starting with it.
std::optional<std::string_view> entry_key(std::string_view entry) {
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) return std::nullopt;
    return entry.substr(0, eq);
}

// A key needs only to be a leading part of the name: links carry "start" and
// the inbox asks for "startpos".
bool key_matches(std::string_view key, std::string_view name) { return istarts_with(name, key); }

std::optional<std::string_view> table_get(std::string_view name, const FormTable& table) {
    for (const std::string& entry : table) {
        auto key = entry_key(entry);
        if (key && key_matches(*key, name)) return std::string_view(entry).substr(key->size() + 1);
    }
    return std::nullopt;
}

// CONTENT_LENGTH read the way atol reads it: leading blanks, a sign, the
// leading digits; anything after them is ignored. No digits gives 0; a
// number too large to hold gives LONG_MAX, which the size limit then refuses.
long parse_length(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                               text[i] == '\f' || text[i] == '\v'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return negative ? LONG_MIN : LONG_MAX;
    if (ec != std::errc()) return 0;
    (void)end;
    return negative ? -value : value;
}

}  // namespace

// Every segment before an '&' becomes one entry cut to 256 bytes (an empty
// segment an empty entry); what follows the last '&' becomes a final entry,
// whole, when it is not empty. Splitting stops at n entries and drops the rest.
FormTable cgi_split(std::string_view text, std::size_t n) {
    FormTable table;
    std::size_t start = 0;
    std::size_t amp = text.find('&');
    while (amp != std::string_view::npos && table.size() < n) {
        table.emplace_back(text.substr(start, std::min(amp - start, kSegmentCut)));
        start = amp + 1;
        amp = text.find('&', start);
    }
    // The final entry needs a free slot too: a text of exactly n '&' would
    // otherwise give n + 1 entries.
    if (amp == std::string_view::npos && start < text.size() && table.size() < n)
        table.emplace_back(text.substr(start));
    return table;
}

std::size_t cgi_parse_query(std::string_view query) {
    query_table() = cgi_split(query, kFormTableCapacity);
    return query_table().size();
}

bool cgi_has(std::string_view name) {
    for (const std::string& entry : query_table()) {
        auto key = entry_key(entry);
        if (key ? key_matches(*key, name) : (entry.find('=') == std::string::npos && iequals(entry, name)))
            return true;
    }
    return false;
}

std::optional<std::string_view> cgi_get(std::string_view name) { return table_get(name, query_table()); }

std::optional<std::string_view> form_get(std::string_view name, const FormTable& table) {
    return table_get(name, table);
}

std::optional<std::string_view> CgiVariables::get(std::string_view name) const {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return std::string_view(it->second);
}

// The one reader of the environment. As getenv does, the first of two
// entries of one name wins and an entry without a name is nobody's.
CgiVariables read_cgi_env() {
    CgiVariables cgi;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        std::size_t eq = text.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        cgi.variables.emplace(text.substr(0, eq), text.substr(eq + 1));
    }
    if (auto type = cgi.get("CONTENT_TYPE")) cgi.content_type = std::string(*type);
    cgi.content_length = cgi.get_or_empty("CONTENT_LENGTH");
    cgi.server_software = cgi.get_or_empty("SERVER_SOFTWARE");
    return cgi;
}

std::optional<std::string> post_read(const CgiVariables& cgi, std::string_view method, std::string_view css,
                                     bool rawcgi, bool report, const PostReadTexts& texts) {
    if (!iequals(method, "post")) return std::nullopt;
    // Standard input has no text mode here: the bytes arrive unchanged.
    auto fail = [&](std::string_view message) -> std::optional<std::string> {
        if (report) error_page(message, css, rawcgi);
        return std::nullopt;
    };

    long length = parse_length(cgi.content_length);
    if (length == 0) return fail(texts.no_length);
    if (length < 0) return fail(texts.negative_length);
    if (!cgi.content_type) return fail(texts.no_type);

    const std::string no_buffer = "Error: Couldn't allocate " + std::to_string(length) + std::string(texts.no_buffer);
    if (length > kMaxPostBody) return fail(no_buffer);
    std::string body;
    try {
        body.resize(static_cast<std::size_t>(length));
    } catch (const std::bad_alloc&) {
        return fail(no_buffer);
    }

    if (read_stdin(body.data(), body.size()) < body.size())
        return fail("Error: Couldn't read " + std::to_string(length) + std::string(texts.short_read));
    return body;
}

std::string post_boundary(std::string_view text) {
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) return {};
    return std::string(text.substr(eq + 1, kBoundaryMax));
}

// The first line of the body (the first delimiter with its leading "--"),
// cut to the boundary's 256 characters.
std::string post_boundary_from_body(std::string_view body, std::string current) {
    std::size_t crlf = body.find("\r\n");
    if (crlf == std::string_view::npos) return current;
    return std::string(body.substr(0, std::min(crlf, kBoundaryMax)));
}

// The value starts after the part's Content-Disposition text and the line
// ends that follow it, and runs to the next delimiter. A body taken from a
// server that gives no boundary has one that already starts with "--", so
// "\r\n" + boundary is tried when "\r\n--" + boundary is absent.
std::optional<std::string> multipart_get(std::string_view body, std::string_view boundary,
                                         std::string_view name) {
    std::string quoted = "Content-Disposition: form-data; name=\"";
    quoted.append(name).push_back('"');
    if (quoted.size() >= kHeaderBuffer) return std::nullopt;
    std::string unquoted = "Content-Disposition: form-data; name=";
    unquoted.append(name);

    std::size_t value = std::string_view::npos;
    if (std::size_t at = ifind(body, quoted); at != std::string_view::npos)
        value = at + quoted.size();
    else if (std::size_t at2 = ifind(body, unquoted); at2 != std::string_view::npos)
        value = at2 + unquoted.size();
    if (value == std::string_view::npos) return std::nullopt;

    for (char c : {'\r', '\n', '\r', '\n'})
        if (value < body.size() && body[value] == c) ++value;

    bool with_boundary = boundary.size() <= kDelimiterBoundaryMax;
    std::string delimiter = "\r\n--";
    if (with_boundary) delimiter.append(boundary);
    std::size_t end = ifind(body, delimiter, value);
    if (end == std::string_view::npos && with_boundary)
        end = ifind(body, std::string("\r\n").append(boundary), value);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(value, end - value));
}

// Reads up to length bytes from standard input, looping over short reads,
// until the length is reached or the input ends.
std::size_t read_stdin(char* buffer, std::size_t length) { return read_full(STDIN_FILENO, buffer, length); }

namespace {

// Bytes that may not stand in a URL we write into attributes and Location
// headers; the Host header is the client's own text and could carry them.
bool unsafe_url_byte(unsigned char c) {
    return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\'' || c == '\\' ||
           c == '`';
}

std::string percent_encode_unsafe(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string result;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (unsafe_url_byte(c)) {
            result += '%';
            result += hex[c >> 4];
            result += hex[c & 15];
        } else {
            result += ch;
        }
    }
    return result;
}

}  // namespace

bool base_url_usable(std::string_view base_url) {
    return istarts_with(base_url, "https://") || istarts_with(base_url, "http://") || base_url.starts_with('/');
}

std::string compose_script_url(std::string_view base_url, std::string_view script_name) {
    constexpr std::size_t kMaxScriptURL = 256;
    // The Host header and SCRIPT_URI (made from it) are the client's own text: a
    // link built from them could point anywhere. Without a configured public
    // address, links are paths on whatever host the browser already uses.
    bool base_usable = base_url_usable(base_url);
    std::string_view url = base_usable ? base_url : script_name;
    if (!url.starts_with('/') && !base_usable) return {};
    return percent_encode_unsafe(url.substr(0, std::min(url.size(), kMaxScriptURL)));
}

}  // namespace veskal
