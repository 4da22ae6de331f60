// What a reply or forward takes from the message it answers: subjects, the
// quote, the reply-all recipients, the text part quoted and the parts a
// forward passes on.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mime/header.h"
#include "mime/reply.h"
#include "mime/sanitize.h"
#include "support/text_util.h"

using namespace veskal;
using veskal::test::crlf;

namespace {

// Each row gives a subject with the reply and forward subjects it must yield. A leading re: in any
// case, with or without spaces, becomes one "Re: " with the rest trimmed, while Fwd: and FW: get
// "Re: " in front. A forward adds "Fwd: " unless a Fwd: or FW: prefix is already there, and
// otherwise keeps the trimmed subject as written. "Fwdx" and "Reply" show that a prefix needs its
// colon.
TEST(ReplySubject, OnePrefix) {
    struct Case {
        const char* subject;
        const char* reply;
        const char* forward;
    } cases[] = {
        {"Hello", "Re: Hello", "Fwd: Hello"},
        {"Re: Hello", "Re: Hello", "Fwd: Re: Hello"},
        {"RE:Hello", "Re: Hello", "Fwd: RE:Hello"},
        {"  re:   Hello ", "Re: Hello", "Fwd: re:   Hello"},
        {"Fwd: Hello", "Re: Fwd: Hello", "Fwd: Hello"},
        {"FW: Hello", "Re: FW: Hello", "FW: Hello"},
        {"fw:Hello", "Re: fw:Hello", "fw:Hello"},
        {"Fwdx", "Re: Fwdx", "Fwd: Fwdx"},
        {"Reply", "Re: Reply", "Fwd: Reply"},
        {"", "Re: ", "Fwd: "},
    };
    for (const Case& c : cases) {
        // Streaming the subject into each expectation names the failing row.
        EXPECT_EQ(reply_subject(c.subject), c.reply) << c.subject;
        EXPECT_EQ(forward_subject(c.subject), c.forward) << c.subject;
    }
    // Cut between characters: 100 euro signs keep 85 (255 bytes).
    std::string euros;
    // Each euro sign is three UTF-8 bytes, 300 in all. At most 256 bytes follow the prefix, and 86
    // signs would need 258, so the cut falls back to 85 signs, which is 255 bytes. substr(4)
    // removes "Re: " before the size is measured.
    for (int i = 0; i < 100; ++i) euros += "\u20ac";
    const std::string kept = reply_subject(euros).substr(4);
    EXPECT_EQ(kept.size(), 255u);
    // ASCII shows the limit itself: 300 bytes come back as 256 after "Fwd: ".
    EXPECT_EQ(forward_subject(std::string(300, 's')), "Fwd: " + std::string(256, 's'));
}

// Lines end in a bare line feed whether they came with CRLF or LF. Empty lines are dropped at both
// ends but kept inside as "> ". Quoted lines gain a level. Controls other than tab go, so of
// "\x1b[31m" only the escape byte is removed.
TEST(ReplyQuote, EveryLineQuoted) {
    struct Case {
        const char* text;
        const char* quoted;
    } cases[] = {
        {"one", "> one\n"},
        {"one\r\ntwo\r\n", "> one\n> two\n"},
        {"\n\nfirst\n\n\nlast\n\n\n", "> first\n> \n> \n> last\n"},  // no leading or trailing empty lines
        {"> already\nx", "> > already\n> x\n"},
        {"tab\there\x1b[31m\x7f bell\a", "> tab\there[31m bell\n"},  // controls but tab dropped
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote_lines(c.text), c.quoted) << c.text;

    // With a date, the attribution reads "On <date>, <name> wrote:". Without one it starts with
    // the name.
    EXPECT_EQ(reply_quote("Fri, 5 Jan 2024 09:30:00 +0000", "Ann Sender", "Hi\nBob"),
              "On Fri, 5 Jan 2024 09:30:00 +0000, Ann Sender wrote:\n> Hi\n> Bob\n");
    EXPECT_EQ(reply_quote("", "ann@example.org", "x"), "ann@example.org wrote:\n> x\n");

    // The four values come out as From, Date, Subject and To. A quoted empty line and then the
    // quoted text follow them.
    EXPECT_EQ(forward_quote({"Ann <ann@example.org>", "Fri, 5 Jan 2024", "Plans", "bob@example.org"}, "Hi\n"),
              "--- Original Message ---\n> From: Ann <ann@example.org>\n> Date: Fri, 5 Jan 2024\n"
              "> Subject: Plans\n> To: bob@example.org\n> \n> Hi\n");
    // Absent lines are left out, and so is the empty line without a text.
    EXPECT_EQ(forward_quote({"ann@example.org", "", "Plans", ""}, ""),
              "--- Original Message ---\n> From: ann@example.org\n> Subject: Plans\n");
}

// Gives the list form reply_recipients takes, so the case table can hold plain strings.
std::vector<MailAddress> list(std::string_view text) { return parse_address_list(text); }

TEST(ReplyRecipients, ToAndCcArithmetic) {
    const std::vector<std::string> own = {"me@example.org", "me@Mail.Example.org"};
    struct Case {
        const char* what;
        const char *reply_to, *from, *to, *cc;
        bool all;
        const char *want_to, *want_cc;
    } cases[] = {
        {"reply goes to From", "", "Ann <ann@a.org>", "me@example.org", "", false, "Ann <ann@a.org>", ""},
        {"Reply-To wins, all of it", "list@l.org, x@l.org", "ann@a.org", "me@example.org", "", false,
         "list@l.org, x@l.org", ""},
        {"reply-all: To and Cc without me", "", "ann@a.org", "me@EXAMPLE.ORG, Bob <bob@b.org>",
         "carol@c.org, me@mail.example.org", true, "ann@a.org", "Bob <bob@b.org>, carol@c.org"},
        {"reply-all: the sender is not copied again", "", "ann@a.org", "ann@A.ORG, bob@b.org", "bob@B.ORG", true,
         "ann@a.org", "bob@b.org"},
        {"reply-all: local parts keep their case", "", "ann@a.org", "Me@example.org", "", true, "ann@a.org",
         "Me@example.org"},
        {"reply-all: Reply-To in To, From copied", "list@l.org", "ann@a.org", "list@l.org, me@example.org",
         "ann@a.org", true, "list@l.org", "ann@a.org"},
        {"groups opened, nothing else", "", "ann@a.org", "team: bob@b.org, carol@c.org;", "undisclosed", true,
         "ann@a.org", "bob@b.org, carol@c.org"},
        {"no sender at all", "", "", "bob@b.org", "", true, "", "bob@b.org"},
    };
    for (const Case& c : cases) {
        const ReplyRecipients r =
            reply_recipients({list(c.reply_to), list(c.from), list(c.to), list(c.cc)}, own, c.all);
        EXPECT_EQ(address_field(r.to), c.want_to) << c.what;
        EXPECT_EQ(address_field(r.cc), c.want_cc) << c.what;
    }
    // A field of many addresses gives at most max of them.
    std::string many;
    for (int i = 0; i < 150; ++i) many += "u" + std::to_string(i) + "@x.org, ";
    // The fifth argument caps the 150 generated addresses at 100.
    EXPECT_EQ(reply_recipients({{}, list("a@a.org"), list(many), {}}, own, true, 100).cc.size(), 100u);
}

// A header cache over one message's header text.
HeaderCache cache_of(const std::string& header) {
    // The header is captured by value, so the cache outlives the argument. Any message number but
    // 1 yields nullopt.
    return HeaderCache([header](int msg) -> std::optional<std::string> {
        if (msg != 1) return std::nullopt;
        return header;
    });
}

// number is 0 for a one-part message and the part's place, counted from 1, in a multipart one.
// Transfer encoding and charset are undone to UTF-8. Plain text beats the HTML before it, a named
// text part is passed over, and HTML alone goes through html_text.
TEST(ReplyText, FirstTextPartPreferred) {
    struct Case {
        const char* what;
        std::string header, body;
        int number;
        std::string text;
    } cases[] = {
        {"one-part quoted-printable Latin-1",
         crlf("Subject: s\nContent-Type: text/plain; charset=ISO-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"),
         crlf("\nr=E9union =E0 midi\n"), 0, "r\u00e9union \u00e0 midi\n"},
        {"one-part without a type is text", crlf("Subject: s\n\n"), crlf("\nplain\n"), 0, "plain\r\n"},
        {"plain after HTML in an alternative",
         crlf("Content-Type: multipart/alternative; boundary=\"b\"\n\n"),
         crlf("\n--b\nContent-Type: text/html\n\n<p>rich</p>\n--b\nContent-Type: text/plain\n\nplain\n--b--\n"), 2,
         "plain\r\n"},
        {"a Base64 KOI8-R part, after a named text attachment",
         crlf("Content-Type: multipart/mixed; boundary=\"b\"\n\n"),
         crlf("\n--b\nContent-Type: text/plain; name=\"a.txt\"\n\nattached\n"
              "--b\nContent-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: base64\n\n8NLJ18XU\n--b--\n"),
         2, "\u041f\u0440\u0438\u0432\u0435\u0442"},
        {"HTML only, as text without tags",
         crlf("Content-Type: multipart/mixed; boundary=\"b\"\n\n"),
         crlf("\n--b\nContent-Type: text/html; charset=utf-8\n\n<html><head><style>p{}</style></head><body>"
              "<p>Hello <b>you</b> &amp; me</p><script>x()</script><div>next<br>line</div></body></html>\n--b--\n"),
         1, "Hello you & me\nnext\nline"},
        {"one-part HTML", crlf("Content-Type: text/html\n\n"), crlf("\n<p>a</p><p>b &lt;c&gt;</p>\n"), 0,
         "a\nb <c>"},
    };
    for (const Case& c : cases) {
        HeaderCache header = cache_of(c.header);
        const std::optional<QuotedText> q = first_text_part(header, 1, c.body);
        // ASSERT ends the test before a missing q is dereferenced.
        ASSERT_TRUE(q) << c.what;
        EXPECT_EQ(q->number, c.number) << c.what;
        EXPECT_EQ(q->text, c.text) << c.what;
    }
    // No text part at all.
    HeaderCache pdf = cache_of(crlf("Content-Type: application/pdf\n\n"));
    EXPECT_FALSE(first_text_part(pdf, 1, crlf("\n%PDF\n")));
}

// Inside pre, spaces and line breaks stay. Title and svg content vanish. Other runs of white space
// become one space, and each list item gets its own line.
TEST(ReplyText, HtmlTextKeepsPreAndDropsHiddenContent) {
    EXPECT_EQ(html_text("<pre>a  b\n c</pre>after"), "a  b\n c\nafter");
    EXPECT_EQ(html_text("<title>t</title><svg><text>s</text></svg>x   y\n\tz"), "x y z");
    EXPECT_EQ(html_text("<ul><li>one<li>two</ul>"), "one\ntwo");
}

// The unnamed text/plain and text/html parts are not passed on; the text/plain marked as an
// attachment is. An unnamed part is called part<place>.<ext>, png for image/png and bin for an
// unknown type. Encoded bodies are decoded, while the unencoded one keeps its CRLF.
TEST(ReplyText, ForwardedPartsDecoded) {
    HeaderCache header = cache_of(crlf("Content-Type: multipart/mixed; boundary=\"b\"\n\n"));
    const std::string body = crlf(
        "\n--b\nContent-Type: text/plain\n\nthe text\n"
        "--b\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"
        "--b\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\nAAEC\n"
        "--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=\"notes.txt\"\n"
        "Content-Transfer-Encoding: quoted-printable\n\nn=3D1\n"
        "--b\nContent-Type: text/html\n\n<p>alternative text, not an attachment</p>\n"
        "--b\nContent-Type: application/x-what.ever\n\nraw\n--b--\n");
    std::vector<std::pair<std::string, std::string>> got;
    forwarded_parts(header, 1, body, 1, [&](const std::string& name, const std::string& bytes) {
        got.emplace_back(name, bytes);
        return true;
    });
    const std::vector<std::pair<std::string, std::string>> want = {
        {"r.pdf", "%PDF-1.4\n"}, {"part3.png", std::string("\0\1\2", 3)}, {"notes.txt", "n=1\n"},
        {"part6.bin", "raw\r\n"}};
    EXPECT_EQ(got, want);

    // The sink stops the walk.
    int calls = 0;
    // The sink answers true on the first call (1 < 2) and false on the second (2 < 2), so the walk
    // ends after two parts.
    forwarded_parts(header, 1, body, 1, [&](const std::string&, const std::string&) { return ++calls < 2; });
    EXPECT_EQ(calls, 2);

    // A message that is one attachment.
    HeaderCache single = cache_of(
        crlf("Content-Type: application/zip\nContent-Disposition: attachment; filename=\"a.zip\"\n"
             "Content-Transfer-Encoding: base64\n\n"));
    got.clear();
    // Here the whole message is one Base64 attachment, passed on under its filename with its
    // decoded bytes.
    forwarded_parts(single, 1, crlf("\nUEsD\n"), 0, [&](const std::string& name, const std::string& bytes) {
        got.emplace_back(name, bytes);
        return true;
    });
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a.zip", "PK\3"}}));
}

}  // namespace
