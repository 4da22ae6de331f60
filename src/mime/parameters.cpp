/*
 * Parameters are read in one pass over the field value: each_pair splits it into attribute and
 * value pairs, and each reader keeps what it needs. mime_parameter files each pair under one of
 * three forms of the name: plain "name", extended "name*" and numbered sections "name*N" or
 * "name*N*". It then builds the result from one form, converts it to UTF-8 and drops control
 * characters. multipart_boundary keeps the raw first "boundary" value, and part_filename asks
 * mime_parameter for two fields in turn.
 */
#include "mime/parameters.h"

#include <utility>
#include <vector>

#include "common/limits.h"
#include "common/text.h"
#include "mime/charset.h"
#include "mime/encoded_words.h"
#include "mime/header.h"

namespace veskal {

namespace {

// Continuations numbered from here on are passed over; real names use a few.
constexpr std::size_t kMaxSections = 100;
// Longest field value read for a file name.
constexpr std::size_t kMaxFieldValue = 16 * 1024;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Calls visit(attribute, value) for each "attribute=value" pair of a field
// value, in order; the main value before the first ";" is passed over.
template <typename Visit>
void each_pair(std::string_view text, Visit&& visit) {
    // The lambdas and the loop share this cursor, so each step goes on from where the last one
    // stopped.
    std::size_t i = 0;
    // On to the next ";" that no quoted string holds.
    auto next_pair = [&] {
        // Starting at 0, this first call passes over the main value. Inside quotes a backslash
        // skips the next byte, so "a\";b" holds no separator.
        for (bool quoted = false; i < text.size(); ++i) {
            if (quoted && text[i] == '\\') ++i;
            else if (text[i] == '"') quoted = !quoted;
            else if (text[i] == ';' && !quoted) return;
        }
    };
    auto skip_space = [&] {
        while (i < text.size() && is_space(text[i])) ++i;
    };
    for (next_pair(); i < text.size(); next_pair()) {
        ++i;  // the ";"
        skip_space();
        const std::size_t start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ';' && text[i] != '"' && !is_space(text[i])) ++i;
        // An attribute ends at "=", ";", a quote or white space, so "a b=c" gives "a", which has
        // no "=" behind it, and the piece is dropped.
        const std::string_view attribute = text.substr(start, i - start);
        skip_space();
        // The continue resumes next_pair at i, so the rest of a malformed piece is passed over up
        // to the next unquoted ";".
        if (attribute.empty() || i >= text.size() || text[i] != '=') continue;
        ++i;
        skip_space();
        std::string value;
        if (i < text.size() && text[i] == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size()) ++i;
                // Line breaks inside a quoted value are folding and are left out. A backslash as
                // the last byte is kept as written.
                if (text[i] != '\r' && text[i] != '\n') value += text[i];
            }
            if (i < text.size()) ++i;  // the closing quote
        } else {
            const std::size_t from = i;
            while (i < text.size() && text[i] != ';') ++i;
            // Leading white space was skipped before the value, so only the trailing white space
            // needs trimming here.
            value = rtrimset_view(text.substr(from, i - from), " \t\r\n");
        }
        // Repeated attributes are all passed on, and the visitor decides which one counts.
        visit(attribute, std::move(value));
    }
}

// An encoded value "charset'language'data": the charset, and the data
// percent-decoded. Without both quotes the whole value is data and there is
// no charset.
std::pair<std::string, std::string> split_extended(std::string_view value) {
    const std::size_t first = value.find('\'');
    const std::size_t second = first == std::string_view::npos ? first : value.find('\'', first + 1);
    // "UTF-8''%E2%82%AC.txt" has quotes at 5 and 6, which gives charset "UTF-8" and the decoded
    // data. The language between the quotes is dropped.
    if (second == std::string_view::npos) return {std::string(), hexunescape(value, '%')};
    return {std::string(value.substr(0, first)), hexunescape(value.substr(second + 1), '%')};
}

// Bytes of a value as UTF-8: in their charset, or as header text without one.
std::string convert(std::string_view bytes, std::string_view charset, std::size_t max_out) {
    return charset.empty() ? decode_header_text(bytes, max_out) : to_utf8(bytes, charset, max_out);
}

// set tells a section that was received apart from a gap that resize left.
struct Section {
    bool set = false;
    bool encoded = false;
    std::string value;
};

}  // namespace

std::optional<std::string> mime_parameter(std::string_view field_value, std::string_view name, std::size_t max_out) {
    // An empty name would be a prefix of every attribute.
    if (name.empty()) return std::nullopt;
    std::optional<std::string> plain, extended;
    std::vector<Section> sections;
    each_pair(field_value, [&](std::string_view attribute, std::string value) {
        // Matching by prefix, then checking the rest, lets one visit sort all three forms. With
        // name "file", "filename" leaves "name" and is skipped.
        if (!istarts_with(attribute, name)) return;
        std::string_view rest = attribute.substr(name.size());
        if (rest.empty()) {
            // The first occurrence of each form wins. The same holds for each section number
            // below.
            if (!plain) plain = std::move(value);
            return;
        }
        if (rest.front() != '*') return;
        rest.remove_prefix(1);
        if (rest.empty()) {
            if (!extended) extended = std::move(value);
            return;
        }
        const bool encoded = rest.back() == '*';
        if (encoded) rest.remove_suffix(1);
        // Only one or two digits are read, so "name*01" files as section 1.
        if (rest.empty() || rest.size() > 2) return;
        std::size_t n = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') return;
            n = n * 10 + static_cast<std::size_t>(c - '0');
        }
        if (n >= kMaxSections) return;
        // Growing to n+1 leaves the lower numbers unset until their pairs arrive.
        if (sections.size() <= n) sections.resize(n + 1);
        if (!sections[n].set) sections[n] = {true, encoded, std::move(value)};
    });

    std::string text;
    // Precedence: "name*", then the joined sections, then plain "name".
    if (extended) {
        const auto [charset, bytes] = split_extended(*extended);
        text = convert(bytes, charset, max_out);
    } else if (!sections.empty() && sections[0].set) {
        std::string charset, bytes;
        // Sections are joined up to the first gap. With *0, *1 and *3, only 0 and 1 are used.
        for (std::size_t n = 0; n < sections.size() && sections[n].set; ++n) {
            if (!sections[n].encoded) {
                bytes += sections[n].value;
            } else if (n == 0) {
                auto [label, data] = split_extended(sections[0].value);
                charset = std::move(label);
                bytes += data;
            } else {
                bytes += hexunescape(sections[n].value, '%');
            }
        }
        text = convert(bytes, charset, max_out);
    } else if (plain) {
        text = decode_header_text(*plain, max_out);
    } else {
        return std::nullopt;
    }
    return drop_control_characters(text);
}

std::string mime_value(std::string_view field_value) {
    return std::string(trimset_view(field_value.substr(0, field_value.find(';')), " \t\r\n"));
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    if (!istarts_with(mime_value(content_type), "multipart/")) return std::nullopt;
    std::optional<std::string> boundary;
    each_pair(content_type, [&](std::string_view attribute, std::string value) {
        // The boundary is taken raw and not through mime_parameter, so no charset or encoded words
        // apply.
        if (!boundary && iequals(attribute, "boundary")) boundary = std::move(value);
    });
    if (!boundary || boundary->empty()) return std::nullopt;
    return cut(*boundary, kMaxBoundary);
}

std::string part_filename(std::string_view part_header) {
    static constexpr std::pair<std::string_view, std::string_view> kSources[] = {
        {"Content-Disposition:", "filename"},
        {"Content-Type:", "name"},
    };
    for (const auto& [field, parameter] : kSources) {
        const std::optional<std::string> value = header_field_value(part_header, field, kMaxFieldValue);
        if (!value) continue;
        const std::optional<std::string> name = mime_parameter(*value, parameter);
        if (name) {
            // A name that is all spaces counts as missing, so Content-Type's name is tried next.
            const std::string_view trimmed = trimset_view(*name, " \t");
            if (!trimmed.empty()) return std::string(trimmed);
        }
    }
    return {};
}

}  // namespace veskal
