// The compose page for a new message, a reply and a forward, its quoting of
// the part file last written by the message view.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/context.h"
#include "app/workdir.h"
#include "pages/compose.h"
#include "support/scratch_dir.h"
#include "support/capture.h"
#include "support/text_util.h"

using namespace veskal;
using veskal::test::capture_output;

namespace {

using veskal::test::replace_all;

namespace fs = std::filesystem;

using veskal::test::contains;

// What the text area holds.
std::string textarea(const std::string& page) {
    std::size_t open = page.find("<textarea");
    if (open == std::string::npos) return "(none)";
    open = page.find('>', open) + 1;
    return page.substr(open, page.find("</textarea>", open) - open);
}

class ComposeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        fs::create_directories(dir_ / "cache");
        ctx_.paths.KeyFile = (dir_ / "VESKAL-session.key").string();
        ctx_.env.ScriptURL = "http://h/v.cgi";
        ctx_.env.client_addr = "127.0.0.1";
        ctx_.session = {"pop.example", "ann", "pw"};
        ctx_.message_cache = (dir_ / "cache").string();
    }

    // The page of an action, its fresh token replaced by "TOKEN".
    std::string page(Action action, const ActionArgs& args = {}) {
        auto captured = capture_output([&] { compose_action(ctx_, action, args); });
        EXPECT_TRUE(captured.ended);
        const std::string mark = "action=sendmail&sess=";
        std::size_t at = captured.text.find(mark);
        if (at == std::string::npos) return captured.text;
        at += mark.size();
        return replace_all(captured.text, captured.text.substr(at, captured.text.find('"', at) - at), "TOKEN");
    }

    void write_part(int n, const std::string& content) {
        std::ofstream(part_file_name(ctx_.message_cache, n), std::ios::binary) << content;
    }

    veskal::test::ScratchDir scratch_{"veskal-compose"};
    fs::path dir_;
    RequestContext ctx_;
};

TEST_F(ComposeTest, NewMessageWholePage) {
    std::string cell = "<td class=\"email-cellback\" width=\"";
    std::string nav = "onMouseover=\"window.status='";
    std::string expected =
        "Content-type: text/html; charset=utf-8\nCache-Control: max-age=60, must-revalidate, no-store\n\n<html>\n<head>\n<meta charset=\"utf-8\">\n"
        "<link TYPE=\"text/css\" HREF=\"/css/VESKAL.css\" REL=\"stylesheet\" TITLE=\"standard\">\n"
        "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
        "<title>VESKAL v0.32 - VESKAL - Compose Message</title>\n<meta name=\"GENERATOR\" content=\"VESKAL v0.32\">\n"
        "<script language=\"JavaScript\">\n//<!--\n"
        "function setToFocus()\n{\n  document.forms[0].elements['emto'].focus();\n}\n"
        "function setTextFocus()\n{\n  document.forms[0].elements['text'].focus();\n}\n//-->\n</script>\n"
        "<script language=\"JavaScript\">\n//<!--\n"
        "function setSelectionRange(input, selectionStart, selectionEnd)\n{\nif(input.setSelectionRange)\n{\n"
        "input.focus();\ninput.setSelectionRange(selectionStart, selectionEnd);}\nelse if(input.createTextRange)\n{\n"
        "var range=input.createTextRange();\nrange.collapse(true);\nrange.moveEnd('character', selectionEnd);\n"
        "range.moveStart('character', selectionStart);\nrange.select();\n}\n}\n//-->\n</script>\n"
        "</head>\n<body class=\"pagebody\"  onLoad=\"setTimeout('setToFocus()',2)\">\n"
        "<!-- DEBUG: NO attachments exist in [" + ctx_.message_cache + "/attach/*.*]-->\n"
        "<span class=\"css\">\n<table align=\"center\" height=\"70%\" width=\"700px\" border=0>\n<tr>\n"
        "<td align=\"center\" valign=\"middle\">\n"
        "<form action=\"http://h/v.cgi?admin&action=sendmail&sess=TOKEN\" name=\"form\" method=\"POST\" "
        "enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n<center>\n"
        "<table class=\"email\" border=\"1\" cellspacing=\"0\" bordercolor=\"#808080\">\n"
        "<tr><td class=\"email-cellback\" colspan=\"2\">\n"
        "<b><a href=\"https://veskal.example.org/\">VESKAL:</a></b>\n"
        "&nbsp;&nbsp;&nbsp;<a href=\"javascript:history.back()\" " + nav + "Previous page'; return true\" "
        "onMouseout=\"window.status=' ';return true\">Go Back</a>\n"
        "&nbsp;&nbsp;&nbsp;<a href=\"http://h/v.cgi?action=inbox&start=0&sess=TOKEN\" " + nav + "Inbox'; return true\" "
        "onMouseout=\"window.status=' ';return true\">Inbox</a>\n"
        "&nbsp;&nbsp;&nbsp;<a href=\"http://h/v.cgi?action=logout&sess=TOKEN\" " + nav + "Log out'; return true\" "
        "onMouseout=\"window.status=' ';return true\">Logout</a>\n</td></tr>\n"
        "<tr>\n" + cell + "70px\">From:</td>\n" + cell + "630px\">\n<select name=\"emfr\">\n"
        "<option value=\"ann@pop.example\" selected=\"selected\">ann@pop.example\n"
        "<option value=\"ann@pop.example\">ann@pop.example\n</select>\n</td>\n"
        "<td class=\"email-cellback\" rowspan=\"4\">\n</td>\n</tr>\n"
        "<tr>\n" + cell + "70px\">To:</td>\n" + cell + "630px\"><input TYPE=\"text\" NAME=\"emto\" SIZE=\"60\" /></td>\n</tr>\n"
        "<tr>\n" + cell + "70px\">CC:</td>\n" + cell + "630px\"><input TYPE=\"text\" NAME=\"emcc\" SIZE=\"60\" value=\"\" /></td>\n</tr>\n"
        "<tr>\n" + cell + "70px\">BCC:</td>\n" + cell + "630px\"><input TYPE=\"text\" NAME=\"embc\" SIZE=\"60\" value=\"\" /></td>\n</tr>\n"
        "<tr>\n" + cell + "70px\">Subject:</td>\n" + cell + "630px\"><input TYPE=\"text\" NAME=\"emsu\" SIZE=\"60\" /></td>\n</tr>\n"
        "<tr>\n" + cell + "630px\" align=center colspan=\"2\">\n"
        "<textarea wrap=OFF name=\"text\" rows=\"12\" cols=\"82\" "
        "OnFocus=\"javascript:setSelectionRange(document.forms[0].elements['text'],0,0);\"></textarea>\n</td>\n</tr>\n"
        "<tr>\n" + cell + "70px\" colspan=\"1\" valign=\"middle\" align=\"left\">\n"
        "<input type=\"hidden\" name=\"action\" value=\"sendmail\"><input type=\"submit\" value=\" Send \"/></td>\n" +
        cell + "630px\"><input type=\"file\" name=\"attach\" multiple> <input type=\"submit\" name=\"attnow\" "
        "value=\"Attach\" formaction=\"http://h/v.cgi?action=attach&sess=TOKEN\"></td></form>\n</tr>\n"
        "<tr>\n<td class=\"email-cellback\" colspan=\"2\"><small><center><a href=\"https://veskal.example.org/\">"
        "VESKAL v0.32</a>&nbsp;&nbsp;&nbsp;</center></small></span></td></tr>\n"
        "</table></center>\n</td></tr></table>\n</body></html>\n";
    EXPECT_EQ(page(Action::Compose), expected);
    EXPECT_TRUE(fs::is_directory(dir_ / "cache" / "attach"));  // made for the form
}

TEST_F(ComposeTest, ReplyAndForwardPrefills) {
    ActionArgs reply;
    reply.to = "bob%40example.org";
    reply.from = "Ann+%3Cann%40example.org%3E";
    reply.subj = "Lunch%20plans";
    std::string r = page(Action::Reply, reply);
    EXPECT_TRUE(contains(r, "<title>VESKAL v0.32 - VESKAL - Reply to Message</title>"));
    EXPECT_TRUE(contains(r, "onLoad=\"setTimeout('setTextFocus()',2)\""));
    EXPECT_TRUE(contains(r, "NAME=\"emto\" SIZE=\"60\" value=\"bob@example.org\" />"));
    EXPECT_TRUE(contains(r, "<option value=\"Ann &lt;ann@example.org&gt;\" selected=\"selected\">Ann &lt;ann@example.org&gt;\n"
                            "<option value=\"ann@pop.example\">ann@pop.example\n"));
    EXPECT_TRUE(contains(r, "NAME=\"emsu\" SIZE=\"60\" value=\"Re: Lunch plans\" />"));

    // Forward: no To; with a sender the title says so, without one it is a plain compose.
    ActionArgs forward = reply;
    std::string f = page(Action::Forward, forward);
    EXPECT_TRUE(contains(f, "<title>VESKAL v0.32 - VESKAL - Forward Message</title>"));
    EXPECT_TRUE(contains(f, "NAME=\"emto\" SIZE=\"60\" />"));
    EXPECT_TRUE(contains(f, "setTimeout('setToFocus()',2)"));
    forward.from.clear();
    std::string plain = page(Action::Forward, forward);
    EXPECT_TRUE(contains(plain, "<title>VESKAL v0.32 - VESKAL - Compose Message</title>"));
    EXPECT_TRUE(contains(plain, "value=\"Re: Lunch plans\""));

    // "send" ignores whatever a reply would use.
    std::string send = page(Action::Compose, reply);
    EXPECT_TRUE(contains(send, "NAME=\"emto\" SIZE=\"60\" />"));
    EXPECT_TRUE(contains(send, "NAME=\"emsu\" SIZE=\"60\" />"));
}

// The prefills come from message headers through the links: control
// characters, encoded or raw, do not reach the value attributes (the
// subject's decoded ones become spaces, as they always did).
TEST_F(ComposeTest, PrefillsLoseControlCharacters) {
    ActionArgs reply;
    reply.to = "%22b%1B%28Job%22+%3Cbob%40example.org%3E";
    reply.from = "Ann%1B%24B+%3Cann%40example.org%3E\x1b";
    reply.subj = "Lunch%1B%28J%7F%09plans";
    const std::string r = page(Action::Reply, reply);
    EXPECT_TRUE(contains(r, "NAME=\"emto\" SIZE=\"60\" value=\"&quot;b(Job&quot; &lt;bob@example.org&gt;\" />")) << r;
    EXPECT_TRUE(contains(r, "<option value=\"Ann$B &lt;ann@example.org&gt;\" selected=\"selected\">")) << r;
    EXPECT_TRUE(contains(r, "NAME=\"emsu\" SIZE=\"60\" value=\"Re: Lunch (J") && !contains(r, "\x1b") && !contains(r, "\x7f"))
        << r;
}

TEST_F(ComposeTest, SubjectGetsOneReplyPrefix) {
    struct Case {
        const char* subj;
        const char* value;
    } cases[] = {
        {"Hello", "Re: Hello"},
        {"Re%3A+Hello", "Re: Hello"},
        {"RE:%20Hello", "Re: Hello"},
        {"rE: x", "Re: x"},
        {"re: ", "Re: re: "},           // at most 4 characters: kept as it is
        {"Re:Hello", "Re: Re:Hello"},   // no space after the colon
        {"a%01b", "Re: a b"},           // a decoded control character becomes a space
        {"%22%3E%3Cb%3E", "Re: &quot;&gt;&lt;b&gt;"},
    };
    for (const Case& c : cases) {
        ActionArgs args;
        args.subj = c.subj;
        EXPECT_TRUE(contains(page(Action::Forward, args), std::string("NAME=\"emsu\" SIZE=\"60\" value=\"") + c.value + "\""))
            << c.subj;
    }
    ActionArgs long_subject;
    long_subject.subj = std::string(300, 's');
    EXPECT_TRUE(contains(page(Action::Forward, long_subject), "value=\"Re: " + std::string(256, 's') + "\""));
    // A UTF-8 subject, as the links carry a decoded one, keeps whole
    // characters: 85 euro signs are 255 bytes.
    std::string euros, kept;
    for (int i = 0; i < 100; ++i) euros += "%E2%82%AC";
    for (int i = 0; i < 85; ++i) kept += "\u20ac";
    long_subject.subj = euros;
    EXPECT_TRUE(contains(page(Action::Forward, long_subject), "value=\"Re: " + kept + "\""));
}

TEST_F(ComposeTest, QuotesTheLastViewedPart) {
    ActionArgs reply;
    reply.to = "bob";
    // No part file: no quote.
    EXPECT_EQ(textarea(page(Action::Reply, reply)), "");

    write_part(1, "Content-type: text/plain\r\n\r\nSecond part <b>&</b>");
    std::string from_one = textarea(page(Action::Reply, reply));
    EXPECT_TRUE(from_one.starts_with("\n--- Original Message ---\n")) << from_one;
    EXPECT_TRUE(contains(from_one, "Second part &lt;b&gt;&amp;&lt;/b&gt;")) << from_one;

    // A plain-text part is read as quoted-printable: the soft line break goes.
    write_part(0, "Content-type: text/plain\r\nContent-transfer-encoding: quoted-printable\r\n\r\nFirst=\r\n part");
    std::string from_zero = textarea(page(Action::Reply, reply));
    EXPECT_TRUE(contains(from_zero, "First part"));
    EXPECT_FALSE(contains(from_zero, "Second part"));

    // Forward quotes too; "send" never does.
    EXPECT_TRUE(contains(textarea(page(Action::Forward)), "First part"));
    EXPECT_EQ(textarea(page(Action::Compose)), "");

    // A plain-text part file without the empty line quotes nothing after the heading.
    write_part(0, "Content-type: text/plain\r\nFirst part");
    EXPECT_EQ(textarea(page(Action::Reply, reply)), "\n--- Original Message ---\n");

    // Without a content type line the whole file is quoted as plain text.
    write_part(0, "loose text <x>");
    EXPECT_TRUE(contains(textarea(page(Action::Reply, reply)), "loose text &lt;x&gt;"));

    // The quote is the decoded text in UTF-8, as the labels say it is
    // written: no raw quoted-printable, the charset converted.
    write_part(0, "Content-type: text/plain; charset=iso-8859-1\r\nContent-transfer-encoding: quoted-printable\r\n"
                  "\r\nr=E9union =3D soon");
    EXPECT_EQ(textarea(page(Action::Reply, reply)), "\n--- Original Message ---\nréunion = soon");
    write_part(0, "Content-type: text/plain; charset=koi8-r\r\nContent-transfer-encoding: base64\r\n\r\n8NLJ18XU");
    EXPECT_EQ(textarea(page(Action::Reply, reply)), "\n--- Original Message ---\nПривет");
    // Unlabelled bytes that are not UTF-8 are read as Windows-1252.
    write_part(0, "caf\xE9 \x80");
    EXPECT_EQ(textarea(page(Action::Reply, reply)), "\n--- Original Message ---\ncafé €");

    // A part that would close the text area stays inside it.
    write_part(0, "Content-type: text/html\r\n\r\n</textarea><script>alert(1)</script>");
    std::string html = textarea(page(Action::Reply, reply));
    EXPECT_FALSE(contains(html, "<script>"));
    EXPECT_TRUE(contains(html, "&lt;/textarea&gt;"));
}

TEST_F(ComposeTest, AttachmentFolderWithAFileAddsAColumn) {
    fs::create_directories(dir_ / "cache" / "attach");
    std::ofstream(dir_ / "cache" / "attach" / "notes") << "x";
    std::string p = page(Action::Compose);
    EXPECT_FALSE(contains(p, "<!-- DEBUG: NO attachments"));
    EXPECT_TRUE(contains(p, "<tr><td class=\"email-cellback\" colspan=\"3\">\n"));
    EXPECT_TRUE(contains(p, "SIZE=\"60\" /></td>\n<td class=\"email-cellback\" width=\"315\"></td>\n</tr>\n"));
    EXPECT_TRUE(contains(p, "colspan=\"2\" valign=\"middle\" align=\"left\">"));
}

}  // namespace
