/*
 * These tests check the HTML the message view writes. Each printer runs under
 * test::capture_output, and its captured text is compared either whole or by searching for pieces.
 * Small helpers wrap the quoted-printable, plain-text, text and HTML printers, and print_part and
 * print_mime run against a fixed BodyView (message 3, script /cgi-bin/v.cgi, session TOKEN), so
 * every generated link can be written out in full. The cases cover number grouping, decoding,
 * wrapping, escaping of message text, HTML sanitising, file names and part rows, and whole
 * messages shaped as common mail programs send them. Those last cases check both the order of
 * output and what must never appear.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "mime/header.h"
#include "mime/render.h"
#include "support/capture.h"
#include "support/text_util.h"

using namespace veskal;
namespace fs = std::filesystem;

namespace {


using veskal::test::crlf;

// printed runs f with output captured and returns only the captured text. Every helper below goes
// through it, so the assertions compare exactly what would be written to the page.
template <typename F>
std::string printed(F&& f) {
    return test::capture_output(std::forward<F>(f)).text;
}

// The empty second argument and these defaults (no wrapping, 120 columns) are what most
// quoted-printable cases use.
std::string qp(std::string_view text, bool wrap = false, int max = 120) {
    return printed([&] { print_quoted_printable(text, "", wrap, max); });
}

// This uses the same defaults as qp, so plain-text and quoted-printable expectations can be
// compared column for column.
std::string plain(std::string_view text, bool wrap = false, int max = 120) {
    return printed([&] { print_plaintext(text, wrap, max); });
}

// print_html_body takes no width or wrap arguments. Its output is compared either with boxed(...)
// or with its error heading.
std::string html_body(std::string_view text) { return printed([&] { print_html_body(text); }); }

// Each printer opens non-empty output with an HTML comment naming itself, and these constants hold
// those marks. Tests prefix expectations with the mark and use its size to skip it when counting
// columns. Empty input prints nothing, mark included.
constexpr std::string_view kQpMark = "<!-- print_quoted_printable() -->\n";
constexpr std::string_view kPlainMark = "<!-- print_plaintext -->\n";
constexpr std::string_view kTextMark = "<!-- print_text -->\n";
// Cleaned HTML inside the box that clips its painting.
std::string boxed(std::string_view html) {
    // Every sanitised HTML expectation is built from this string, so it must match the printer's
    // opening div byte for byte.
    return "<div class=\"message-body\" style=\"contain: paint; overflow: hidden\">" + std::string(html) + "</div>";
}

// Expected links embed these three values as msg=3, the script path and sess=TOKEN. Tests that
// need alt or remote set them on a copy of this view.
BodyView view() {
    BodyView v;
    v.msg = 3;
    v.script_url = "/cgi-bin/v.cgi";
    v.sess = "TOKEN";
    return v;
}

// crlf turns the LF lines written in tests into CR LF before print_part sees them. The default
// number 2 is why rows read "Message part:2" and links carry seq=2.
std::string part(std::string_view part_text, int number = 2) {
    return printed([&] { print_part(view(), crlf(part_text), number); });
}

// This is a substring test, used where the whole page is too long or too variable to compare in
// one piece.
bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

}  // namespace

// Commas go every three digits counted from the right, with the sign kept in front: -12345 becomes
// -12,345, and 999 stays unchanged.
TEST(Render, GroupedNumbers) {
    const struct {
        long long n;
        const char* expected;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"}, {-12345, "-12,345"}};
    for (const auto& c : cases) EXPECT_EQ(fmt_grouped(c.n), c.expected);
}

// A soft break ending in CR LF, LF or a lone CR joins its lines. =0D=0A yields one line feed
// because carriage returns are dropped. =00 and malformed escapes stay literal, a NUL byte ends
// the text, and =3C decodes to < before escaping turns it into &lt;.
TEST(Render, QuotedPrintableDecoding) {
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"=3D and soft breaks", "a=3Db soft=\r\nly joined=\nand=\rdone", "a=b softly joinedanddone"},
        {"=0D=0A is one line feed", "one=0D=0Atwo", "one\ntwo"},
        {"=00 and a broken escape stay", "a=00b =G1 end=", "a=00b =G1 end="},
        {"CR dropped, ends trimmed", " \r\n\tx\r\ny \r\n", "x\ny"},
        {"escaped for the page", "<b>&\"=3C", "&lt;b&gt;&amp;&quot;&lt;"},
        {"a NUL ends the text", std::string("ab\0cd", 5), "ab"},
    };
    // Every non-empty input is expected to print kQpMark ahead of the decoded text.
    for (const auto& c : cases) EXPECT_EQ(qp(c.text), std::string(kQpMark) + c.expected) << c.name;
    EXPECT_EQ(qp(""), "");
}

// Thirty copies of "abcd " fill exactly 150 characters, with a space at every fifth position: 4,
// 9, and so on up to 149.
TEST(Render, WrapAtMaxLineLength) {
    // 150 characters with spaces: the line breaks at the first space after column 110.
    std::string words;
    while (words.size() < 150) words += "abcd ";
    // The resize keeps the text at 150 characters even if the word length no longer divides it.
    words.resize(150);
    // The first space at or after column 110 is at 114. The line therefore breaks after 115
    // characters, with the newline directly after that space.
    const std::string wrapped = qp(words, true, 120);
    const std::size_t first = wrapped.find(' ', kQpMark.size() + 110);
    EXPECT_EQ(wrapped.substr(first, 2), " \n");
    // The first newline must be the one after column 114, which shows nothing broke the line
    // earlier.
    EXPECT_EQ(wrapped.find('\n', kQpMark.size()), first + 1);

    // Without spaces the break comes at column 120.
    const std::string solid = qp(std::string(150, 'x'), true, 120);
    // With no space at all, a hard break comes at column 120: 120 x's, a newline, then the
    // remaining 30.
    EXPECT_EQ(solid, std::string(kQpMark) + std::string(120, 'x') + "\n" + std::string(30, 'x'));

    // The plain-text printer breaks the same way, with CR LF after a space.
    const std::string text = plain(words, true, 120);
    // print_plaintext ends a wrapped line with CR LF, so the check takes three characters from the
    // space.
    EXPECT_EQ(text.substr(text.find(' ', kPlainMark.size() + 110), 3), " \r\n");
    // Without wrapping nothing is added.
    EXPECT_EQ(qp(std::string(150, 'x')), std::string(kQpMark) + std::string(150, 'x'));

    // Columns are characters: a line of two- and four-byte characters breaks
    // after 120 of them, never inside one.
    auto repeat = [](std::string_view c, int n) {
        std::string r;
        for (int i = 0; i < n; ++i) r += c;
        return r;
    };
    // é is two bytes and the emoji four. 150 of them must break into 120 plus 30 characters.
    // Counting bytes instead would break after 60 or 30 characters, or in the middle of one.
    for (std::string_view c : {"\xC3\xA9", "\xF0\x9F\x98\x80"}) {
        EXPECT_EQ(printed([&] { print_text(repeat(c, 150), true, 120); }),
                  std::string(kTextMark) + repeat(c, 120) + "\n" + repeat(c, 30));
        // print_plaintext wraps the same way: 130 characters split into 120 and 10.
        EXPECT_EQ(plain(repeat(c, 130), true, 120), std::string(kPlainMark) + repeat(c, 120) + "\n" + repeat(c, 10));
    }
    // Bytes that are not UTF-8 never reach the page.
    EXPECT_EQ(printed([] { print_text("a\xE9" "b", false, 120); }), std::string(kTextMark) + "a\xEF\xBF\xBD" "b");
}

TEST(Render, PlainTextEscapesAndLinks) {
    const struct {
        const char* name;
        const char* text;
        const char* expected;
    } cases[] = {
        {"markup escaped", "<b>a & b</b> \"q\"", "&lt;b&gt;a &amp; b&lt;/b&gt; &quot;q&quot;"},
        {"address linked up to a space", "see http://example.org/a?b=1&c=2 now",
         "see <a href=\"http://example.org/a?b=1&amp;c=2\">http://example.org/a?b=1&amp;c=2</a> now"},
        {"https, ftp and either case", "HTTPS://x.example/ ftp://f.example/x here\n",
         "<a href=\"HTTPS://x.example/\">HTTPS://x.example/</a> <a href=\"ftp://f.example/x\">ftp://f.example/x</a> "
         "here"},
        {"ended by <", "<http://example.org/>", "&lt;<a href=\"http://example.org/\">http://example.org/</a>&gt;"},
        {"address at the very end", "go http://example.org/end",
         "go <a href=\"http://example.org/end\">http://example.org/end</a>"},
        {"fewer than 11 bytes left", "x http://a c", "x http://a c"},
        {"CR dropped", "a\r\nb", "a\nb"},
    };
    // Each expectation starts with kPlainMark, because none of these inputs is empty.
    for (const auto& c : cases) EXPECT_EQ(plain(c.text), std::string(kPlainMark) + c.expected) << c.name;
    EXPECT_EQ(plain(""), "");

    // A long address is linked whole and never cut by the wrapping: the
    // page wraps it for display.
    const std::string address = "https://track.example.com/click?u=" + std::string(640, 'a') + "&x=1";
    const std::string wrapped = plain("Open " + address + " today\n", true, 120);
    const std::string escaped = "https://track.example.com/click?u=" + std::string(640, 'a') + "&amp;x=1";
    // Only the escaping changes: the address, with &amp; in place of &, must appear whole as both
    // href and text.
    EXPECT_TRUE(has(wrapped, "<a href=\"" + escaped + "\">" + escaped + "</a>")) << wrapped;
}

// A form's text area shows markup as text: no comment, no links, still escaped
// so the quote cannot close the area.
TEST(Render, TextAreaTargetWritesTextOnly) {
    // TextArea output has no leading mark comment and no anchor around the address, but < and >
    // are still escaped, so the </textarea> inside the text stays text.
    const std::string text = "see http://example.org/a?b=1 now </textarea><b>";
    EXPECT_EQ(printed([&] { print_plaintext(text, false, 120, TextTarget::TextArea); }),
              "see http://example.org/a?b=1 now &lt;/textarea&gt;&lt;b&gt;");
    // Quoted-printable is decoded first, and =3C becomes &lt; after decoding, exactly as on the
    // page.
    EXPECT_EQ(printed([&] { print_quoted_printable("a=3Db =3C/textarea=3E", "", false, 120, TextTarget::TextArea); }),
              "a=b &lt;/textarea&gt;");
    // print_text escapes in the same way for this target.
    EXPECT_EQ(printed([&] { print_text("</textarea>", false, 120, TextTarget::TextArea); }), "&lt;/textarea&gt;");
    // Wrapping is the same as on the page.
    EXPECT_EQ(printed([&] { print_quoted_printable(std::string(130, 'x'), "", true, 120, TextTarget::TextArea); }),
              std::string(120, 'x') + "\n" + std::string(10, 'x'));
}

// The HTML printer gets the part's text decoded and in UTF-8 and writes
// characters: a reference such as "&euro;" shows as the euro sign in the
// UTF-8 page.
TEST(Render, HtmlBodyIsSanitised) {
    // The html, head, title and body wrappers are dropped along with the body's bgcolor attribute,
    // leaving only the <p> inside the box.
    EXPECT_EQ(html_body("<html><head><title>t</title></head><BODY bgcolor=red><p>Hi</p></body></html>"),
              boxed("<p>Hi</p>"));
    // The onclick handler is stripped, and a fragment without body tags is still boxed.
    EXPECT_EQ(html_body("<p onclick=\"x()\">no body tags</p>"), boxed("<p>no body tags</p>"));
    // References are written out as UTF-8 characters: &euro; becomes €, &nbsp; becomes bytes C2
    // A0, and &#x1F600; becomes 😀. &lt;b&gt; stays escaped, since as a character it would be
    // markup.
    EXPECT_EQ(html_body("<body><p>caf\xC3\xA9 &euro;&nbsp;&#x1F600; &lt;b&gt;</p></body>"),
              boxed("<p>café €\xC2\xA0😀 &lt;b&gt;</p>"));
    // A document whose body is empty gets the error heading instead of an empty box.
    EXPECT_EQ(html_body("<html><body></body></html>"), "<h4>HTML attachment isn't valid HTML</h4>\n");
    EXPECT_EQ(html_body("\r\n<br>ab"), "");  // 7 bytes or fewer
}

// A part's file name as the row shows it: the disposition's filename before
// the type's name, RFC 2231 and RFC 2047 decoded, escaped in the text and
// URL-encoded (UTF-8) in the link.
TEST(Render, FileNamesDecoded) {
    // The RFC 2231 filename wins over the type's other.pdf. In the link text, the decoded name "€
    // <b>.pdf" shows < and > as entities. In the URL it is wrapped in %22 quotes and
    // percent-encoded as UTF-8, with the space written as +.
    const std::string rfc2231 = part("\nContent-Disposition: attachment;\n filename*=UTF-8''%E2%82%AC%20%3Cb%3E.pdf\n"
                                     "Content-Type: application/pdf; name=\"other.pdf\"\n\n%PDF");
    EXPECT_TRUE(has(rfc2231, "&nbsp;Filename: <a href=\"/cgi-bin/v.cgi?action=att&msg=3"
                             "&name=%22%E2%82%AC+%3Cb%3E.pdf%22&seq=2&sess=TOKEN\" target=\"_blank\">"
                             "\u20ac &lt;b&gt;.pdf</a>"));
    // The RFC 2047 B-encoded word in the type's name decodes to two CJK characters, and the same
    // decoded name is used both in the link text and as the img name.
    const std::string encoded = part("\nContent-Type: image/png; name=\"=?utf-8?B?5YaZ55yf?=.png\"\n"
                                     "Content-Transfer-Encoding: base64\n\n" + EncodeString64("\x89PNG", 76));
    EXPECT_TRUE(has(encoded, "target=\"_blank\">\u5199\u771f.png</a>"));
    // The data URI carries the Base64 of the four bytes \x89PNG, which is the same text the part's
    // body holds.
    EXPECT_TRUE(has(encoded, "<img src=\"data:image/png;base64,iVBORw==\" name=\"\u5199\u771f.png\""));
}

TEST(Render, PartRowsByType) {
    // This encodes the eight-byte PNG signature, which is why the file row reports "base64
    // encoded: 8 bytes".
    const std::string png64 = EncodeString64("\x89PNG\r\n\x1a\n", 76);
    // A small PNG with a known extension is shown inline as a data URI.
    const std::string inline_png =
        part("\nContent-Type: image/png; name=\"a.png\"\nContent-Transfer-Encoding: base64\n\n" + png64);
    // A comment naming the transfer encoding and whether it is quoted-printable comes before the
    // row.
    EXPECT_TRUE(has(inline_png, "<!-- CTE (base64) QP=False -->\n"));
    EXPECT_TRUE(has(inline_png, "<b>Message part:2 (image/png)\n&nbsp;Filename: <a href=\"/cgi-bin/v.cgi?action=att"
                                "&msg=3&name=%22a.png%22&seq=2&sess=TOKEN\" target=\"_blank\">a.png</a>"
                                " (base64 encoded: 8 bytes)</b></td></tr>\n"));
    // An image/png part named a.png, at eight bytes, is shown in place as a data URI whose name
    // attribute is the file name.
    EXPECT_TRUE(has(inline_png, "<img src=\"data:image/png;base64,iVBORw0KGgo=\" name=\"a.png\" "
                                "alt=\"embedded-image\" >\n"));

    // Another extension, or too large: a link to view it.
    const std::string tif = part("\nContent-Type: image/png; name=\"a.tif\"\nContent-Transfer-Encoding: base64\n\n" +
                                 png64);
    // The same bytes under the name a.tif are not shown inline even though the type is image/png,
    // so the extension decides.
    EXPECT_FALSE(has(tif, "<img"));
    // The view link carries the bare name a.tif, without the %22 quotes that the file row's link
    // adds.
    EXPECT_TRUE(has(tif, "<a href=\"/cgi-bin/v.cgi?action=att&msg=3&name=a.tif&seq=2&sess=TOKEN\">\nClick to view"));
    EXPECT_FALSE(has(tif, "too large"));
    // 2097153 Base64 characters decode to 1572864 bytes, since 2097152 / 4 * 3 = 1572864, or 1536
    // × 1024. The odd last character completes no group, so the reported size is 1,536 kb.
    const std::string big = part("\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\n" +
                                 std::string(2097153, 'A'));
    EXPECT_TRUE(has(big, "Image is too large to preview - Click to view</a>\n"));
    EXPECT_TRUE(has(big, " (base64 encoded: 1,536 kb) "));

    // A named application part is a download link; an unnamed one shows its text.
    const std::string pdf = part("\nContent-Type: application/pdf; name=\"my report.pdf\"\n"
                                 "Content-Transfer-Encoding: base64\n\n" + EncodeString64(std::string(2048, 'p'), 76));
    // 2048 decoded bytes are reported as 2 kb, and a named application part gets a download link
    // instead of its content.
    EXPECT_TRUE(has(pdf, " (base64 encoded: 2 kb) "));
    EXPECT_TRUE(has(pdf, "<h4><center><br><a href=\"/cgi-bin/v.cgi?action=att&msg=3&name=%22my+report.pdf%22&seq=2"
                         "&sess=TOKEN\" target=\"_blank\">This attachment can't be displayed - click here to "
                         "download</a></center></h4>\n"));
    // Without a name too: never decoded into the page.
    const std::string octets = part("\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
                                    EncodeString64(std::string(1000, 'o'), 76));
    // 1000 decoded bytes are reported in bytes with grouping. The link has no name= because the
    // part has none.
    EXPECT_TRUE(has(octets, " (base64 encoded: 1,000 bytes)"));
    // b29v occurs throughout this part's Base64 body, so its absence shows that nothing of the
    // body was copied into the page.
    EXPECT_FALSE(has(octets, "b29v"));
    EXPECT_TRUE(has(octets, "<a href=\"/cgi-bin/v.cgi?action=att&msg=3&seq=2&sess=TOKEN\" target=\"_blank\">This "
                            "attachment can't be displayed"));

    // Text from the message never becomes markup: type, name and body.
    const std::string hostile = part("\nContent-Type: text/plain; name=\"<b>x\\\".txt\"\n\n<script>alert(1)</script>");
    EXPECT_FALSE(has(hostile, "<script>"));
    EXPECT_FALSE(has(hostile, "<b>x"));
    EXPECT_TRUE(has(hostile, "<pre><!-- print_plaintext -->\n&lt;script&gt;alert(1)&lt;/script&gt;</pre>\n"));
    // A quote and a tag inside the type itself cannot end the attribute or text they are printed
    // in.
    const std::string type = part("\nContent-Type: text/x\"><script>\n\nx");
    EXPECT_FALSE(has(type, "<script>"));
    const std::string html = part("\nContent-Type: text/html\n\n<body><img src=x onerror=alert(1)>ok</body>");
    EXPECT_FALSE(has(html, "onerror"));
    // The img tag and its onerror handler are removed, leaving "ok" in the box.
    EXPECT_TRUE(has(html, boxed("ok") + "</td></tr>\n"));

    // Base64 that cannot be decoded.
    EXPECT_TRUE(has(part("\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\nab"),
                    "<pre>Can't display base-64 encoded data</pre>"));
}

TEST(Render, MultipartMessageRows) {
    // A default-constructed cache is enough here, because print_mime gets the message's
    // Content-Type as its last argument.
    HeaderCache header;
    // Part 1 is plain quoted-printable, part 2 is HTML in Base64 inside the alternative, and part
    // 3 is a zip file beside them.
    const std::string body = crlf(
        "--b\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
        "--alt\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nSoft=\n line =3D\n"
        "--alt\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n" +
        EncodeString64("<html><body><p>Hi=3D</p></body></html>", 76, false) +
        "\n--alt--\n\n--b\nContent-Type: application/zip; name=z.zip\n\nPK\n--b--\n");
    const std::string page = printed([&] { print_mime(view(), header, body, "multipart/mixed; boundary=b"); });
    // By default the HTML alternative is shown. 38 bytes is the length of its decoded HTML string:
    // 6+6+3+5+4+7+7.
    EXPECT_TRUE(has(page, "<b>Message part:2 (text/html)\n (base64 encoded: 38 bytes)"));
    // Decoded once, by its own transfer encoding: "=3D" after Base64 is text.
    EXPECT_TRUE(has(page, "<p>Hi=3D</p>"));
    // The zip gets a file link with seq=3 instead of a "Message part:3" row.
    EXPECT_FALSE(has(page, "Message part:3"));
    EXPECT_TRUE(has(page, "?action=att&msg=3&name=%22z.zip%22&seq=3&sess=TOKEN\" target=\"_blank\">z.zip</a>"));

    // The plain alternative when asked for: the part's numbers stay.
    BodyView plain_view = view();
    // alt=1 asks for the part numbered 1, here the plain alternative, while every part keeps its
    // number.
    plain_view.alt = 1;
    const std::string plain_page = printed([&] { print_mime(plain_view, header, body, "multipart/mixed; boundary=b"); });
    EXPECT_TRUE(has(plain_page, "<b>Message part:1 (text/plain)\n 18 bytes"));
    // The soft break is joined and =3D becomes =. The text goes through print_text, not
    // print_plaintext.
    EXPECT_TRUE(has(plain_page, "<pre><!-- print_text -->\nSoft line =</pre>"));
    EXPECT_FALSE(has(plain_page, "Hi=3D"));
    // The plain page offers the other alternative by its number, alt=2.
    EXPECT_TRUE(has(plain_page, "<a href=\"/cgi-bin/v.cgi?action=read&msg=3&alt=2&sess=TOKEN\">Show as HTML</a>"));
}

TEST(Render, SinglePartMessages) {
    // The loader returns "+OK\r\n" plus the given header for any message number. An empty
    // Content-Type argument makes print_mime take the type and encoding from that header.
    auto render = [](const std::string& header_text, const std::string& body) {
        HeaderCache header([header_text](int) { return std::optional<std::string>("+OK\r\n" + header_text); });
        return printed([&] { print_mime(view(), header, body, ""); });
    };
    // Not MIME: one text row, escaped, with links.
    EXPECT_EQ(render("Subject: x\r\n\r\n", "\r\nHi <you> & http://example.org/x ok\r\n"),
              "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message: Text</b></td></tr>\n<tr><td colspan=\"3\">"
              "<pre><!-- print_plaintext -->\nHi &lt;you&gt; &amp; <a href=\"http://example.org/x\">"
              "http://example.org/x</a> ok</pre>\n</td></tr>");

    // A transfer encoding without a Content-Type gives a "Message part: Text*" row through
    // print_text. That row ends "</pre></td></tr>\n", whereas a message that is not MIME ends
    // "</pre>\n</td></tr>".
    EXPECT_EQ(render("Content-Transfer-Encoding: Quoted-Printable\r\n\r\n", "a=3Db"),
              "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message part: Text*</b></td></tr>\n<tr><td colspan=\"3\">"
              "<pre><!-- print_text -->\na=b</pre></td></tr>\n");
    // An HTML message with a charset gets the "Message: HTML" row, and its script element is
    // removed entirely.
    EXPECT_EQ(render("Content-Type: text/html; charset=utf-8\r\n\r\n", "<body><script>x</script><i>i</i></body>"),
              "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message: HTML</b></td></tr>\n<tr><td colspan=\"3\">" +
                  boxed("<i>i</i>") + "</td></tr>");
    // An empty header and body produce no rows at all.
    EXPECT_EQ(render("", ""), "");

    // A Base64 message is shown decoded.
    EXPECT_EQ(render("Content-Transfer-Encoding: base64\r\n\r\n", EncodeString64("Hi <b>there</b>", 76)),
              "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message: Text</b></td></tr>\n<tr><td colspan=\"3\">"
              "<pre><!-- print_plaintext -->\nHi &lt;b&gt;there&lt;/b&gt;</pre>\n</td></tr>");
    // A Base64 HTML message is decoded and then sanitised, which drops the script and keeps <i>.
    const std::string html64 = render("Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                                      EncodeString64("<body><i>b64</i><script>x</script></body>", 76));
    EXPECT_TRUE(has(html64, "<b>Message: HTML</b>")) << html64;
    EXPECT_TRUE(has(html64, boxed("<i>b64</i>") + "</td></tr>")) << html64;
    // A quoted-printable HTML message gets the HTML row, decoded and sanitised.
    const std::string qphtml = render("Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n",
                                      "<body><p style=3D\"color: red\">q=\r\np</p></body>");
    EXPECT_TRUE(has(qphtml, "<b>Message: HTML</b>")) << qphtml;
    // The soft break joins "q" and "p", =3D becomes =, and the sanitiser rewrites the style
    // attribute with a trailing semicolon.
    EXPECT_TRUE(has(qphtml, boxed("<p style=\"color: red;\">qp</p>") + "</td></tr>")) << qphtml;

    // A one-part HTML message's remote images: left out and counted above it.
    const std::string tracked = render("Content-Type: text/html\r\n\r\n",
                                       "<body><img src=\"http://t.example/a\"><img src=\"https://t.example/b\">hi</body>");
    // Both the http and the https image addresses count as remote, giving "2 remote images". That
    // notice and its remote=1 link come before the HTML row.
    EXPECT_TRUE(tracked.starts_with("<tr><td colspan=\"3\" class=\"remote-content\">2 remote images were blocked. "
                                    "<a href=\"/cgi-bin/v.cgi?action=read&msg=3&remote=1&sess=TOKEN\">Show remote "
                                    "images</a></td></tr>\n<tr><td colspan=\"3\" class=\"cellheader\"><b>Message: HTML"))
        << tracked;
    // Each img keeps its tag but loses its src.
    EXPECT_TRUE(has(tracked, boxed("<img><img>hi"))) << tracked;
}

// Every text part in the charset its own header names, a one-part message in
// the charset of the message's header.
TEST(Render, TextIsConvertedFromEachCharset) {
    // Each part is converted by its own charset: ISO-8859-2 in quoted-printable, KOI8-R in Base64
    // named on a folded line, unlabelled bytes where \xE9 and \x80 give é and €, and an HTML part
    // whose meta names windows-1251.
    HeaderCache header;
    const std::string body = crlf(
        "--b\nContent-Type: text/plain; charset=iso-8859-2\nContent-Transfer-Encoding: quoted-printable\n\n"
        "=A3=F3d=BC <x>\n"
        "--b\nContent-Type: text/plain;\n charset=\"KOI8-R\"\nContent-Transfer-Encoding: base64\n\n" +
        EncodeString64("\xF0\xD2\xC9\xD7\xC5\xD4", 76) +
        "\n--b\nContent-Type: text/plain\n\ncaf\xE9 \x80\n"
        "--b\nContent-Type: text/html\nContent-Transfer-Encoding: quoted-printable\n\n"
        "<html><head><meta charset=3D\"windows-1251\"></head><body>=CF=F0=E8 &euro; =3Cscript=3Ex=3C/script=3E"
        "</body></html>\n--b--\n");
    const std::string page = printed([&] { print_mime(view(), header, body, "multipart/mixed; boundary=b"); });
    // The charset conversion happens before escaping, so <x> still arrives as &lt;x&gt;.
    EXPECT_TRUE(has(page, "<pre><!-- print_text -->\nŁódź &lt;x&gt;</pre>")) << page;
    EXPECT_TRUE(has(page, "<pre><!-- print_text -->\nПривет</pre>")) << page;
    EXPECT_TRUE(has(page, "<pre><!-- print_plaintext -->\ncafé €</pre>")) << page;
    // =3Cscript=3E decodes to a real script element, which the sanitiser removes with its content,
    // leaving "При € " in the box.
    EXPECT_TRUE(has(page, boxed("При € ") + "</td></tr>")) << page;
    EXPECT_FALSE(has(page, "<script"));

    // With no boundary argument, the charset comes from the message header returned by the loader.
    auto single = [&](const std::string& header_text, const std::string& text) {
        HeaderCache h([header_text](int) { return std::optional<std::string>("+OK\r\n" + header_text); });
        return printed([&] { print_mime(view(), h, text, ""); });
    };
    // The charset parameter is found on a folded line of the message header.
    EXPECT_TRUE(has(single("Content-Type: text/plain;\r\n\tcharset=iso-8859-7\r\n\r\n", "\xC5\xEB\xEB\r\n"),
                    "<!-- print_plaintext -->\nΕλλ</pre>"));
    // Soft breaks split both ü and €. Joining them before the UTF-8 conversion yields "Grüße €".
    EXPECT_TRUE(has(single("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"
                           "\r\n\r\n",
                           "Gr=C3=BC=C3=9F=\r\ne =E2=82=\r\n=AC"),
                    "<!-- print_text -->\nGrüße €</pre>"));
    // With no charset anywhere, &euro; becomes € and the raw byte \xE9 reads as é.
    EXPECT_TRUE(has(single("Content-Type: text/html\r\n\r\n", "<body>&euro; caf\xE9</body>"), boxed("€ café")));
}

namespace {

// Messages as mail programs write them (structure, boundaries and header
// fields as sent), shortened.
struct ClientCase {
    const char* name;
    std::string type;  // the message's Content-Type
    std::string body;  // LF lines
    // alt names the part number asked for, as the cases show: 1 for plain, 3 for the calendar. 0
    // asks for none.
    int alt = 0;
    // true asks for remote images to be shown, adding remote=1 to the view links.
    bool remote = false;
    // Each search resumes after the end of the previous match, so two pieces cannot match the same
    // text.
    std::vector<std::string> in_order;  // shown in this order
    std::vector<std::string> absent;
};

// The boundary itself begins with dashes, so delimiter lines start with six dashes. The opening
// sentence is a preamble, not a part.
const std::string kThunderbird =
    "This is a multi-part message in MIME format.\n"
    "--------------tb1\nContent-Type: text/plain; charset=UTF-8; format=flowed\nContent-Transfer-Encoding: 7bit\n\n"
    "Hello from Thunderbird.\n\n"
    "--------------tb1\nContent-Type: text/html; charset=UTF-8\nContent-Transfer-Encoding: 7bit\n\n"
    "<html><head><meta http-equiv=\"content-type\" content=\"text/html; charset=UTF-8\"></head>"
    "<body><p>Hello from <b>Thunderbird</b>.</p></body></html>\n\n--------------tb1--\n";

// The HTML names the picture by a cid: matching the image part's Content-Id, so the picture shows
// in place as a data URI instead of as a separate part.
const std::string kAppleMail =
    "--Apple-Mail=_A1\nContent-Transfer-Encoding: 7bit\nContent-Type: text/plain;\n\tcharset=us-ascii\n\n"
    "See the chart.\n\n"
    "--Apple-Mail=_A1\nContent-Type: multipart/related;\n\ttype=\"text/html\";\n\tboundary=\"Apple-Mail=_R2\"\n\n"
    "--Apple-Mail=_R2\nContent-Transfer-Encoding: 7bit\nContent-Type: text/html;\n\tcharset=us-ascii\n\n"
    "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=us-ascii\"></head>"
    "<body style=\"word-wrap: break-word;\">See the chart.<div><img apple-inline=\"yes\" id=\"1\" "
    "src=\"cid:8A6C2B1E-4D1F-4C4B-9C1A-3F2E1D0C9B8A\" alt=\"chart\"></div></body></html>\n"
    "--Apple-Mail=_R2\nContent-Transfer-Encoding: base64\nContent-Disposition: inline;\n\tfilename=chart.png\n"
    "Content-Type: image/png;\n\tx-unix-mode=0644;\n\tname=\"chart.png\"\n"
    "Content-Id: <8A6C2B1E-4D1F-4C4B-9C1A-3F2E1D0C9B8A>\n\niVBORw0KGgo=\n"
    "--Apple-Mail=_R2--\n\n--Apple-Mail=_A1--\n";

// Outlook: the alternative inside the related part, the pictures beside it;
// the second too large for a data: URL.
const std::string kOutlook =
    "--_004_DB7PR\nContent-Type: multipart/alternative;\n\tboundary=\"_000_DB7PR\"\n\n"
    "--_000_DB7PR\nContent-Type: text/plain; charset=\"us-ascii\"\nContent-Transfer-Encoding: quoted-printable\n\n"
    "Quarterly figures [cid:image001.png@01DA1234.ABCDEF00]\n\n"
    "--_000_DB7PR\nContent-Type: text/html; charset=\"us-ascii\"\nContent-Transfer-Encoding: quoted-printable\n\n"
    "<html xmlns:o=3D\"urn:schemas-microsoft-com:office:office\"><head><meta http-equiv=3D\"Content-Type\" "
    "content=3D\"text/html; charset=3Dus-ascii\"></head><body lang=3D\"EN-US\"><div class=3D\"WordSection1\">"
    "<p class=3D\"MsoNormal\">Quarterly figures<img width=3D\"120\" height=3D\"40\" id=3D\"Picture_x0020_1\" "
    "src=3D\"cid:image001.png@01DA1234.ABCDEF00\" alt=3D\"logo\"><o:p></o:p></p>"
    "<p><img src=3D\"cid:image002.png@01DA1234.ABCDEF00\"></p></div></body></html>\n\n"
    "--_000_DB7PR--\n\n"
    "--_004_DB7PR\nContent-Type: image/png; name=\"image001.png\"\nContent-Description: image001.png\n"
    "Content-Disposition: inline; filename=\"image001.png\"; size=8;\n\tcreation-date=\"Mon, 04 Mar 2024 10:00:00 GMT\"\n"
    "Content-ID: <image001.png@01DA1234.ABCDEF00>\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n\n"
    "--_004_DB7PR\nContent-Type: image/png; name=\"image002.png\"\nContent-ID: <image002.png@01DA1234.ABCDEF00>\n"
    "Content-Transfer-Encoding: base64\n\n" + std::string(2100000, 'A') + "\n--_004_DB7PR--\n";

// 2048 bytes of PDF, encoded, are what the file row reports as 2 kb.
const std::string kGmailPdf =
    "--000000000000a1b2\nContent-Type: multipart/alternative; boundary=\"000000000000a1b0\"\n\n"
    "--000000000000a1b0\nContent-Type: text/plain; charset=\"UTF-8\"\n\nReport attached.\n\n"
    "--000000000000a1b0\nContent-Type: text/html; charset=\"UTF-8\"\n\n<div dir=\"ltr\">Report attached.</div>\n\n"
    "--000000000000a1b0--\n"
    "--000000000000a1b2\nContent-Type: application/pdf; name=\"report.pdf\"\n"
    "Content-Disposition: attachment; filename=\"report.pdf\"\nContent-Transfer-Encoding: base64\n"
    "Content-ID: <f_lt1abc0>\nX-Attachment-Id: f_lt1abc0\n\n" + EncodeString64(std::string(2048, 'p'), 76) +
    "\n--000000000000a1b2--\n";

// Three alternatives include text/calendar. The .ics attachment's 24 Base64 characters with one =
// of padding decode to 24 / 4 * 3 - 1 = 17 bytes.
const std::string kInvitation =
    "--mix\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
    "--alt\nContent-Type: text/plain; charset=\"UTF-8\"\nContent-Transfer-Encoding: quoted-printable\n\n"
    "Planning meeting=0AMonday 10:00\n\n"
    "--alt\nContent-Type: text/html; charset=\"UTF-8\"\n\n<p>Planning meeting</p>\n\n"
    "--alt\nContent-Type: text/calendar; charset=\"UTF-8\"; method=REQUEST\nContent-Transfer-Encoding: 7bit\n\n"
    "BEGIN:VCALENDAR\nMETHOD:REQUEST\nBEGIN:VEVENT\nSUMMARY:Planning meeting\nEND:VEVENT\nEND:VCALENDAR\n\n"
    "--alt--\n\n"
    "--mix\nContent-Type: application/ics; name=\"invite.ics\"\nContent-Disposition: attachment; filename=\"invite.ics\"\n"
    "Content-Transfer-Encoding: base64\n\nQkVHSU46VkNBTEVOREFSDQo=\n--mix--\n";

// The CSV is 16+1 + 22+1 = 40 bytes. It stays inside Base64, so crlf never changes its line ends.
const std::string kCsv =
    "--exp\nContent-Type: text/plain; charset=us-ascii\n\nThe export is attached (sensors.csv).\n\n"
    "--exp\nContent-Type: text/csv; name=\"sensors.csv\"\nContent-Disposition: attachment; filename=\"sensors.csv\"\n"
    "Content-Transfer-Encoding: base64\n\n" + EncodeString64("timestamp,sensor\n2024-01-01T00:00:00,s1\n", 76) +
    "\n--exp--\n";

// A one-pixel image on another host is the remote image that is blocked unless remote is set.
const std::string kTracked =
    "--nl\nContent-Type: text/plain\n\nOur offers: https://shop.example/\n"
    "--nl\nContent-Type: text/html\n\n<p>Our <a href=\"https://shop.example/\">offers</a>"
    "<img src=\"https://tracker.example/p.gif?id=42\" width=\"1\" height=\"1\"></p>\n--nl--\n";

// An HTML part that names the text part as a picture: the text stays.
const std::string kCidText =
    "--ct\nContent-Type: text/plain\nContent-ID: <words@x>\n\nThe words.\n"
    "--ct\nContent-Type: text/html\n\n<p>rich<img src=\"cid:words@x\"></p>\n--ct--\n";

// No HTML part names this picture, so it is shown inline and also listed under Attachments.
const std::string kPhoto =
    "--ph\nContent-Type: text/plain\n\nA photo.\n"
    "--ph\nContent-Type: image/png; name=\"photo.png\"\nContent-Transfer-Encoding: base64\n\niVBORw0KGgo=\n--ph--\n";

// A forwarded message: its own alternative and file join the rest.
const std::string kForwarded =
    "--fw\nContent-Type: text/plain\n\nForwarded below.\n"
    "--fw\nContent-Type: message/rfc822\n\nFrom: ann@x.org\nTo: bob@y.org\nSubject: Quarterly\n"
    "Content-Type: multipart/mixed; boundary=\"in\"\n\n"
    "--in\nContent-Type: multipart/alternative; boundary=\"ia\"\n\n"
    "--ia\nContent-Type: text/plain\n\nInner plain\n--ia\nContent-Type: text/html\n\n<p>Inner html</p>\n--ia--\n"
    "--in\nContent-Type: application/pdf; name=\"q.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n--in--\n"
    "--fw--\n";

}  // namespace

// What the view shows of each message, in which order, and what is only a
// download: one alternative, cid: pictures in place and not again below,
// attachments listed and never decoded into the page, remote images left
// out until asked for.
TEST(Render, MessagesFromMailClients) {
    // Links from the view start with one of these two prefixes, which share msg=3 from view().
    const std::string view_url = "<a href=\"/cgi-bin/v.cgi?action=read&msg=3&";
    const std::string att_url = "<a href=\"/cgi-bin/v.cgi?action=att&msg=3&";
    // In the Outlook case, the second picture is 2,100,000 characters, too large for a data URI,
    // so it is linked by seq=4. The Base64 fragments listed as absent come from attachments'
    // encoded bodies, which must not reach the page.
    const ClientCase cases[] = {
        {"Thunderbird alternative", "multipart/alternative; boundary=\"------------tb1\"", kThunderbird, 0, false,
         {view_url + "alt=1&sess=TOKEN\">Show as plain text</a>", "Message part:2 (text/html)",
          "<p>Hello from <b>Thunderbird</b>.</p>"},
         {"Message part:1", "Hello from Thunderbird.", "Attachments", "remote image"}},
        {"Thunderbird, the plain text asked for", "multipart/alternative; boundary=\"------------tb1\"", kThunderbird,
         1, false,
         {view_url + "alt=2&sess=TOKEN\">Show as HTML</a>", "Message part:1 (text/plain)", "Hello from Thunderbird."},
         {"Message part:2", "<b>Thunderbird</b>"}},
        {"Apple Mail: related inside alternative", "multipart/alternative; boundary=\"Apple-Mail=_A1\"", kAppleMail, 0,
         false,
         {view_url + "alt=1&sess=TOKEN\">Show as plain text</a>", "Message part:2 (text/html)",
          "See the chart.<div><img src=\"data:image/png;base64,iVBORw0KGgo=\" alt=\"chart\"></div>"},
         {"Message part:1", "Message part:3", "Attachments"}},
        {"Apple Mail, the plain text asked for", "multipart/alternative; boundary=\"Apple-Mail=_A1\"", kAppleMail, 1,
         false,
         {view_url + "alt=2&sess=TOKEN\">Show as HTML</a>", "Message part:1 (text/plain)", "See the chart.",
          "<b>Attachments</b>", ">chart.png</a></td><td>image/png</td>"},
         {"Message part:2", "Message part:3", "<img"}},
        {"Outlook: cid: pictures", "multipart/related; boundary=\"_004_DB7PR\"; type=\"multipart/alternative\"",
         kOutlook, 0, false,
         {"Show as plain text</a>", "Message part:2 (text/html)",
          "<img src=\"data:image/png;base64,iVBORw0KGgo=\" width=\"120\" height=\"40\" alt=\"logo\">",
          "<img src=\"/cgi-bin/v.cgi?action=att&amp;msg=3&amp;seq=4&amp;sess=TOKEN\">"},
         {"Message part:3", "Message part:4", "Attachments", "AAAAAAAA"}},
        {"Gmail: alternative and a PDF", "multipart/mixed; boundary=\"000000000000a1b2\"", kGmailPdf, 0, false,
         {view_url + "alt=1&sess=TOKEN\">Show as plain text</a>", "Message part:2 (text/html)",
          "<div dir=\"ltr\">Report attached.</div>", "<b>Attachments</b>",
          att_url + "name=%22report.pdf%22&seq=3&sess=TOKEN\" target=\"_blank\">report.pdf</a></td>"
                    "<td>application/pdf</td><td colspan=\"1\">2 kb</td></tr>"},
         {"Message part:1", "Message part:3", "cHBw"}},
        {"calendar invitation", "multipart/mixed; boundary=\"mix\"", kInvitation, 0, false,
         {view_url + "alt=1&sess=TOKEN\">Show as plain text</a>", view_url + "alt=3&sess=TOKEN\">Show as text/calendar</a>",
          "Message part:2 (text/html)", "<p>Planning meeting</p>", "<b>Attachments</b>",
          att_url + "seq=3&sess=TOKEN\" target=\"_blank\">part 3</a></td><td>text/calendar</td>",
          ">invite.ics</a></td><td>application/ics</td><td colspan=\"1\">17 bytes</td>"},
         {"BEGIN:VCALENDAR", "Message part:1", "Message part:3", "Message part:4"}},
        {"calendar invitation, the calendar asked for", "multipart/mixed; boundary=\"mix\"", kInvitation, 3, false,
         {"Show as plain text</a>", "Show as HTML</a>", "Message part:3 (text/calendar)", "BEGIN:VCALENDAR",
          "<b>Attachments</b>", ">invite.ics</a>"},
         {"Message part:2", "part 3</a>"}},
        {"CSV attachment", "multipart/mixed; boundary=\"exp\"", kCsv, 0, false,
         {"Message part:1 (text/plain)", "The export is attached (sensors.csv).", "<b>Attachments</b>",
          ">sensors.csv</a></td><td>text/csv</td><td colspan=\"1\">40 bytes</td>"},
         {"Message part:2", "dGltZXN0YW1w", "timestamp,sensor", "alternatives"}},
        {"remote image blocked", "multipart/alternative; boundary=\"nl\"", kTracked, 0, false,
         {"Show as plain text</a>",
          "1 remote image was blocked. " + view_url + "remote=1&sess=TOKEN\">Show remote images</a>",
          "<a href=\"https://shop.example/\"", "<img width=\"1\" height=\"1\">"},
         {"tracker.example"}},
        {"remote images asked for", "multipart/alternative; boundary=\"nl\"", kTracked, 0, true,
         {view_url + "alt=1&remote=1&sess=TOKEN\">Show as plain text</a>",
          "<img src=\"https://tracker.example/p.gif?id=42\" width=\"1\" height=\"1\">"},
         {"Show remote images"}},
        {"cid: naming a text part", "multipart/mixed; boundary=\"ct\"", kCidText, 0, false,
         {"Message part:1 (text/plain)", "The words.", "Message part:2 (text/html)", "<p>rich</p>"}, {"<img"}},
        {"a picture not named in HTML", "multipart/mixed; boundary=\"ph\"", kPhoto, 0, false,
         {"Message part:1 (text/plain)", "Message part:2 (image/png)",
          "<img src=\"data:image/png;base64,iVBORw0KGgo=\" name=\"photo.png\"", "<b>Attachments</b>", ">photo.png</a>"},
         {"Show as"}},
        {"forwarded message", "multipart/mixed; boundary=\"fw\"", kForwarded, 0, false,
         {view_url + "alt=2&sess=TOKEN\">Show as plain text</a>", "Message part:1 (text/plain)", "Forwarded below.",
          "<b>Attached message:</b> Quarterly</td>", "Message part:3 (text/html)", "<p>Inner html</p>",
          "<b>Attachments</b>", att_url + "name=%22q.pdf%22&seq=4&sess=TOKEN\" target=\"_blank\">q.pdf</a></td>"},
         {"Message part:2", "Inner plain", "Message part:4"}},
    };
    for (const ClientCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every message number gets a header that repeats the case's Content-Type, so the header
        // and the type argument agree.
        HeaderCache header([&c](int) { return std::optional<std::string>("+OK\r\nContent-Type: " + c.type + "\r\n\r\n"); });
        BodyView v = view();
        v.alt = c.alt;
        v.remote = c.remote;
        // Bodies are written with LF lines, so crlf converts them before rendering.
        const std::string page = printed([&] { print_mime(v, header, crlf(c.body), c.type); });
        std::size_t at = 0;
        for (const std::string& piece : c.in_order) {
            const std::size_t found = page.find(piece, at);
            // ASSERT returns from the whole test, so cases after the first failing one are not
            // run. The first 4000 bytes of the page are printed to help find where the search
            // stopped.
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << page.substr(0, 4000);
            at = found + piece.size();
        }
        // Absent pieces are searched anywhere on the page, regardless of order.
        for (const std::string& piece : c.absent) EXPECT_FALSE(has(page, piece)) << piece << "\n" << page.substr(0, 4000);
    }
}

// An attached message opens with its own header summary, escaped and
// decoded, before its parts; a digest's parts are messages without saying so.
TEST(Render, AttachedMessagesShowTheirHeaderFirst) {
    HeaderCache header;
    // The first digest part opens with a blank line, so it has no header fields of its own. Its
    // body is a whole message, header included.
    const std::string body = crlf(
        "--d\n\nFrom: \"<Ann>\" <ann@x.org>\nTo: bob@y.org\nSubject: =?utf-8?q?caf=C3=A9_<i>?=\n"
        "Date: Mon, 8 Jan 2024 10:00:00 +0000\n\nfirst body\n"
        "--d\nContent-Type: message/rfc822\n\nSubject: second\nContent-Type: text/html\n\n<p>second</p>\n--d--\n");
    const std::string page = printed([&] { print_mime(view(), header, body, "multipart/digest; boundary=d"); });
    // The Q-encoded subject decodes to "café <i>", which is then escaped.
    const std::size_t first = page.find("<b>Attached message:</b> café &lt;i&gt;</td>");
    const std::size_t part1 = page.find("Message part:1 (text/plain)");
    const std::size_t second = page.find("<b>Attached message:</b> second</td>");
    const std::size_t part2 = page.find("Message part:2 (text/html)");
    ASSERT_NE(first, std::string::npos) << page;
    // npos is the largest size_t, so an npos among first, part1 or second makes one of the <
    // comparisons fail. part2 comes last in that chain and needs its own check.
    EXPECT_TRUE(first < part1 && part1 < second && second < part2 && part2 != std::string::npos) << page;
    // The display name "<Ann>" is escaped, and the address goes in the title attribute.
    EXPECT_TRUE(has(page, "title=\"ann@x.org\">&lt;Ann&gt;</a>")) << page;
    EXPECT_TRUE(has(page, "<b>Date: </b>Mon, 8 Jan 2024 10:00:00 +0000")) << page;
    // No raw <i> appears anywhere, so the subject's markup was escaped everywhere it is shown.
    EXPECT_FALSE(has(page, "<i>"));
}
