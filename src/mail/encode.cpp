/*
 * Turns UTF-8 text into the forms an outgoing message needs: encoded words for header text, RFC
 * 2231 and ASCII forms of file names, and quoted-printable or CR LF bodies. Header lines grow by
 * appending to the caller's string, and line_column reads the current column back from it each
 * time. append_header_text sends plain words to append_folded and the span that needs encoding to
 * append_encoded_words. Bodies go through split_lines, which takes CR LF, a lone LF and a lone CR
 * alike as line ends.
 */
#include "mail/encode.h"

#include <algorithm>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "common/utf8.h"

namespace veskal {

namespace {

constexpr std::string_view kQOpen = "=?UTF-8?Q?";
constexpr std::string_view kBOpen = "=?UTF-8?B?";
constexpr std::string_view kClose = "?=";
constexpr std::size_t kWordOverhead = 12;  // kQOpen (or kBOpen) and kClose
// A first word with less room than this on the current line goes to the
// next line instead, unless the rest of the text fits: a word of one or two
// characters helps nobody.
constexpr std::size_t kSmallestWord = 16;

bool is_letter_or_digit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The length of the character at text[at]: a well-formed UTF-8 sequence
// whole, else one byte.
std::size_t char_length(std::string_view text, std::size_t at) {
    // An ill-formed byte counts as a one-byte character, so every scan advances.
    const long n = utf8_sequence(text.substr(at));
    return n > 0 ? static_cast<std::size_t>(n) : 1;
}

// Q (RFC 2047 section 5, rule 3): what a display name may carry as itself.
bool q_literal(unsigned char c) {
    return is_letter_or_digit(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/';
}

std::size_t q_length(std::string_view bytes) {
    std::size_t n = 0;
    // A space costs one byte because q_encode writes it as '_'; any other non-literal byte costs
    // three (=XX).
    for (char c : bytes) n += q_literal(static_cast<unsigned char>(c)) || c == ' ' ? 1 : 3;
    return n;
}

std::size_t b_length(std::size_t bytes) { return (bytes + 2) / 3 * 4; }

std::string q_encode(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        if (c == ' ')
            out += '_';
        else if (q_literal(static_cast<unsigned char>(c)))
            out += c;
        else
            out += "=" + bytehex(static_cast<unsigned char>(c));
    }
    return out;
}

bool needs_encoding(std::string_view word) { return !is_ascii(word) || word.find("=?") != std::string_view::npos; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The lines of a text, each with whether a line end (CR LF, or a lone LF or
// CR) followed it; a text that ends with a line end has no empty last line.
struct Line {
    std::string_view text;
    bool ended;
};

std::vector<Line> split_lines(std::string_view text) {
    std::vector<Line> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string_view::npos) {
            lines.push_back({text.substr(at), false});
            break;
        }
        lines.push_back({text.substr(at, end - at), true});
        // CR LF is one line end; a lone CR or LF is one each. So "a\r\r\nb" gives "a" and "" (both
        // ended) and "b" (not ended).
        at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    }
    return lines;
}

}  // namespace

bool is_ascii(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
}

std::size_t line_column(std::string_view line) {
    std::size_t lf = line.rfind('\n');
    return lf == std::string_view::npos ? line.size() : line.size() - lf - 1;
}

void append_folded(std::string& line, std::string_view token, std::string_view sep, std::string_view indent) {
    const std::size_t column = line_column(line);
    // Folding only helps when the physical line holds more than the indent. A token too long even
    // for a fresh line is still appended whole.
    if (!sep.empty() && column + sep.size() + token.size() > kHeaderLineLimit && column > indent.size())
        line.append(rtrimset_view(sep, " ")).append("\r\n").append(indent);
    else
        line.append(sep);
    line.append(token);
}

void append_encoded_words(std::string& line, std::string_view text, std::string_view sep, std::string_view indent) {
    std::size_t characters = 0, ascii = 0;
    for (std::size_t at = 0; at < text.size(); at += char_length(text, at)) {
        ++characters;
        ascii += static_cast<unsigned char>(text[at]) < 0x80;
    }
    // Q keeps mostly-ASCII text legible in the raw message, even where B would be a little shorter.
    const bool q = q_length(text) <= b_length(text.size()) || ascii * 5 >= characters * 4;
    auto encoded_length = [q](std::string_view bytes) { return q ? q_length(bytes) : b_length(bytes.size()); };
    // Payload characters a word may hold when it starts at column behind gap.
    auto payload_room = [](std::size_t column, std::size_t gap) {
        // Example: column 40 behind a one-byte gap leaves 78 − 41 = 37, capped at 75, minus the 12
        // delimiter bytes: 25 payload bytes.
        std::size_t room = kHeaderLineLimit > column + gap ? kHeaderLineLimit - column - gap : 0;
        room = std::min(room, kEncodedWordLimit);
        return room > kWordOverhead ? room - kWordOverhead : 0;
    };
    // Only an estimate of what is still to be written. The subtraction below saturates at zero
    // because B pieces, each padded, may add up to more than b_length of the whole.
    std::size_t remaining = encoded_length(text);
    std::string_view gap = sep;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t column = line_column(line);
        const std::size_t first = encoded_length(text.substr(at, char_length(text, at)));
        std::size_t room = payload_room(column, gap.size());
        // A word moves to a fresh line when not even its first character fits, or when fewer than
        // 16 payload bytes fit while more remain. A first word behind an empty sep never folds.
        const bool fold = !gap.empty() && column > indent.size() &&
                          room < std::max(first, std::min(remaining, kSmallestWord));
        if (fold) room = payload_room(indent.size(), 0);
        // B counts whole groups of three bytes; Q each byte as it is written.
        const std::size_t b_bytes = room / 4 * 3;
        std::size_t end = at, used = 0;
        while (end < text.size()) {
            const std::size_t n = char_length(text, end);
            const std::size_t cost = q ? q_length(text.substr(end, n)) : n;
            // The first character is always taken, even when it alone exceeds the room, so each
            // pass advances. After that, a character that would overflow starts the next word.
            if (end > at && used + cost > (q ? room : b_bytes)) break;
            used += cost;
            end += n;
        }
        const std::string_view piece = text.substr(at, end - at);
        std::string word(q ? kQOpen : kBOpen);
        word += q ? q_encode(piece) : EncodeString64(piece);
        word += kClose;
        if (fold)
            line.append(rtrimset_view(gap, " ")).append("\r\n").append(indent);
        else
            line.append(gap);
        line += word;
        remaining -= std::min(remaining, encoded_length(piece));
        at = end;
        // Readers ignore white space between adjacent encoded words (RFC 2047 section 6.2), so
        // splitting into several words adds nothing to the decoded text.
        gap = " ";
    }
}

void append_header_text(std::string& line, std::string_view text, std::string_view indent) {
    struct Word {
        std::size_t from, to;
    };
    std::vector<Word> words;
    for (std::size_t at = 0; at < text.size();) {
        if (is_blank(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !is_blank(text[end])) ++end;
        words.push_back({at, end});
        at = end;
    }
    auto word = [&](std::size_t i) { return text.substr(words[i].from, words[i].to - words[i].from); };
    // first is the first word that needs encoding, and last is one past the last such word. When
    // no word needs encoding, both equal words.size() and the first loop appends every word.
    std::size_t first = 0;
    while (first < words.size() && !needs_encoding(word(first))) ++first;
    std::size_t last = words.size();
    while (last > first && !needs_encoding(word(last - 1))) --last;

    for (std::size_t i = 0; i < first; ++i) append_folded(line, word(i), " ", indent);
    // The span runs from the start of word first to the end of word last − 1, so its original
    // blanks, tabs included, are encoded with it. Blanks among the plain words become single
    // spaces.
    if (first < last)
        append_encoded_words(line, text.substr(words[first].from, words[last - 1].to - words[first].from), " ",
                             indent);
    for (std::size_t i = std::max(first, last); i < words.size(); ++i) append_folded(line, word(i), " ", indent);
}

std::string rfc2231_value(std::string_view text) {
    // The value starts with charset UTF-8 and an empty language tag, e.g. "ä.txt" becomes
    // "UTF-8''%C3%A4.txt".
    std::string out = "UTF-8''";
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (is_letter_or_digit(u) || std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos)
            out += c;
        else
            out += "%" + bytehex(u);
    }
    return out;
}

std::string ascii_fallback_name(std::string_view text) {
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t n = char_length(text, at);
        const auto c = static_cast<unsigned char>(text[at]);
        // One '_' per character, not per byte: "ä.txt" gives "_.txt".
        out += n > 1 || c < 0x20 || c > 0x7E || c == '"' || c == '\\' ? '_' : text[at];
        at += n;
    }
    return out;
}

std::string encode_quoted_printable(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (const Line& line : split_lines(text)) {
        std::size_t column = 0;
        for (std::size_t i = 0; i < line.text.size(); ++i) {
            const auto c = static_cast<unsigned char>(line.text[i]);
            const bool last = i + 1 == line.text.size();
            const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last);
            const std::size_t size = literal ? 1 : 3;
            // A line that goes on needs room for the "=" of its soft break.
            if (column + size > (last ? kQuotedPrintableLimit : kQuotedPrintableLimit - 1)) {
                out += "=\r\n";
                column = 0;
            }
            if (literal)
                out += static_cast<char>(c);
            else
                out.append("=").append(bytehex(c));
            column += size;
        }
        if (line.ended) out += "\r\n";
    }
    return out;
}

bool fits_8bit(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return false;
    const std::vector<Line> lines = split_lines(text);
    // Line ends are not counted. A lone CR or LF counts as a line end because crlf_line_ends would
    // turn it into CR LF.
    return std::none_of(lines.begin(), lines.end(), [](const Line& l) { return l.text.size() > kSmtpLineLimit; });
}

std::string crlf_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (const Line& line : split_lines(text)) {
        out += line.text;
        if (line.ended) out += "\r\n";
    }
    return out;
}

}  // namespace veskal
