#include "mime/encoded_words.h"

#include <algorithm>
#include <optional>

#include "common/base64.h"
#include "common/text.h"
#include "mime/charset.h"

namespace veskal {

namespace {

// Longest charset (with its language) read in a word; real names are far
// shorter, and the bound keeps a run of "=?" from being scanned for long.
constexpr std::size_t kMaxCharsetToken = 64;

struct Word {
    std::string_view charset;  // without the RFC 2231 language
    std::string bytes;         // decoded, not yet converted
    std::size_t end;           // just behind the closing "?="
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

// Printable ASCII other than space and "?": what a charset token and the
// encoded text may hold.
bool word_char(char c) { return c > ' ' && c < 0x7F && c != '?'; }

// "_" is a space; "=" and two hex digits a byte.
std::string decode_q(std::string_view text) {
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    return hexunescape(spaced, '=');
}

// Strict about the alphabet and the padding (a stray character means this is
// not a word), lenient about a missing pad, which some senders leave out.
std::optional<std::string> decode_b(std::string_view text) {
    std::size_t pads = 0;
    for (char c : text) {
        const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                           c == '/';
        if (c == '=') ++pads;
        else if (!alpha || pads > 0) return std::nullopt;
    }
    const std::size_t data = text.size() - pads;
    if (data % 4 == 1 || pads > 2 || (pads > 0 && text.size() % 4 != 0)) return std::nullopt;
    std::string padded(text.substr(0, data));
    padded.append((4 - data % 4) % 4, '=');
    return DecodeString64(padded);
}

// The encoded word starting at at ("=?" there), or nullopt when it is not
// one. Every scan stops at a "?" or a character no word may hold, so looking
// at each "=?" of a hostile value costs a few "?"-delimited pieces at most.
std::optional<Word> parse_word(std::string_view text, std::size_t at) {
    std::size_t i = at + 2;
    const std::size_t cs_start = i;
    while (i < text.size() && word_char(text[i]) && i - cs_start <= kMaxCharsetToken) ++i;
    if (i == cs_start || i >= text.size() || text[i] != '?') return std::nullopt;
    std::string_view charset = text.substr(cs_start, i - cs_start);
    charset = charset.substr(0, charset.find('*'));
    if (charset.empty() || i + 2 >= text.size() || text[i + 2] != '?') return std::nullopt;
    const char encoding = lowchr(text[i + 1]);
    if (encoding != 'q' && encoding != 'b') return std::nullopt;
    i += 3;
    const std::size_t text_start = i;
    while (i < text.size() && word_char(text[i])) ++i;
    if (i + 1 >= text.size() || text[i] != '?' || text[i + 1] != '=') return std::nullopt;
    std::string_view encoded = text.substr(text_start, i - text_start);
    std::optional<std::string> bytes = encoding == 'q' ? decode_q(encoded) : decode_b(encoded);
    if (!bytes) return std::nullopt;
    return Word{charset, std::move(*bytes), i + 2};
}

bool all_space(std::string_view text) {
    for (char c : text)
        if (!is_space(c)) return false;
    return true;
}

// The result, filled piece by piece up to its cap. Once a piece does not fit
// whole, nothing more is added, so a capped result is always the beginning
// of the uncapped one.
class Output {
public:
    Output(std::size_t max_out, bool raw_utf8) : max_(max_out), raw_utf8_(raw_utf8) {}

    bool full() const { return stopped_; }

    void raw(std::string_view bytes) {
        if (bytes.empty() || full()) return;
        // Each piece on its own is still valid UTF-8 when the whole was: the
        // pieces are cut at encoded words, which are ASCII.
        append(raw_utf8_ ? raw_to_utf8(bytes, probe()) : to_utf8(bytes, "windows-1252", probe()));
    }

    void converted(std::string_view bytes, std::string_view charset) {
        if (!full()) append(to_utf8(bytes, charset, probe()));
    }

    std::string take() { return std::move(text_); }

private:
    // A conversion may write one character more than there is room for (one
    // UTF-8 character is at most 4 bytes), which tells a piece that was cut
    // from one that just fits.
    std::size_t probe() const { return max_ - text_.size() + 4; }

    void append(const std::string& piece) {
        std::size_t room = max_ - text_.size();
        if (piece.size() <= room) {
            text_ += piece;
            stopped_ = text_.size() == max_;
            return;
        }
        while (room > 0 && (static_cast<unsigned char>(piece[room]) & 0xC0) == 0x80) --room;
        text_.append(piece, 0, room);
        stopped_ = true;
    }

    std::string text_;
    std::size_t max_;
    bool raw_utf8_;
    bool stopped_ = false;
};

}  // namespace

std::string decode_header_text(std::string_view value, std::size_t max_out) {
    std::string unfolded;
    unfolded.reserve(value.size());
    for (char c : value)
        if (c != '\r' && c != '\n') unfolded += c;
    const std::string_view text = unfolded;

    Output out(max_out, valid_utf8(text));
    // A run of adjacent words in one charset, decoded but not yet converted.
    std::optional<Word> run;
    std::size_t done = 0;  // text before this is in out or in run
    std::size_t scan = 0;
    while (!out.full()) {
        const std::size_t at = text.find("=?", scan);
        if (at == std::string_view::npos) break;
        std::optional<Word> word = parse_word(text, at);
        if (!word) {
            scan = at + 1;
            continue;
        }
        const std::string_view between = text.substr(done, at - done);
        done = scan = word->end;
        if (run && all_space(between) && iequals(run->charset, word->charset)) {
            run->bytes += word->bytes;
        } else {
            if (run) out.converted(run->bytes, run->charset);
            if (!run || !all_space(between)) out.raw(between);
            run = std::move(word);
        }
    }
    if (run) out.converted(run->bytes, run->charset);
    out.raw(text.substr(done));
    return out.take();
}

std::string& drop_control_characters(std::string& text) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
        std::size_t drop = 0;
        if ((c < 0x20 && c != '\t') || c == 0x7F) drop = 1;
        else if (c == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) drop = 2;
        else if (c == 0xE2 && next(1) == 0x80 && next(2) >= 0xAA && next(2) <= 0xAE) drop = 3;
        else if (c == 0xE2 && next(1) == 0x81 && next(2) >= 0xA6 && next(2) <= 0xA9) drop = 3;
        if (drop > 0) {
            i += drop;
            continue;
        }
        text[out++] = text[i++];
    }
    text.resize(out);
    return text;
}

std::string page_header_text(std::string_view value, std::size_t max_out) {
    std::string text = decode_header_text(value, max_out);
    return drop_control_characters(text);
}

}  // namespace veskal
