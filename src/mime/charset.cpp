#include "mime/charset.h"

#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

#include "common/text.h"
#include "common/utf8.h"

namespace veskal {

namespace {

// A code point below U+10000 (all that Windows-1252 has) as UTF-8.
bool put_code_point(std::string& out, char16_t cp, std::size_t max_out) {
    char buf[4];
    std::size_t n;
    if (cp < 0x80) {
        buf[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        buf[0] = static_cast<char>(0xC0 | (cp >> 6));
        buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else {
        buf[0] = static_cast<char>(0xE0 | (cp >> 12));
        buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    }
    return append_capped(out, std::string_view(buf, n), max_out);
}

// Windows-1252 at 0x80 to 0x9F (0 where unassigned); every other byte is its
// own code point.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string cp1252_to_utf8(std::string_view bytes, std::size_t max_out) {
    std::string out;
    out.reserve(std::min(bytes.size() + bytes.size() / 2, max_out));
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        const bool high = b >= 0x80 && b < 0xA0;
        const char16_t cp = high ? kCp1252High[b - 0x80] : b;
        const bool room =
            high && cp == 0 ? append_capped(out, kReplacementChar, max_out) : put_code_point(out, cp, max_out);
        if (!room) break;
    }
    return out;
}

// iconv's descriptor, closed on every path.
class Iconv {
public:
    explicit Iconv(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
    ~Iconv() {
        if (ok()) ::iconv_close(cd_);
    }
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

// A block of iconv's output. glibc passes code points above U+10FFFF through
// from the charsets that can hold them (UCS-4; its UTF-8 decoder, reached
// under a name such as "UTF-8+", takes the old 5- and 6-byte forms) and
// writes them as 5- and 6-byte sequences, which are never UTF-8. iconv writes
// whole characters only, so a block is repaired on its own.
bool put_converted(std::string& out, std::string_view block, std::size_t max_out) {
    if (valid_utf8(block)) return append_capped(out, block, max_out);
    return append_capped(out, repair_utf8(block, block.size() * 3), max_out);
}

// Converts with iconv, a block of output at a time. An invalid byte becomes
// U+FFFD and the conversion goes on behind it; an incomplete sequence at the
// end becomes one U+FFFD.
std::string iconv_to_utf8(const Iconv& cd, std::string_view bytes, std::size_t max_out) {
    std::string out;
    char block[4096];
    char* in = const_cast<char*>(bytes.data());  // iconv's signature; it only reads there
    std::size_t inleft = bytes.size();
    while (inleft > 0) {
        char* o = block;
        std::size_t oleft = sizeof block;
        const bool failed = ::iconv(cd.get(), &in, &inleft, &o, &oleft) == static_cast<std::size_t>(-1);
        const int err = failed ? errno : 0;
        if (!put_converted(out, std::string_view(block, static_cast<std::size_t>(o - block)), max_out)) return out;
        if (!failed || (err == E2BIG && o != block)) continue;
        if (err != EILSEQ) {
            // EINVAL: the input ends inside a character.
            if (err == EINVAL) append_capped(out, kReplacementChar, max_out);
            return out;
        }
        if (!append_capped(out, kReplacementChar, max_out)) return out;
        ++in;
        --inleft;
    }
    // A stateful charset (ISO-2022-JP) may still hold output.
    char* o = block;
    std::size_t oleft = sizeof block;
    ::iconv(cd.get(), nullptr, nullptr, &o, &oleft);
    put_converted(out, std::string_view(block, static_cast<std::size_t>(o - block)), max_out);
    return out;
}

// Labels that mail uses for a larger charset than the name says, and names
// iconv spells differently.
std::string iconv_name(std::string_view charset) {
    struct Alias {
        std::string_view label, name;
    };
    static constexpr Alias kAliases[] = {
        {"gb2312", "GB18030"},      {"gbk", "GB18030"},       {"x-gbk", "GB18030"},
        {"euc-cn", "GB18030"},      {"cp936", "GB18030"},     {"euc-kr", "CP949"},
        {"ks_c_5601-1987", "CP949"}, {"ks_c_5601", "CP949"},   {"shift_jis", "CP932"},
        {"shift-jis", "CP932"},     {"sjis", "CP932"},        {"x-sjis", "CP932"},
        {"ms_kanji", "CP932"},      {"windows-31j", "CP932"}, {"unicode-1-1-utf-7", "UTF-7"},
        {"iso-8859-8-i", "ISO-8859-8"},
    };
    for (const Alias& a : kAliases)
        if (iequals(charset, a.label)) return std::string(a.name);
    return std::string(charset);
}

// A charset name as MIME writes them; anything else (paths, options such as
// "//TRANSLIT", spaces) never reaches iconv.
bool plain_charset_name(std::string_view name) {
    if (name.empty() || name.size() > 40) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
              c == '.' || c == ':' || c == '+'))
            return false;
    return true;
}

bool one_of(std::string_view charset, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
        if (iequals(charset, n)) return true;
    return false;
}

}  // namespace

std::string raw_to_utf8(std::string_view bytes, std::size_t max_out) {
    if (valid_utf8(bytes)) {
        std::string out;
        append_capped(out, bytes, max_out);
        return out;
    }
    return cp1252_to_utf8(bytes, max_out);
}

std::string to_utf8(std::string_view bytes, std::string_view charset, std::size_t max_out) {
    if (one_of(charset, {"utf-8", "utf8"})) return repair_utf8(bytes, max_out);
    if (one_of(charset, {"windows-1252", "cp1252", "x-cp1252", "iso-8859-1", "iso8859-1", "iso_8859-1", "latin1",
                         "l1", "cp819", "ibm819", "iso-ir-100"}))
        return cp1252_to_utf8(bytes, max_out);
    if (one_of(charset, {"us-ascii", "ascii", "us", "ansi_x3.4-1968"}) || !plain_charset_name(charset))
        return raw_to_utf8(bytes, max_out);
    const Iconv cd(iconv_name(charset));
    if (!cd.ok()) return raw_to_utf8(bytes, max_out);
    return iconv_to_utf8(cd, bytes, max_out);
}

}  // namespace veskal
