/*
 * Checks that to_utf8 turns text in a named charset into valid UTF-8, replaces bad bytes, and
 * falls back when the name is unknown or unusable. It also checks that raw_to_utf8 chooses UTF-8
 * only when the whole text is valid. Every converted result is also run through valid_utf8, and
 * valid_utf8 is checked directly on its own inputs. The last test cuts the output with the size
 * cap at every length up to the whole. Each cut must stay valid, be a prefix of the uncapped
 * result, and fall short of the cap by less than one character.
 */
#include "mime/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

using namespace veskal;
using namespace std::string_literals;

namespace {

// 2^30 bytes is far beyond any output here, so cases that are not about the cap are never cut.
constexpr std::size_t kNoCap = std::size_t{1} << 30;
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Both the conversion table and the cap test use this. The cap test leaves expected empty and
// compares each cut against the uncapped output instead.
struct Case {
    const char* what;
    std::string charset, bytes, expected;
};

TEST(Charset, ConvertsToUtf8WithInvalidBytesReplaced) {
    const Case cases[] = {
        {"valid UTF-8 as it is", "utf-8", "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80", "Grüße 😀"},
        {"overlong form", "UTF-8", "a\xC0\x80z", "a" + R + R + "z"},
        {"surrogate", "utf-8", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "utf-8", "\xF4\x90\x80\x80", R + R + R + R},
        {"character cut off at the end", "utf-8", "ab\xE2\x82", "ab" + R},
        {"character cut off before ASCII", "utf8", "\xE2\x82" "A", R + "A"},
        {"byte never in UTF-8", "utf-8", "\xFF\xFE", R + R},
        {"US-ASCII holding UTF-8", "us-ascii", "caf\xC3\xA9", "café"},
        {"US-ASCII holding Latin-1", "US-ASCII", "caf\xE9", "café"},
        {"ISO-8859-1 read as Windows-1252", "ISO-8859-1", "\x93x\x94 \xE9", "“x” é"},
        {"Windows-1252 unassigned byte", "windows-1252", "a\x81" "b\x80", "a" + R + "b€"},
        {"KOI8-R, letter case of the name", "KOI8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        {"ISO-8859-5", "iso-8859-5", "\xE9", "щ"},
        {"ISO-8859-2", "iso-8859-2", "\xA3\xF3" "d\xBC", "Łódź"},
        {"ISO-8859-7", "iso-8859-7", "\xC5\xEB\xEB", "Ελλ"},
        {"ISO-2022-JP, shift sequences", "iso-2022-jp", "\x1B$BF|\x1B(B" "abc", "日abc"},
        {"Shift_JIS read as CP932", "Shift_JIS", "\x82\xA0", "あ"},
        {"Shift_JIS cut off", "shift_jis", "\x82\xA0\x82", "あ" + R},
        {"GB2312 read as GB18030", "gb2312", "\xC4\xE3\xBA\xC3", "你好"},
        {"EUC-KR read as CP949", "euc-kr", "\xBE\xC8", "안"},
        {"UTF-16LE, odd length", "utf-16le", "A\0B\0C"s, "AB" + R},
        {"unknown name: UTF-8 fallback", "x-unknown", "caf\xC3\xA9", "café"},
        {"unknown name: Windows-1252 fallback", "x-unknown", "caf\xE9 \x80", "café €"},
        {"iconv option in the name never used", "ISO-8859-5//TRANSLIT", "\xE9", "é"},
        {"path in the name never used", "../../../tmp/x", "\xE9", "é"},
        {"empty name", "", "\xE9", "é"},
        {"empty text", "koi8-r", "", ""},
        {"NUL bytes kept", "utf-8", "a\0b"s, "a\0b"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = to_utf8(c.bytes, c.charset, kNoCap);
        EXPECT_EQ(got, c.expected);
        // Validity is checked apart from the expected text, so every case also shows that to_utf8
        // returns well-formed UTF-8 whatever the input.
        EXPECT_TRUE(valid_utf8(got));
    }
}

// The own Windows-1252 table against glibc's (reached under another label).
TEST(Charset, Windows1252TableMatchesIconv) {
    for (int b = 0; b < 256; ++b) {
        const std::string byte(1, static_cast<char>(b));
        // All 256 byte values go through both labels, so any single byte where the two tables
        // differ fails on its own line.
        EXPECT_EQ(to_utf8(byte, "windows-1252", kNoCap), to_utf8(byte, "MS-ANSI", kNoCap)) << "byte " << b;
    }
}

// glibc writes code points above U+10FFFF as 5- and 6-byte sequences; they
// must not reach a page.
TEST(Charset, IconvOutputBeyondUnicodeIsReplaced) {
    for (const auto& [charset, bytes] : {std::pair<std::string, std::string>{"utf-8+", "A\xF9\xB9\xB9\xB9\xB9"},
                                         {"UCS-4", "\0\0\0A\x7F\0\0\0"s}}) {
        // Both inputs must come out valid and start with A followed by one replacement character,
        // whatever glibc produced for the bytes after the A.
        const std::string got = to_utf8(bytes, charset, kNoCap);
        EXPECT_TRUE(valid_utf8(got)) << charset;
        EXPECT_TRUE(got.starts_with("A" + R)) << charset;
    }
}

TEST(Charset, RawTextIsUtf8WhenAllOfItIsValid) {
    EXPECT_EQ(raw_to_utf8("Gr\xC3\xBC\xC3\x9F" "e", kNoCap), "Grüße");
    // One invalid byte makes the whole text Windows-1252, the UTF-8-looking
    // pair included: that is what such a text mostly is.
    EXPECT_EQ(raw_to_utf8("\xC3\xA9 \xE9", kNoCap), "Ã© é");
    EXPECT_EQ(raw_to_utf8("\x93quoted\x94", kNoCap), "“quoted”");
    EXPECT_TRUE(valid_utf8(""));
    EXPECT_TRUE(valid_utf8("\xF4\x8F\xBF\xBF"));
    EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));
    EXPECT_FALSE(valid_utf8("\xE0\x9F\xBF"));
}

// Every road stops at the cap, on a character boundary, with the beginning
// of what it would have written.
TEST(Charset, OutputStopsAtTheCapOnACharacterBoundary) {
    const Case cases[] = {
        {"UTF-8", "utf-8", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xFF\xE2\x82\xAC", ""},
        {"Windows-1252", "windows-1252", "\x80\x80\x80\x81\x80\x80", ""},
        {"iconv", "koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4\xF0\xD2\xC9\xD7\xC5\xD4", ""},
        {"iconv with invalid bytes", "shift_jis", "\x82\xA0\xFF\x82\xA0\xFF\x82\xA0", ""},
        {"fallback", "us-ascii", "\xE9\xE9\x80\x80\xE9\xE9", ""},
    };
    for (const Case& c : cases) {
        const std::string whole = to_utf8(c.bytes, c.charset, kNoCap);
        // Caps run from 0 to one past the uncapped length, so the cut is also checked where the
        // cap is never reached.
        for (std::size_t cap = 0; cap <= whole.size() + 1; ++cap) {
            SCOPED_TRACE(std::string(c.what) + ", cap " + std::to_string(cap));
            const std::string cut = to_utf8(c.bytes, c.charset, cap);
            EXPECT_LE(cut.size(), cap);
            // A 4-byte character that does not fit leaves at most 3 bytes of the cap unused, which
            // is why the cut may fall up to 3 bytes short.
            EXPECT_GE(cut.size() + 3, std::min(cap, whole.size()));  // less than one character short
            EXPECT_TRUE(valid_utf8(cut));
            EXPECT_EQ(whole.substr(0, cut.size()), cut);
        }
    }
}

}  // namespace
