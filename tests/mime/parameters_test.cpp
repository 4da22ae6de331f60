// Parameters of MIME fields and a part's file name: RFC 2045 values, RFC 2231
// charsets and continuations, RFC 2047 words in plain values, and what real
// mail programs write besides.
#include "mime/parameters.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/limits.h"
#include "mime/charset.h"

using namespace veskal;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Each row gives a whole field value, the attribute asked for and the value expected back. The
// rows are grouped by source: RFC 2045 syntax, forms mail programs write, RFC 2231 extended and
// continued values, RFC 2047 words and raw 8-bit bytes in plain values, and characters removed
// before a page shows a name. A failing row is named by its first member.
TEST(MimeParameter, ValuesAsWritten) {
    const struct {
        const char* name;
        string field;
        const char* parameter;
        // nullopt means mime_parameter must return no value at all. That differs from the empty
        // string expected when the parameter is written as name="". The "pieces that are not
        // pairs" row shows a bare `name` with no = counting as absent.
        optional<string> expected;
    } cases[] = {
        // RFC 2045
        {"token", "text/plain; charset=us-ascii", "charset", "us-ascii"},
        {"quoted with ; and escapes", "a/b; name=\"x;\\\"y\\\\z\"", "name", "x;\"y\\z"},
        {"name in either case, spaces around =", "a/b; NAME = \"r.pdf\" ; size=3", "name", "r.pdf"},
        {"exact attribute only", "attachment; filename=f.txt", "name", nullopt},
        {"first of two wins", "a/b; name=one; name=two", "name", "one"},
        {"a ; inside a quoted main value does not start a pair", "a/b \"x; name=no\"; name=yes", "name", "yes"},
        {"pieces that are not pairs passed over", "a/b; junk; =x; name", "name", nullopt},
        {"unquoted value with spaces runs to ;", "a/b; name=my report.pdf ; x=1", "name", "my report.pdf"},
        {"unclosed quote runs to the end", "a/b; name=\"half; open", "name", "half; open"},
        {"folded line ends dropped", "a/b;\r\n name=\"a\r\n b\"", "name", "a b"},
        {"empty", "a/b; name=\"\"", "name", ""},
        {"absent", "a/b", "name", nullopt},
        // As mail programs and lists write them
        {"unquoted followed by a space", "multipart/mixed; boundary=b ", "boundary", "b"},
        {"; ending a folded line, the pair after a tab", "multipart/mixed;\r\n\tboundary=\"=_s3\"", "boundary",
         "=_s3"},
        {"unquoted followed by another pair", "multipart/mixed; boundary=1; comment=\"\"", "boundary", "1"},
        {"white space all around ; and =", "a/b \t;\t name \t= \t\"n.txt\" \t; x=1", "name", "n.txt"},
        {"quoted name holding ;", "a/b; name=\"a;b.txt\"", "name", "a;b.txt"},
        {"quoted name holding an escaped quote", "a/b; name=\"say \\\"hi\\\".txt\"; x=\"y\"", "name",
         "say \"hi\".txt"},
        // RFC 2231
        {"extended UTF-8", "attachment; filename*=UTF-8''%E2%82%AC%20rates.pdf", "filename", "\u20ac rates.pdf"},
        {"extended ISO-8859-1 with language", "a/b; name*=iso-8859-1'de'Gr%FC%DFe.txt", "name", "Gr\u00fc\u00dfe.txt"},
        {"extended wins over plain", "a/b; name=\"plain.txt\"; name*=utf-8''%C3%A9.txt", "name", "\u00e9.txt"},
        {"continuations joined in number order",
         "a/b; name*1=\"two \"; name*0=\"one \"; name*2=three", "name", "one two three"},
        {"encoded continuations with charset in the first",
         "a/b; name*0*=UTF-8''%E6%97%A5%E6%9C; name*1*=%AC%E8%AA%9E; name*2=\".txt\"", "name",
         "\u65e5\u672c\u8a9e.txt"},
        {"continuations stop at a gap", "a/b; name*0=a; name*1=b; name*3=d", "name", "ab"},
        {"continuations without a first are not a value", "a/b; name*1=b; name=\"p\"", "name", "p"},
        {"section numbers past the bound ignored", "a/b; name*0=a; name*1=b; name*100=x; name*99999999999=y", "name",
         "ab"},
        {"charset and language missing", "a/b; name*=''caf%C3%A9", "name", "caf\u00e9"},
        {"one quote only: all data, no charset", "a/b; name*=utf-8'caf%E9", "name", "utf-8'caf\u00e9"},
        {"percent errors kept as text", "a/b; name*=utf-8''100%25%2%zz%", "name", "100%%2%zz%"},
        {"unknown charset falls back", "a/b; name*=x-nothing''caf%E9", "name", "caf\u00e9"},
        {"invalid byte in its charset", "a/b; name*=utf-8''a%FFb", "name", "a\ufffdb"},
        {"plain continuations carrying encoded words",
         "a/b; name*0=\"=?utf-8?B?w6k=?=\"; name*1=\"=?utf-8?B?w6k=?=.txt\"", "name", "\u00e9\u00e9.txt"},
        // RFC 2047 and raw 8-bit in a plain value
        {"encoded word in a quoted value", "a/b; name=\"=?ISO-8859-1?Q?caf=E9?= au lait.doc\"", "name",
         "caf\u00e9 au lait.doc"},
        {"raw UTF-8", "a/b; name=\"\u65e5\u672c.txt\"", "name", "\u65e5\u672c.txt"},
        {"raw Latin-1", "a/b; name=\"caf\xE9.txt\"", "name", "caf\u00e9.txt"},
        // What a page must not get
        {"controls and bidi overrides dropped", "a/b; name*=utf-8''a%0D%0A%1Bb%E2%80%AEfdp.exe", "name", "abfdp.exe"},
    };
    // The case name is streamed into the failure message, so a mismatch points at the row that
    // failed while the remaining rows still run.
    for (const auto& c : cases) EXPECT_EQ(mime_parameter(c.field, c.parameter), c.expected) << c.name;
}

// 5000 copies of the three-byte euro sign (%E2%82%AC) decode to 15000 bytes. The expectation below
// requires the value to stop at kMaxParameterValue rounded down to a whole number of euro signs,
// so no multi-byte sequence is left half written.
TEST(MimeParameter, CappedOnACharacterBoundary) {
    string field = "a/b; name*=utf-8''";
    for (int i = 0; i < 5000; ++i) field += "%E2%82%AC";
    const optional<string> name = mime_parameter(field, "name");
    ASSERT_TRUE(name);
    // If the cap were 1000, the result would be 999 bytes, or 333 euro signs. A partial fourth
    // sequence filling bytes 1000 onwards would fail both this size check and valid_utf8.
    EXPECT_EQ(name->size(), kMaxParameterValue / 3 * 3);
    EXPECT_TRUE(valid_utf8(*name));
    // A third argument replaces the default cap. With 7 bytes, two euro signs fit in 6 bytes, and
    // the third, which would need bytes 7 to 9, is left out entirely.
    EXPECT_EQ(mime_parameter(field, "name", 7)->size(), 6u);
}

// mime_value returns the main value before the first ; with padding and folding removed.
// multipart_boundary returns a boundary only for a multipart main value with a non-empty boundary
// parameter. The boundary is not decoded, and a 400-byte boundary comes back as exactly
// kMaxBoundary bytes.
TEST(MimeParameter, MainValueAndBoundary) {
    const struct {
        const char* name;
        string field;
        string value;
        // nullopt covers a missing boundary, an empty one, one on a type that is not multipart,
        // and the text boundary= appearing inside another parameter's quoted value.
        optional<string> boundary;
    } cases[] = {
        {"plain", "multipart/mixed; boundary=\"b\"", "multipart/mixed", "b"},
        {"padded, folded after ;", " Multipart/Related ;\r\n\ttype=\"text/html\";\r\n\tboundary=r1", "Multipart/Related",
         "r1"},
        {"a boundary on a type that is not multipart means nothing", "text/plain; boundary=b", "text/plain", nullopt},
        {"a boundary inside another parameter's value is not one", "multipart/mixed; x=\"boundary=no\"",
         "multipart/mixed", nullopt},
        {"empty boundary", "multipart/mixed; boundary=\"\"", "multipart/mixed", nullopt},
        {"boundary kept as written", "multipart/mixed; boundary=\"=?utf-8?q?x?=\"", "multipart/mixed",
         "=?utf-8?q?x?="},
        {"cut at its bound", "multipart/mixed; boundary=" + string(400, 'b'), "multipart/mixed",
         string(kMaxBoundary, 'b')},
        {"nothing", "", "", nullopt},
    };
    // Both functions read the same field, so each row checks the main value and the boundary
    // lookup together. The empty field gives "" and nullopt.
    for (const auto& c : cases) {
        EXPECT_EQ(mime_value(c.field), c.value) << c.name;
        EXPECT_EQ(multipart_boundary(c.field), c.boundary) << c.name;
    }
}

// Where a part's name comes from, as the view and the download both take it.
TEST(PartFilename, DispositionFirstThenType) {
    // part is the text of one part starting at its header fields, sometimes after a leading CR LF.
    // expected is a plain string, with "" when no name can be found.
    const struct {
        const char* name;
        string part;
        string expected;
    } cases[] = {
        {"type's name", "\r\nContent-Type: application/pdf;\r\n\tname=\"my report.pdf\"\r\n\r\nbody", "my report.pdf"},
        {"disposition wins, in either order",
         "Content-Disposition: attachment; filename=\"d.pdf\"\r\nContent-Type: application/pdf; name=\"t.pdf\"\r\n\r\n",
         "d.pdf"},
        {"an empty filename gives way to the name",
         "Content-Type: a/b; name=t.bin\r\nContent-Disposition: attachment; filename=\"  \"\r\n\r\n", "t.bin"},
        {"disposition without a filename", "Content-Disposition: inline\r\nContent-Type: a/b; name=t.bin\r\n\r\n",
         "t.bin"},
        {"folded RFC 2231 filename",
         "Content-Type: a/b\r\nContent-Disposition: attachment;\r\n filename*0*=ISO-8859-1'fr'r%E9sum%E9;\r\n"
         " filename*1=\".odt\"\r\n\r\n",
         "r\u00e9sum\u00e9.odt"},
        {"fields of the body are not the part's", "Content-Type: a/b\r\n\r\nContent-Type: c/d; name=x.exe\r\n", ""},
        {"none", "Content-Type: text/plain\r\n\r\nhello", ""},
        {"a part without fields", "\r\n\r\nContent-Disposition: attachment; filename=x.exe\r\n", ""},
        {"field names in any case, no space after the colon",
         "\r\ncontent-disposition:attachment;filename=\"x y.txt\"\r\n\r\n", "x y.txt"},
        {"no header at all", "", ""},
    };
    // The Content-Disposition filename is checked before the Content-Type name, whichever field
    // comes first. A filename of only spaces gives way to the name, as "  " yields t.bin. Only
    // fields before the first blank line count, so a header-like line in the body, or a part that
    // opens with a blank line, yields "".
    for (const auto& c : cases) EXPECT_EQ(part_filename(c.part), c.expected) << c.name;
}

}  // namespace
