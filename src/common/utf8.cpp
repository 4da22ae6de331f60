/*
 * Validates, measures, cuts and repairs UTF-8 text. utf8_sequence is the only decoder: valid_utf8
 * and repair_utf8 step over ASCII bytes themselves and call it only at bytes of 0x80 and above.
 * utf8_length, utf8_prefix and utf8_cut look only at continuation bytes, so they need no
 * validation. repair_utf8 writes through append_capped, whose utf8_cut keeps every cut on a
 * character boundary.
 */
#include "common/utf8.h"

#include <algorithm>

namespace veskal {

namespace {

bool utf8_continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

long utf8_sequence(std::string_view text) {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;       // overlong
        else if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;       // overlong
        else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else return -1;
    for (std::size_t i = 1; i < len; ++i) {
        if (i >= text.size()) return -static_cast<long>(i);
        const auto b = static_cast<unsigned char>(text[i]);
        // An out-of-range byte at position i ends the ill-formed prefix before it, so that byte is
        // scanned again. E2 82 41 gives -2 and the 'A' survives. E0 80 gives -1, since 80 is below
        // E0's lower bound A0. Running out of text at i (E2 82 at the end) also gives -i.
        if (i == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return -static_cast<long>(i);
    }
    return static_cast<long>(len);
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        // ASCII runs are most of any text.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const long n = utf8_sequence(text.substr(i));
        if (n < 0) return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

std::size_t utf8_length(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !utf8_continues(c); }));
}

std::string_view utf8_prefix(std::string_view text, std::size_t n) {
    std::size_t end = 0;
    for (std::size_t chars = 0; end < text.size(); ++end) {
        // chars++ == n stops at the first byte of character n+1, which is left out. For "aéb" and
        // n = 2 the loop breaks at 'b' (byte 3), giving "aé". n = 0 gives an empty view.
        if (!utf8_continues(text[end]) && chars++ == n) break;
    }
    return text.substr(0, end);
}

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // text[end] is the first byte left out. Backing up past continuation bytes drops the whole
    // character it belongs to, so "aé" (61 C3 A9) cut at 2 yields "a".
    std::size_t end = max_bytes;
    while (end > 0 && utf8_continues(text[end])) --end;
    return text.substr(0, end);
}

bool append_capped(std::string& out, std::string_view piece, std::size_t max_out) {
    if (out.size() >= max_out) return false;
    std::size_t room = max_out - out.size();
    if (piece.size() <= room) {
        out.append(piece);
        return true;
    }
    out.append(utf8_cut(piece, room));
    return false;
}

std::string repair_utf8(std::string_view text, std::size_t max_out) {
    std::string out;
    out.reserve(std::min(text.size(), max_out));
    std::size_t start = 0;  // start of the valid run not yet copied
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const long n = utf8_sequence(text.substr(i));
        if (n > 0) {
            i += static_cast<std::size_t>(n);
            continue;
        }
        // The valid run before the bad prefix goes in first, then one U+FFFD for the whole prefix;
        // a full output stops the work. "a\xFFb" becomes "a", U+FFFD, "b". A replacement with less
        // than three bytes of room is cut to nothing.
        if (!append_capped(out, text.substr(start, i - start), max_out) ||
            !append_capped(out, kReplacementChar, max_out))
            return out;
        i += static_cast<std::size_t>(-n);
        start = i;
    }
    append_capped(out, text.substr(start), max_out);
    return out;
}

}  // namespace veskal
