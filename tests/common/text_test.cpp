/*
 * Tests the text and UTF-8 helpers with tables of named cases. Each case wraps one call in a
 * std::function and carries the value that call must give, and a loop compares every result and
 * reports the case name on failure. In-place editors go through edit, which binds a copy of the
 * input to the editor. The cases pin down edge behaviour: empty inputs and empty sets, one-based
 * positions with 0 for no match, short or broken escapes, NUL bytes ending decoded text, and cuts
 * that fall on UTF-8 character boundaries.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "common/text.h"
#include "common/utf8.h"

using namespace veskal;
using std::nullopt;

namespace {

// A named case: one call and the value it must give.
struct IntCase {
    const char* name;
    // Called once per check; its result is compared with expected.
    std::function<int()> call;
    int expected;
};

struct StrCase {
    const char* name;
    std::function<std::string()> call;
    std::string expected;
};

// In-place editors applied to a copy of the input.
template <typename F>
std::function<std::string()> edit(std::string input, F f) {
    // The lambda is mutable, so the editor changes the lambda's own captured copy, which is then
    // returned. A second call would edit the already edited copy, which is why each case is called
    // only once.
    return [input, f]() mutable -> std::string {
        f(input);
        return input;
    };
}

}  // namespace

// instr and inchr give one-based positions and 0 for no match. For an empty needle, instr gives 0,
// while instri gives 1 in a non-empty haystack and 0 in an empty one. Searching for NUL finds
// nothing rather than the terminator. instri folds only ASCII letters, so the Latin-1 bytes for é
// and É do not match.
TEST(Text, Positions) {
    const IntCase cases[] = {
        {"instr match", [] { return instr("abcabc", "c"); }, 3},
        {"instr none", [] { return instr("abcabc", "d"); }, 0},
        {"instr empty needle", [] { return instr("abc", ""); }, 0},
        {"instr empty haystack", [] { return instr("", "a"); }, 0},
        {"instr is case-sensitive", [] { return instr("ABC", "b"); }, 0},
        {"instr multi-byte needle", [] { return instr("xxabab", "ab"); }, 3},
        {"instri empty needle", [] { return instri("abc", ""); }, 1},
        {"instri empty haystack", [] { return instri("", "a"); }, 0},
        {"instri both empty", [] { return instri("", ""); }, 0},
        {"instri whole", [] { return instri("Content-Type", "content-type"); }, 1},
        {"instri inside", [] { return instri("x-CONTENT-type", "Content"); }, 3},
        {"instri at the end", [] { return instri("abcXY", "xy"); }, 4},
        {"instri needle longer", [] { return instri("ab", "abc"); }, 0},
        {"instri high bytes exact", [] { return instri("a\xe9", "\xc9"); }, 0},
        {"inchr match", [] { return inchr("abc", 'b'); }, 2},
        {"inchr none", [] { return inchr("abc", 'z'); }, 0},
        {"inchr NUL", [] { return inchr("abc", '\0'); }, 0},
        {"inchr empty NUL", [] { return inchr("", '\0'); }, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

// Drops leading characters found in the set. An empty set leaves the text as it is, and text made
// only of set characters becomes empty.
TEST(Text, Skipset) {

    EXPECT_EQ(skipset(" \t x y", " \t"), "x y");
    EXPECT_EQ(skipset("xy", ""), "xy");
    EXPECT_EQ(skipset("", " "), "");
    EXPECT_EQ(skipset("   ", " "), "");
}

// Only space, tab, CR and LF count as blank, so a vertical tab makes the text non-blank. An absent
// value is not blank, while an empty string is.
TEST(Text, Blank) {
    EXPECT_TRUE(isblankstr(""));
    EXPECT_TRUE(isblankstr(" \t\r\n"));
    EXPECT_FALSE(isblankstr(nullopt));
    EXPECT_FALSE(isblankstr(" x "));
    EXPECT_FALSE(isblankstr("\v"));
}

// ltrimchr returns the string it edited, so calls chain, as in the nested case. addpathsep leaves
// text alone when it is empty or already ends in '/', '\\' or ':' (whichever separator is passed).
// Otherwise it appends the given one: "ab" becomes "ab/". cut keeps the first n bytes, gives the
// whole text when n is larger, and gives empty for zero or negative n.
TEST(Text, Editing) {
    const StrCase cases[] = {
        {"trimset two spaces", edit("  ", [](std::string& s) { trimset(s, " "); }), ""},
        {"trimset empty", edit("", [](std::string& s) { trimset(s, " "); }), ""},
        {"trimset both ends", edit(" a b ", [](std::string& s) { trimset(s, " "); }), "a b"},
        {"trimset empty set", edit(" a ", [](std::string& s) { trimset(s, ""); }), " a "},
        {"trimset set", edit("\r\n\t x\t \r\n", [](std::string& s) { trimset(s, "\r\n\t "); }), "x"},
        {"ltrimset", edit("; \"v\" ;", [](std::string& s) { ltrimset(s, "; \t\""); }), "v\" ;"},
        {"rtrimset", edit("; \"v\" ;", [](std::string& s) { rtrimset(s, "; \t\""); }), "; \"v"},
        {"ltrimset empty set", edit("  x", [](std::string& s) { ltrimset(s, ""); }), "  x"},
        {"rtrimchr", edit("a//", [](std::string& s) { rtrimchr(s, '/'); }), "a"},
        {"rtrimchr all", edit("//", [](std::string& s) { rtrimchr(s, '/'); }), ""},
        {"ltrimchr", edit("\"<x>", [](std::string& s) { ltrimchr(s, '"'); }), "<x>"},
        {"ltrimchr nested", edit("\"\"<x>", [](std::string& s) { ltrimchr(ltrimchr(s, '"'), '<'); }), "x>"},
        {"replacechr", edit("a.b.c", [](std::string& s) { replacechr(s, '.', '/'); }), "a/b/c"},
        {"addpathsep drive", edit("C:", [](std::string& s) { addpathsep(s, '\\'); }), "C:"},
        {"addpathsep slash", edit("dir/", [](std::string& s) { addpathsep(s, '\\'); }), "dir/"},
        {"addpathsep backslash", edit("dir\\", [](std::string& s) { addpathsep(s, '/'); }), "dir\\"},
        {"addpathsep adds", edit("dir", [](std::string& s) { addpathsep(s, '\\'); }), "dir\\"},
        {"addpathsep empty", edit("", [](std::string& s) { addpathsep(s, '/'); }), ""},
        {"addpathsep 2 chars", edit("ab", [](std::string& s) { addpathsep(s, '/'); }), "ab/"},
        {"trimset_view", [] { return std::string(trimset_view("  a b ", " ")); }, "a b"},
        {"ltrimset_view", [] { return std::string(ltrimset_view("  a ", " ")); }, "a "},
        {"rtrimset_view", [] { return std::string(rtrimset_view("  a ", " ")); }, "  a"},
        {"cut", [] { return cut("abcdef", 3); }, "abc"},
        {"cut short text", [] { return cut("ab", 3); }, "ab"},
        {"cut zero", [] { return cut("abc", 0); }, ""},
        {"cut negative", [] { return cut("abc", -1); }, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

TEST(Text, Splitstr) {
    using V = std::vector<std::string>;
    // Every character in the set separates fields, and empty fields are dropped, so leading,
    // trailing and repeated separators produce nothing.
    EXPECT_EQ(splitstr(",a,,b,", ","), (V{"a", "b"}));
    EXPECT_EQ(splitstr(",,,", ","), V{});
    EXPECT_EQ(splitstr("", ","), V{});
    EXPECT_EQ(splitstr("a b\tc", " \t"), (V{"a", "b", "c"}));
    // With an empty set there is nothing to split on, and the whole text comes back as one field.
    EXPECT_EQ(splitstr("abc", ""), (V{"abc"}));
}

TEST(Text, Hex) {
    // Shared by reference across the hexval cases. Each case packs value*10 plus the digits
    // consumed: "4f" gives 79*10+2 = 792, and "4G" reads only the 4, giving 41.
    int count = -1;
    // The "none" case expects 0, so hexval must write a count of 0 even when it reads no digit;
    // otherwise the 1 left by the previous case would show.
    const IntCase cases[] = {
        {"ishexdigit 9", [] { return int(ishexdigit('9')); }, 1},
        {"ishexdigit f", [] { return int(ishexdigit('f')); }, 1},
        {"ishexdigit F", [] { return int(ishexdigit('F')); }, 1},
        {"ishexdigit g", [] { return int(ishexdigit('g')); }, 0},
        {"hexdigit a", [] { return hexdigit('a'); }, 10},
        {"hexdigit F", [] { return hexdigit('F'); }, 15},
        {"hexdigit x", [] { return hexdigit('x'); }, -1},
        {"hexval two", [&] { return hexval("4f", &count) * 10 + count; }, 0x4f * 10 + 2},
        {"hexval one", [&] { return hexval("4G", &count) * 10 + count; }, 4 * 10 + 1},
        {"hexval short", [&] { return hexval("A", &count) * 10 + count; }, 10 * 10 + 1},
        {"hexval none", [&] { return hexval("G4", &count) * 10 + count; }, 0},
        {"hexval empty", [&] { return hexval("", &count) * 10 + count; }, 0},
        {"hexval no count", [] { return hexval("ff"); }, 255},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;

    // bytehex always gives two uppercase digits, zero-padded.
    EXPECT_EQ(bytehex(0x0a), "0A");
    EXPECT_EQ(bytehex(0xff), "FF");
}

// urlencode keeps alphanumerics and $-_.!*'(), turns space into '+', and writes other bytes as
// uppercase %XX. In urldecode, a '%' with too few characters after it stays literal. A '%'
// followed by a non-hex character decodes to NUL, which ends the result just as %00 does:
// "ab%G1cd" gives "ab". urlunescape instead drops a stray '%'. With its flag set, it replaces
// control bytes and NUL with the given character; without the flag, CR passes through and NUL ends
// the text.
TEST(Text, Url) {
    const StrCase cases[] = {
        {"encode", [] { return urlencode("a b&c"); }, "a+b%26c"},
        {"encode empty", [] { return urlencode(""); }, ""},
        {"encode high byte", [] { return urlencode("\xe9"); }, "%E9"},
        {"encode safe", [] { return urlencode("aZ09$-_.!*'(),"); }, "aZ09$-_.!*'(),"},
        {"encode others", [] { return urlencode("/?=~\n"); }, "%2F%3F%3D%7E%0A"},
        {"decode", [] { return urldecode("%41+B"); }, "A B"},
        {"decode short %", [] { return urldecode("%4"); }, "%4"},
        {"decode % at end", [] { return urldecode("a%"); }, "a%"},
        {"decode one digit", [] { return urldecode("%4G"); }, "\x04"},
        {"decode NUL ends", [] { return urldecode("ab%G1cd"); }, "ab"},
        {"decode %00 ends", [] { return urldecode("ab%00cd"); }, "ab"},
        {"decode high byte", [] { return urldecode("%e9"); }, "\xe9"},
        {"unescape drops %", edit("100%", [](std::string& s) { urlunescape(s, false, ' '); }), "100"},
        {"unescape drops short %", edit("%4", [](std::string& s) { urlunescape(s, false, ' '); }), "4"},
        {"unescape control", edit("%0D", [](std::string& s) { urlunescape(s, true, ' '); }), " "},
        {"unescape control off", edit("a%0Db", [](std::string& s) { urlunescape(s, false, ' '); }), "a\rb"},
        {"unescape plus", edit("a+b%41", [](std::string& s) { urlunescape(s, false, ' '); }), "a bA"},
        {"unescape NUL ends", edit("ab%00cd", [](std::string& s) { urlunescape(s, false, ' '); }), "ab"},
        {"unescape NUL replaced", edit("ab%00cd", [](std::string& s) { urlunescape(s, true, '?'); }), "ab?cd"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
}

// Only ASCII letters change case; punctuation and bytes above 127 pass through unchanged. iequals
// needs equal lengths, and istarts_with fails when the text is shorter than the prefix.
TEST(Text, Case) {
    EXPECT_EQ(upchr('a'), 'A');
    EXPECT_EQ(upchr('{'), '{');
    EXPECT_EQ(upchr('\xe9'), '\xe9');
    EXPECT_EQ(lowchr('Z'), 'z');
    EXPECT_EQ(lowchr('@'), '@');
    EXPECT_TRUE(iequals("Content-Type", "content-TYPE"));
    EXPECT_FALSE(iequals("abc", "abcd"));
    EXPECT_TRUE(istarts_with("Content-Type: x", "content-type:"));
    EXPECT_FALSE(istarts_with("Con", "content"));
}

// Only the escape character followed by two hex digits, in either case, is decoded. %00 becomes an
// embedded NUL that is kept, hence the explicit length of 8. Short or non-hex escapes stay as
// typed, and with '=' as the escape character, '%' is ordinary text.
TEST(Text, HexUnescape) {
    EXPECT_EQ(hexunescape("caf%C3%a9%20%00x", '%'), std::string("caf\xC3\xA9 \0x", 8));
    EXPECT_EQ(hexunescape("100%25 %2 %zz %", '%'), "100% %2 %zz %");
    EXPECT_EQ(hexunescape("a=3Db=\r\n%41", '='), "a=b=\r\n%41");
    EXPECT_EQ(hexunescape("", '%'), "");
}

// Widths and cuts of page text count characters: "é" is 2 bytes, "€" 3, "😀" 4.
TEST(Text, Utf8LengthsAndCuts) {
    // Five characters in ten bytes.
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    EXPECT_EQ(utf8_length(text), 5u);
    EXPECT_EQ(utf8_length(""), 0u);
    EXPECT_EQ(utf8_prefix(text, 0), "");
    EXPECT_EQ(utf8_prefix(text, 2), "a\xC3\xA9");
    // utf8_prefix counts characters, and asking for more than exist returns the whole text.
    EXPECT_EQ(utf8_prefix(text, 4), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(utf8_prefix(text, 9), text);
    const struct {
        std::size_t max;
        const char* expected;
    } cuts[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA9"}, {5, "a\xC3\xA9"}, {9, "a\xC3\xA9\xE2\x82\xAC"},
                {10, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}, {100, nullptr}};
    // utf8_cut takes a byte limit and backs off to a character boundary. A limit of 2 keeps only
    // "a" because é needs bytes 1 and 2, and 9 stops before the 4-byte emoji that would end at
    // byte 10. A null expected value means the whole text.
    for (const auto& c : cuts) EXPECT_EQ(utf8_cut(text, c.max), c.expected ? c.expected : text) << c.max;
}

TEST(Text, Fileexists) {
    // Directories count as existing, and an empty path does not.
    EXPECT_TRUE(fileexists("/"));
    EXPECT_TRUE(fileexists(VESKAL_TEST_DATA));
    EXPECT_FALSE(fileexists(VESKAL_TEST_DATA "/no-such-file"));
    EXPECT_FALSE(fileexists(""));
}

// ifind returns the byte offset of the first case-blind match at or after from, or npos. An empty
// needle matches at from while from is within the text, and 4 in "abc" is past it. Bytes above 127
// are compared exactly, while ASCII letters fold.
TEST(TextIfind, CaseBlindSearchFromAnOffset) {
    constexpr auto npos = std::string_view::npos;
    struct Case {
        std::string_view hay, needle;
        std::size_t from, expected;
    } cases[] = {
        {"Content-Type: x", "content-type", 0, 0},
        {"aXbxBXB", "xb", 0, 1},
        {"aXbxBXB", "xb", 2, 3},
        {"aXbxBXB", "xb", 6, npos},
        {"abc", "", 2, 2},
        {"abc", "", 4, npos},
        {"ab", "abc", 0, npos},
        // Near-matches of a long needle: the shift table must not skip the real one.
        {"--b--b--bound--boundary", "--BOUNDARY", 0, 13},
        {std::string_view("\xe9\xc9x", 3), "\xc9X", 0, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(veskal::ifind(c.hay, c.needle, c.from), c.expected) << c.hay << " / " << c.needle;
}
