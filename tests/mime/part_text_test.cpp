/*
 * These tests check how a MIME part's body becomes UTF-8 text. part_text_utf8 first undoes the
 * transfer encoding, then converts the decoded bytes from a charset. The charset comes from the
 * Content-Type parameter, or for HTML from a meta tag, or otherwise from reading unlabelled bytes
 * as UTF-8 when they form it and as Windows-1252 when they don't. content_charset and
 * html_meta_charset are also tested on their own for where they look for that label. Every
 * converted result must also be valid UTF-8.
 */
#include "mime/part_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "common/utf8.h"

using namespace veskal;

namespace {

// This is the three-byte UTF-8 form of the replacement character. It is expected wherever a byte
// is invalid in its labelled charset, such as \xE9 under a utf-8 label.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// A body is decoded from its transfer encoding first and converted after,
// on the decoded bytes: a character split by a soft line break or written as
// escapes comes out whole.
TEST(PartText, DecodesThenConvertsFromTheCharset) {
    // An empty encoding or charset stands for a part without that field. kind decides whether an
    // HTML meta tag may name the charset: the last row shows a Plain part ignoring one and reading
    // \xF0 as ð.
    const struct {
        const char* what;
        std::string body, encoding, charset;
        TextKind kind;
        std::string expected;
    } cases[] = {
        {"ISO-8859-2, quoted-printable", "=A3=F3d=BC", "quoted-printable", "iso-8859-2", TextKind::Plain, "Łódź"},
        {"ISO-8859-1 reply text", "r=E9union", "Quoted-Printable", "ISO-8859-1", TextKind::Plain, "réunion"},
        {"KOI8-R, Base64", EncodeString64("\xF0\xD2\xC9\xD7\xC5\xD4", 76), "base64", "koi8-r", TextKind::Plain,
         "Привет"},
        {"Windows-1252, 8bit", "\x93quoted\x94 \x80 caf\xE9", "8bit", "windows-1252", TextKind::Plain,
         "“quoted” € café"},
        {"UTF-8 split by a soft line break", "=E2=82=\r\n=AC and =\r\n\xC3\xA9", "quoted-printable", "utf-8",
         TextKind::Plain, "€ and é"},
        {"UTF-8 label on a Latin-1 byte", "caf\xE9", "", "utf-8", TextKind::Plain, "caf" + R},
        {"unlabelled 8-bit Latin-1", "caf\xE9 \x80", "", "", TextKind::Plain, "café €"},
        {"unlabelled 8-bit UTF-8", "caf\xC3\xA9", "7bit", "", TextKind::Plain, "café"},
        {"HTML with only a meta charset",
         "<html><head><meta charset=\"windows-1251\"></head><body>\xCF\xF0\xE8</body></html>", "", "",
         TextKind::Html, "<html><head><meta charset=\"windows-1251\"></head><body>При</body></html>"},
        {"HTML with the http-equiv form, quoted-printable",
         "<meta http-equiv=3D\"Content-Type\" content=3D\"text/html; charset=3Dkoi8-r\"><p>=F0=D2=C9", "quoted-printable",
         "", TextKind::Html, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=koi8-r\"><p>При"},
        {"the charset parameter wins over the meta", "<meta charset=iso-8859-2><p>\xC3\xA9", "", "utf-8",
         TextKind::Html, "<meta charset=iso-8859-2><p>é"},
        {"a UTF-16 meta reads as UTF-8", "<meta charset=\"utf-16\"><p>\xC3\xA9", "", "", TextKind::Html,
         "<meta charset=\"utf-16\"><p>é"},
        {"plain text has no meta", "<meta charset=koi8-r>\xF0", "", "", TextKind::Plain, "<meta charset=koi8-r>ð"},
    };
    // The order matters in the rows with soft breaks and escapes: =E2=82=\r\n=AC must become the
    // three bytes E2 82 AC before UTF-8 is checked, or the euro sign would turn into replacement
    // characters.
    for (const auto& c : cases) {
        const std::string got = part_text_utf8(c.body, c.encoding, c.charset, c.kind);
        EXPECT_EQ(got, c.expected) << c.what;
        // Validity is checked for every row, including those with bytes invalid in their charset,
        // which must come out as U+FFFD rather than raw bytes.
        EXPECT_TRUE(valid_utf8(got)) << c.what;
    }
    // The result keeps to its cap, cut between characters.
    EXPECT_EQ(part_text_utf8("=E9=E9=E9", "quoted-printable", "iso-8859-1", TextKind::Plain, 5), "éé");
}

// The charset parameter of the Content-Type field, and only of that field.
TEST(PartText, CharsetOfTheContentTypeField) {
    // header is a block of header fields, sometimes followed by a blank line and body. An expected
    // "" means no charset was found.
    const struct {
        const char* what;
        const char* header;
        const char* expected;
    } cases[] = {
        {"quoted", "\r\nContent-Type: text/plain; charset=\"ISO-8859-2\"\r\n\r\nbody", "ISO-8859-2"},
        {"on a continuation line", "Content-Type: text/plain;\r\n\tcharset=koi8-r\r\nX-A: b\r\n\r\n", "koi8-r"},
        {"among other parameters", "Content-Type: text/plain; format=flowed; charset=utf-8; delsp=yes\r\n", "utf-8"},
        {"either case, spaces around =", "CONTENT-TYPE: text/plain; CHARSET = windows-1252\r\n", "windows-1252"},
        {"after other fields", "From: a@b\r\nX-Y: z\r\nContent-type: text/html; charset=us-ascii\r\n", "us-ascii"},
        {"none", "Content-Type: text/plain\r\nX-Note: charset=koi8-r\r\n\r\n", ""},
        {"another field's text", "X-Note: text; charset=koi8-r\r\nContent-type: text/plain\r\n\r\n", ""},
        {"a parameter that only ends in charset", "Content-Type: text/plain; x-charset=koi8-r\r\n", ""},
        {"the body is not the header", "Content-Type: text/plain\r\n\r\nContent-Type: text/plain; charset=koi8-r",
         ""},
        {"no field", "Subject: x\r\n\r\n", ""},
    };
    // content_charset reads only the Content-Type field, follows it onto folded lines, and matches
    // the parameter name exactly in any case. So x-charset, an X-Note field and a Content-Type
    // line in the body all give "".
    for (const auto& c : cases) EXPECT_EQ(content_charset(c.header), c.expected) << c.what;
}

TEST(PartText, MetaCharsetInEitherForm) {
    // The tag and attribute names match in any case, and a single-quoted value is read without its
    // quotes.
    EXPECT_EQ(html_meta_charset("<html><head><META CHARSET='Shift_JIS'>"), "Shift_JIS");
    // In the http-equiv form the charset is taken from inside the content attribute's value, after
    // text/html;.
    EXPECT_EQ(html_meta_charset("<meta http-equiv=\"content-type\" content=\"text/html;charset=gb2312\" />"),
              "gb2312");
    // The first meta has no charset and the second an empty one, so the third meta supplies the
    // value.
    EXPECT_EQ(html_meta_charset("<meta name=\"x\"><meta charset=\"\"><meta charset=koi8-r>"), "koi8-r");
    // charset= in text outside a meta tag counts for nothing.
    EXPECT_EQ(html_meta_charset("<p>charset=koi8-r</p><meta name=\"generator\">"), "");
    // Only the start of the text is looked at.
    EXPECT_EQ(html_meta_charset(std::string(20000, ' ') + "<meta charset=koi8-r>"), "");
}

}  // namespace
