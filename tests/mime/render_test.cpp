#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/base64.h"
#include "mime/header.h"
#include "mime/render.h"
#include "support/capture.h"
#include "support/text_util.h"

using namespace veskal;
namespace fs = std::filesystem;

namespace {


using veskal::test::crlf;

template <typename F>
std::string printed(F&& f) {
    return test::capture_output(std::forward<F>(f)).text;
}

std::string qp(std::string_view text, bool wrap = false, int max = 120) {
    return printed([&] { print_quoted_printable(text, "", wrap, max); });
}

std::string plain(std::string_view text, bool wrap = false, int max = 120) {
    return printed([&] { print_plaintext(text, wrap, max); });
}

std::string html_body(std::string_view text) { return printed([&] { print_html_body(text); }); }

constexpr std::string_view kQpMark = "<!-- print_quoted_printable() -->\n";
constexpr std::string_view kPlainMark = "<!-- print_plaintext -->\n";
constexpr std::string_view kTextMark = "<!-- print_text -->\n";
// Cleaned HTML inside the box that clips its painting.
std::string boxed(std::string_view html) {
    return "<div class=\"message-body\" style=\"contain: paint; overflow: hidden\">" + std::string(html) + "</div>";
}

BodyView view() {
    BodyView v;
    v.msg = 3;
    v.script_url = "/cgi-bin/v.cgi";
    v.sess = "TOKEN";
    return v;
}

std::string part(std::string_view part_text, int number = 2) {
    return printed([&] { print_part(view(), crlf(part_text), number); });
}

bool has(const std::string& text, std::string_view piece) { return text.find(piece) != std::string::npos; }

}  // namespace

TEST(Render, GroupedNumbers) {
    const struct {
        long long n;
        const char* expected;
    } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {1234, "1,234"}, {1234567, "1,234,567"}, {-12345, "-12,345"}};
    for (const auto& c : cases) EXPECT_EQ(fmt_grouped(c.n), c.expected);
}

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
    for (const auto& c : cases) EXPECT_EQ(qp(c.text), std::string(kQpMark) + c.expected) << c.name;
    EXPECT_EQ(qp(""), "");
}

TEST(Render, WrapAtMaxLineLength) {
    // 150 characters with spaces: the line breaks at the first space after column 110.
    std::string words;
    while (words.size() < 150) words += "abcd ";
    words.resize(150);
    const std::string wrapped = qp(words, true, 120);
    const std::size_t first = wrapped.find(' ', kQpMark.size() + 110);
    EXPECT_EQ(wrapped.substr(first, 2), " \n");
    EXPECT_EQ(wrapped.find('\n', kQpMark.size()), first + 1);

    // Without spaces the break comes at column 120.
    const std::string solid = qp(std::string(150, 'x'), true, 120);
    EXPECT_EQ(solid, std::string(kQpMark) + std::string(120, 'x') + "\n" + std::string(30, 'x'));

    // The plain-text printer breaks the same way, with CR LF after a space.
    const std::string text = plain(words, true, 120);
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
    for (std::string_view c : {"\xC3\xA9", "\xF0\x9F\x98\x80"}) {
        EXPECT_EQ(printed([&] { print_text(repeat(c, 150), true, 120); }),
                  std::string(kTextMark) + repeat(c, 120) + "\n" + repeat(c, 30));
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
        {"address at the very end is not linked", "go http://example.org/end", "go http://example.org/end"},
        {"fewer than 11 bytes left", "x http://a c", "x http://a c"},
        {"CR dropped", "a\r\nb", "a\nb"},
    };
    for (const auto& c : cases) EXPECT_EQ(plain(c.text), std::string(kPlainMark) + c.expected) << c.name;
    EXPECT_EQ(plain(""), "");
}

// A form's text area shows markup as text: no comment, no links, still escaped
// so the quote cannot close the area.
TEST(Render, TextAreaTargetWritesTextOnly) {
    const std::string text = "see http://example.org/a?b=1 now </textarea><b>";
    EXPECT_EQ(printed([&] { print_plaintext(text, false, 120, TextTarget::TextArea); }),
              "see http://example.org/a?b=1 now &lt;/textarea&gt;&lt;b&gt;");
    EXPECT_EQ(printed([&] { print_quoted_printable("a=3Db =3C/textarea=3E", "", false, 120, TextTarget::TextArea); }),
              "a=b &lt;/textarea&gt;");
    EXPECT_EQ(printed([&] { print_text("</textarea>", false, 120, TextTarget::TextArea); }), "&lt;/textarea&gt;");
    // Wrapping is the same as on the page.
    EXPECT_EQ(printed([&] { print_quoted_printable(std::string(130, 'x'), "", true, 120, TextTarget::TextArea); }),
              std::string(120, 'x') + "\n" + std::string(10, 'x'));
}

// The HTML printer gets the part's text decoded and in UTF-8 and writes
// characters: a reference such as "&euro;" shows as the euro sign in the
// UTF-8 page.
TEST(Render, HtmlBodyIsSanitised) {
    EXPECT_EQ(html_body("<html><head><title>t</title></head><BODY bgcolor=red><p>Hi</p></body></html>"),
              boxed("<p>Hi</p>"));
    EXPECT_EQ(html_body("<p onclick=\"x()\">no body tags</p>"), boxed("<p>no body tags</p>"));
    EXPECT_EQ(html_body("<body><p>caf\xC3\xA9 &euro;&nbsp;&#x1F600; &lt;b&gt;</p></body>"),
              boxed("<p>café €\xC2\xA0😀 &lt;b&gt;</p>"));
    EXPECT_EQ(html_body("<html><body></body></html>"), "<h4>HTML attachment isn't valid HTML</h4>\n");
    EXPECT_EQ(html_body("\r\n<br>ab"), "");  // 7 bytes or fewer
}

// A part's file name as the row shows it: the disposition's filename before
// the type's name, RFC 2231 and RFC 2047 decoded, escaped in the text and
// URL-encoded (UTF-8) in the link.
TEST(Render, FileNamesDecoded) {
    const std::string rfc2231 = part("\nContent-Disposition: attachment;\n filename*=UTF-8''%E2%82%AC%20%3Cb%3E.pdf\n"
                                     "Content-Type: application/pdf; name=\"other.pdf\"\n\n%PDF");
    EXPECT_TRUE(has(rfc2231, "&nbsp;Filename: <a href=\"/cgi-bin/v.cgi?action=att&msg=3"
                             "&name=%22%E2%82%AC+%3Cb%3E.pdf%22&seq=2&sess=TOKEN\" target=\"_blank\">"
                             "\u20ac &lt;b&gt;.pdf</a>"));
    const std::string encoded = part("\nContent-Type: image/png; name=\"=?utf-8?B?5YaZ55yf?=.png\"\n"
                                     "Content-Transfer-Encoding: base64\n\n" + EncodeString64("\x89PNG", 76));
    EXPECT_TRUE(has(encoded, "target=\"_blank\">\u5199\u771f.png</a>"));
    EXPECT_TRUE(has(encoded, "<img src=\"data:image/png;base64,iVBORw==\" name=\"\u5199\u771f.png\""));
}

TEST(Render, PartRowsByType) {
    const std::string png64 = EncodeString64("\x89PNG\r\n\x1a\n", 76);
    // A small PNG with a known extension is shown inline as a data URI.
    const std::string inline_png =
        part("\nContent-Type: image/png; name=\"a.png\"\nContent-Transfer-Encoding: base64\n\n" + png64);
    EXPECT_TRUE(has(inline_png, "<!-- CTE (base64) QP=False -->\n"));
    EXPECT_TRUE(has(inline_png, "<b>Message part:2 (image/png)\n&nbsp;Filename: <a href=\"/cgi-bin/v.cgi?action=att"
                                "&msg=3&name=%22a.png%22&seq=2&sess=TOKEN\" target=\"_blank\">a.png</a>"
                                " (base64 encoded: 8 bytes)</b></td></tr>\n"));
    EXPECT_TRUE(has(inline_png, "<img src=\"data:image/png;base64,iVBORw0KGgo=\" name=\"a.png\" "
                                "alt=\"embedded-image\" >\n"));

    // Another extension, or too large: a link to view it.
    const std::string tif = part("\nContent-Type: image/png; name=\"a.tif\"\nContent-Transfer-Encoding: base64\n\n" +
                                 png64);
    EXPECT_FALSE(has(tif, "<img"));
    EXPECT_TRUE(has(tif, "<a href=\"/cgi-bin/v.cgi?action=att&msg=3&name=a.tif&seq=2&sess=TOKEN\">\nClick to view"));
    EXPECT_FALSE(has(tif, "too large"));
    const std::string big = part("\nContent-Type: image/gif\nContent-Transfer-Encoding: base64\n\n" +
                                 std::string(2097153, 'A'));
    EXPECT_TRUE(has(big, "Image is too large to preview - Click to view</a>\n"));
    EXPECT_TRUE(has(big, " (base64 encoded: 1,536 kb) "));

    // A named application part is a download link; an unnamed one shows its text.
    const std::string pdf = part("\nContent-Type: application/pdf; name=\"my report.pdf\"\n"
                                 "Content-Transfer-Encoding: base64\n\n" + EncodeString64(std::string(2048, 'p'), 76));
    EXPECT_TRUE(has(pdf, " (base64 encoded: 2 kb) "));
    EXPECT_TRUE(has(pdf, "<h4><center><br><a href=\"/cgi-bin/v.cgi?action=att&msg=3&name=%22my+report.pdf%22&seq=2"
                         "&sess=TOKEN\" target=\"_blank\">This attachment can't be displayed - click here to "
                         "download</a></center></h4>\n"));
    const std::string octets = part("\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\n" +
                                    EncodeString64(std::string(1000, 'o'), 76));
    EXPECT_TRUE(has(octets, " (base64 encoded: 1,000 bytes)"));
    EXPECT_TRUE(has(octets, "<pre><!-- print_quoted_printable() -->\nb29v"));

    // Text from the message never becomes markup: type, name and body.
    const std::string hostile = part("\nContent-Type: text/plain; name=\"<b>x\\\".txt\"\n\n<script>alert(1)</script>");
    EXPECT_FALSE(has(hostile, "<script>"));
    EXPECT_FALSE(has(hostile, "<b>x"));
    EXPECT_TRUE(has(hostile, "<pre><!-- print_plaintext -->\n&lt;script&gt;alert(1)&lt;/script&gt;</pre>\n"));
    const std::string type = part("\nContent-Type: text/x\"><script>\n\nx");
    EXPECT_FALSE(has(type, "<script>"));
    const std::string html = part("\nContent-Type: text/html\n\n<body><img src=x onerror=alert(1)>ok</body>");
    EXPECT_FALSE(has(html, "onerror"));
    EXPECT_TRUE(has(html, boxed("ok") + "</td></tr>\n"));

    // Base64 that cannot be decoded.
    EXPECT_TRUE(has(part("\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\nab"),
                    "<pre>Can't display base-64 encoded data</pre>"));
}

TEST(Render, MultipartMessageRowsAndPartFiles) {
    HeaderCache header;
    const std::string body = crlf(
        "--b\nContent-Type: multipart/alternative; boundary=\"alt\"\n\n"
        "--alt\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nSoft=\n line =3D\n"
        "--alt\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n" +
        EncodeString64("<html><body><p>Hi=3D</p></body></html>", 76, false) +
        "\n--alt--\n\n--b\nContent-Type: application/zip; name=z.zip\n\nPK\n--b--\n");
    const std::string page = printed([&] { print_mime(view(), header, body, "multipart/mixed; boundary=b"); });
    EXPECT_TRUE(has(page, "<b>Message part:1 (text/plain)\n 18 bytes"));
    EXPECT_TRUE(has(page, "<pre><!-- print_text -->\nSoft line =</pre>"));
    EXPECT_TRUE(has(page, "<b>Message part:2 (text/html)\n (base64 encoded: 38 bytes)"));
    // Decoded once, by its own transfer encoding: "=3D" after Base64 is text.
    EXPECT_TRUE(has(page, "<p>Hi=3D</p>"));
    EXPECT_TRUE(has(page, "<b>Message part:3 (application/zip)\n&nbsp;Filename: "));
    EXPECT_FALSE(has(page, "Message part:4"));
}

TEST(Render, SinglePartMessages) {
    auto render = [](const std::string& header_text, const std::string& body) {
        HeaderCache header([header_text](int) { return std::optional<std::string>("+OK\r\n" + header_text); });
        return printed([&] { print_mime(view(), header, body, ""); });
    };
    // Not MIME: one text row, escaped, with links.
    EXPECT_EQ(render("Subject: x\r\n\r\n", "\r\nHi <you> & http://example.org/x ok\r\n"),
              "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message: Text</b></td></tr>\n<tr><td colspan=\"3\">"
              "<pre><!-- print_plaintext -->\nHi &lt;you&gt; &amp; <a href=\"http://example.org/x\">"
              "http://example.org/x</a> ok</pre>\n</td></tr>");

    EXPECT_EQ(render("Content-Transfer-Encoding: Quoted-Printable\r\n\r\n", "a=3Db"),
              "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message part: Text*</b></td></tr>\n<tr><td colspan=\"3\">"
              "<pre><!-- print_text -->\na=b</pre></td></tr>\n");
    EXPECT_EQ(render("Content-Type: text/html; charset=utf-8\r\n\r\n", "<body><script>x</script><i>i</i></body>"),
              "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message: HTML</b></td></tr>\n<tr><td colspan=\"3\">" +
                  boxed("<i>i</i>") + "</td></tr>");
    EXPECT_EQ(render("", ""), "");

    // A Base64 message is shown decoded.
    EXPECT_EQ(render("Content-Transfer-Encoding: base64\r\n\r\n", EncodeString64("Hi <b>there</b>", 76)),
              "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message: Text</b></td></tr>\n<tr><td colspan=\"3\">"
              "<pre><!-- print_plaintext -->\nHi &lt;b&gt;there&lt;/b&gt;</pre>\n</td></tr>");
    const std::string html64 = render("Content-Type: text/html\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                                      EncodeString64("<body><i>b64</i><script>x</script></body>", 76));
    EXPECT_TRUE(has(html64, "<b>Message: HTML</b>")) << html64;
    EXPECT_TRUE(has(html64, boxed("<i>b64</i>") + "</td></tr>")) << html64;
    // A quoted-printable HTML message gets the HTML row, decoded and sanitised.
    const std::string qphtml = render("Content-Type: text/html\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n",
                                      "<body><p style=3D\"color: red\">q=\r\np</p></body>");
    EXPECT_TRUE(has(qphtml, "<b>Message: HTML</b>")) << qphtml;
    EXPECT_TRUE(has(qphtml, boxed("<p style=\"color: red;\">qp</p>") + "</td></tr>")) << qphtml;
}

// Every text part in the charset its own header names, a one-part message in
// the charset of the message's header.
TEST(Render, TextIsConvertedFromEachCharset) {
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
    EXPECT_TRUE(has(page, "<pre><!-- print_text -->\nŁódź &lt;x&gt;</pre>")) << page;
    EXPECT_TRUE(has(page, "<pre><!-- print_text -->\nПривет</pre>")) << page;
    EXPECT_TRUE(has(page, "<pre><!-- print_plaintext -->\ncafé €</pre>")) << page;
    EXPECT_TRUE(has(page, boxed("При € ") + "</td></tr>")) << page;
    EXPECT_FALSE(has(page, "<script"));

    auto single = [&](const std::string& header_text, const std::string& text) {
        HeaderCache h([header_text](int) { return std::optional<std::string>("+OK\r\n" + header_text); });
        return printed([&] { print_mime(view(), h, text, ""); });
    };
    EXPECT_TRUE(has(single("Content-Type: text/plain;\r\n\tcharset=iso-8859-7\r\n\r\n", "\xC5\xEB\xEB\r\n"),
                    "<!-- print_plaintext -->\nΕλλ</pre>"));
    EXPECT_TRUE(has(single("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable"
                           "\r\n\r\n",
                           "Gr=C3=BC=C3=9F=\r\ne =E2=82=\r\n=AC"),
                    "<!-- print_text -->\nGrüße €</pre>"));
    EXPECT_TRUE(has(single("Content-Type: text/html\r\n\r\n", "<body>&euro; caf\xE9</body>"), boxed("€ café")));
}

// An attached message opens with its own header summary, escaped and
// decoded, before its parts; a digest's parts are messages without saying so.
TEST(Render, AttachedMessagesShowTheirHeaderFirst) {
    HeaderCache header;
    const std::string body = crlf(
        "--d\n\nFrom: \"<Ann>\" <ann@x.org>\nTo: bob@y.org\nSubject: =?utf-8?q?caf=C3=A9_<i>?=\n"
        "Date: Mon, 8 Jan 2024 10:00:00 +0000\n\nfirst body\n"
        "--d\nContent-Type: message/rfc822\n\nSubject: second\nContent-Type: text/html\n\n<p>second</p>\n--d--\n");
    const std::string page = printed([&] { print_mime(view(), header, body, "multipart/digest; boundary=d"); });
    const std::size_t first = page.find("<b>Attached message:</b> café &lt;i&gt;</td>");
    const std::size_t part1 = page.find("Message part:1 (text/plain)");
    const std::size_t second = page.find("<b>Attached message:</b> second</td>");
    const std::size_t part2 = page.find("Message part:2 (text/html)");
    ASSERT_NE(first, std::string::npos) << page;
    EXPECT_TRUE(first < part1 && part1 < second && second < part2 && part2 != std::string::npos) << page;
    EXPECT_TRUE(has(page, "title=\"ann@x.org\">&lt;Ann&gt;</a>")) << page;
    EXPECT_TRUE(has(page, "<b>Date: </b>Mon, 8 Jan 2024 10:00:00 +0000")) << page;
    EXPECT_FALSE(has(page, "<i>"));
}
