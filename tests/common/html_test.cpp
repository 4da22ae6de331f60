#include "common/html.h"

#include <gtest/gtest.h>

#include <string>

#include "common/utf8.h"

using namespace veskal;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// Pages are UTF-8: the escaper lets valid characters through and replaces
// every byte sequence that is not UTF-8, wherever the text came from.
TEST(Html, EscapesMarkupAndRepairsUtf8) {
    const struct {
        const char* what;
        std::string text, expected;
    } cases[] = {
        {"markup and quotes", "<a href=\"x\">&</a>", "&lt;a href=&quot;x&quot;&gt;&amp;&lt;/a&gt;"},
        {"UTF-8 kept", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80", "Grüße € 😀"},
        {"Latin-1 byte", "caf\xE9 <", "caf" + R + " &lt;"},
        {"character cut off before markup", "\xE2\x82<b>", R + "&lt;b&gt;"},
        {"character cut off at the end", "ab\xF0\x9F\x98", "ab" + R},
        {"overlong slash", "\xC0\xAF", R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"lone continuation bytes", "\x80\xBF", R + R},
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.text), c.expected) << c.what;
}

TEST(Utf8, RepairKeepsToItsCapOnACharacterBoundary) {
    EXPECT_EQ(repair_utf8("a\xFF" "b", 100), "a" + R + "b");
    EXPECT_EQ(repair_utf8("ab\xE2\x82\xAC", 4), "ab");      // the euro sign does not fit
    EXPECT_EQ(repair_utf8("ab\xFF", 4), "ab");              // nor does its replacement
    EXPECT_EQ(repair_utf8("\xC3\xA9\xC3\xA9", 3), "\xC3\xA9");
    EXPECT_TRUE(valid_utf8(repair_utf8("\xF4\x90\x80\x80\xE0\x80", 100)));
    EXPECT_FALSE(valid_utf8("\xF4\x90\x80\x80"));
    EXPECT_TRUE(valid_utf8(""));
}

}  // namespace
