// The compose page for a new message, a reply and a forward (the values the
// reply action fills in).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/context.h"
#include "app/workdir.h"
#include "pages/compose.h"
#include "support/scratch_dir.h"
#include "support/policy_line.h"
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
        // An empty path means the scratch directory could not be made. ASSERT ends SetUp there, so
        // no test writes relative to the working directory.
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        // Only the cache root is made here. The attach folder below it is left for the compose
        // page to create, as NewMessageWholePage checks.
        fs::create_directories(dir_ / "cache");
        ctx_.paths.KeyFile = (dir_ / "VESKAL-session.key").string();
        ctx_.env.ScriptURL = "http://h/v.cgi";
        ctx_.env.client_addr = "127.0.0.1";
        ctx_.session = {"pop.example", "ann", "pw"};
        ctx_.message_cache = (dir_ / "cache").string();
    }

    // The page of an action, its fresh token replaced by "TOKEN".
    std::string page(Action action, const ActionArgs& args = {}) {
        // The action must finish its output (ended); a page cut short fails here even if its text
        // happens to match.
        auto captured = capture_output([&] { compose_action(ctx_, action, args); });
        EXPECT_TRUE(captured.ended);
        // The session token after this mark is fresh on every run. Every copy of it (form action,
        // Inbox, Logout and Attach links) becomes "TOKEN", so the page can be compared with a
        // fixed string. Without the mark, the output is returned unchanged.
        const std::string mark = "action=sendmail&sess=";
        std::size_t at = captured.text.find(mark);
        if (at == std::string::npos) return captured.text;
        at += mark.size();
        // The token runs from just past the mark to the closing quote of the form's action
        // attribute; for example, "...&sess=abc123\"" gives "abc123".
        return replace_all(captured.text, captured.text.substr(at, captured.text.find('"', at) - at), "TOKEN");
    }

    // The compose page with a reply's or forward's values.
    std::string prefilled(const ComposePrefill& prefill) {
        // ComposePage receives "TOKEN" as its token, so, unlike page(), no replacement is needed.
        auto captured = capture_output([&] { ComposePage(ctx_, "TOKEN", prefill); });
        EXPECT_TRUE(captured.ended);
        return captured.text;
    }

    // The scratch directory lives as long as the fixture, so files a test writes under dir_ stay
    // in place for the whole test.
    veskal::test::ScratchDir scratch_{"veskal-compose"};
    fs::path dir_;
    RequestContext ctx_;
};

TEST_F(ComposeTest, NewMessageWholePage) {
    std::string cell = "<td class=\"email-cellback\" width=\"";
    // The page is checked byte for byte. Focus starts on To (data-focus="emto"). CC and BCC carry
    // empty value attributes while To and Subject carry none. The DEBUG comment embeds the cache
    // path to show the attachment folder was searched and found empty.
    std::string expected =
        "Content-type: text/html; charset=utf-8\n" + kCsp + "Cache-Control: max-age=60, must-revalidate, no-store\n\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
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
        "</head>\n<body class=\"pagebody\"  data-focus=\"emto\">\n<main>\n<h1 class=\"vh\">Compose Message</h1>\n"
        "<!-- DEBUG: NO attachments exist in [" + ctx_.message_cache + "/attach/*.*]-->\n"
        "<span class=\"css\">\n<table align=\"center\" height=\"70%\" width=\"700px\" border=0>\n<tr>\n"
        "<td align=\"center\" valign=\"middle\">\n"
        "<form action=\"http://h/v.cgi?admin&action=sendmail&sess=TOKEN\" name=\"form\" method=\"POST\" "
        "enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n"
        "<button type=\"submit\" disabled hidden aria-hidden=\"true\" tabindex=\"-1\"></button>\n<center>\n"
        "<table class=\"email\" border=\"1\" cellspacing=\"0\" bordercolor=\"#808080\">\n"
        "<tr><td class=\"email-cellback\" colspan=\"2\">\n"
        "<b><a href=\"https://veskal.example.org/\">VESKAL:</a></b>\n"
        "&nbsp;&nbsp;&nbsp;<a href=\"javascript:history.back()\">Go Back</a>\n"
        "&nbsp;&nbsp;&nbsp;<a href=\"http://h/v.cgi?action=inbox&start=0&sess=TOKEN\">Inbox</a>\n"
        "&nbsp;&nbsp;&nbsp;<a href=\"http://h/v.cgi?action=logout&sess=TOKEN\">Logout</a>\n</td></tr>\n"
        "<tr>\n" + cell + "70px\"><label for=\"emfr\">From:</label></td>\n" + cell + "630px\">\n<select name=\"emfr\" id=\"emfr\">\n"
        "<option value=\"ann@pop.example\" selected=\"selected\">ann@pop.example\n</select>\n</td>\n"
        "<td class=\"email-cellback\" rowspan=\"4\">\n</td>\n</tr>\n"
        "<tr>\n" + cell + "70px\"><label for=\"emto\">To:</label></td>\n" + cell + "630px\"><input TYPE=\"text\" NAME=\"emto\" id=\"emto\" SIZE=\"60\" /></td>\n</tr>\n"
        "<tr>\n" + cell + "70px\"><label for=\"emcc\">CC:</label></td>\n" + cell + "630px\"><input TYPE=\"text\" NAME=\"emcc\" id=\"emcc\" SIZE=\"60\" value=\"\" /></td>\n</tr>\n"
        "<tr>\n" + cell + "70px\"><label for=\"embc\">BCC:</label></td>\n" + cell + "630px\"><input TYPE=\"text\" NAME=\"embc\" id=\"embc\" SIZE=\"60\" value=\"\" /></td>\n</tr>\n"
        "<tr>\n" + cell + "70px\"><label for=\"emsu\">Subject:</label></td>\n" + cell + "630px\"><input TYPE=\"text\" NAME=\"emsu\" id=\"emsu\" SIZE=\"60\" /></td>\n</tr>\n"
        "<tr>\n" + cell + "630px\" align=center colspan=\"2\">\n"
        "<textarea wrap=soft name=\"text\" aria-label=\"Message text\" rows=\"12\" cols=\"82\" "
        "data-caret-start></textarea>\n</td>\n</tr>\n"
        "<tr>\n" + cell + "70px\" colspan=\"1\" valign=\"middle\" align=\"left\">\n"
        "<input type=\"hidden\" name=\"action\" value=\"sendmail\"><input type=\"submit\" value=\" Send \"/></td>\n" +
        cell + "630px\"><input type=\"file\" name=\"attach\" aria-label=\"Files to attach\" multiple> <input type=\"submit\" name=\"attnow\" "
        "value=\"Attach\" formaction=\"http://h/v.cgi?action=attach&sess=TOKEN\"></td></form>\n</tr>\n"
        "<tr>\n<td class=\"email-cellback\" colspan=\"2\"><small><center><a href=\"https://veskal.example.org/\">"
        "VESKAL v0.32</a>&nbsp;&nbsp;&nbsp;</center></small></span></td></tr>\n"
        "</table></center>\n</td></tr></table>\n</main></body></html>\n";
    EXPECT_EQ(page(Action::Compose), expected);
    // Even with no attachments, rendering the form leaves an attach folder in the cache.
    EXPECT_TRUE(fs::is_directory(dir_ / "cache" / "attach"));  // made for the form
}

TEST_F(ComposeTest, ReplyAndForwardPrefills) {
    // The quoted text holds "</textarea><b>" to show that it is escaped rather than closing the
    // text area early.
    const ComposePrefill reply{.kind = ComposePrefill::Kind::Reply,
                               .sent_to = "Ann <ann@example.org>",
                               .to = "bob@example.org",
                               .cc = "\"Doe, Jane\" <jane@example.org>",
                               .subject = "Re: Lunch <plans>",
                               .text = "On today, Bob wrote:\n> </textarea><b>\n"};
    std::string r = prefilled(reply);
    // A reply gets its own title and moves focus from To to the message text.
    EXPECT_TRUE(contains(r, "<title>VESKAL v0.32 - VESKAL - Reply to Message</title>"));
    EXPECT_TRUE(contains(r, "data-focus=\"text\""));
    EXPECT_TRUE(contains(r, "NAME=\"emto\" id=\"emto\" SIZE=\"60\" value=\"bob@example.org\" />"));
    // Quotes and angle brackets in the CC value are entity-escaped inside the attribute.
    EXPECT_TRUE(contains(r, "NAME=\"emcc\" id=\"emcc\" SIZE=\"60\" value=\"&quot;Doe, Jane&quot; &lt;jane@example.org&gt;\" />"));
    // sent_to is on domain example.org, not the own pop.example. It is therefore listed first and
    // selected, and the own address follows unselected.
    EXPECT_TRUE(contains(r, "<option value=\"Ann &lt;ann@example.org&gt;\" selected=\"selected\">Ann &lt;ann@example.org&gt;\n"
                            "<option value=\"ann@pop.example\">ann@pop.example\n</select>"));
    EXPECT_TRUE(contains(r, "NAME=\"emsu\" id=\"emsu\" SIZE=\"60\" value=\"Re: Lunch &lt;plans&gt;\" />"));
    // The quote stays text inside the text area, below an empty line to write in.
    EXPECT_EQ(textarea(r), "\n\nOn today, Bob wrote:\n&gt; &lt;/textarea&gt;&lt;b&gt;\n");

    // Forward: no To; the title says so.
    ComposePrefill forward = reply;
    // The copy keeps every reply value; only the kind changes.
    forward.kind = ComposePrefill::Kind::Forward;
    std::string f = prefilled(forward);
    EXPECT_TRUE(contains(f, "<title>VESKAL v0.32 - VESKAL - Forward Message</title>"));
    // For a forward the To field has no value attribute, even though the prefill's to is still
    // set, and focus returns to To.
    EXPECT_TRUE(contains(f, "NAME=\"emto\" id=\"emto\" SIZE=\"60\" />"));
    EXPECT_TRUE(contains(f, "data-focus=\"emto\""));
}

// The From list offers each mailbox once: the address the message was sent
// to when it is not the user's own (domains compared without case), then the
// user's own. A new message offers the own address alone.
TEST_F(ComposeTest, FromListNamesEachAddressOnce) {
    const std::string own = "<option value=\"ann@pop.example\"";
    // Counts each "<option" by searching again from one past the last match, so no match is
    // counted twice.
    auto options = [](const std::string& page) {
        std::size_t n = 0;
        for (std::size_t at = page.find("<option"); at != std::string::npos; at = page.find("<option", at + 1)) ++n;
        return n;
    };
    const std::string fresh = page(Action::Compose);
    // A new message lists only the own address, and it is selected.
    EXPECT_EQ(options(fresh), 1u);
    EXPECT_TRUE(contains(fresh, own + " selected=\"selected\">ann@pop.example\n</select>"));

    ComposePrefill reply;
    reply.kind = ComposePrefill::Kind::Reply;
    // The same domain in different case counts as the own address, so it is not listed a second
    // time.
    reply.sent_to = "Ann A. <ann@POP.Example>";
    EXPECT_EQ(options(prefilled(reply)), 1u);
    // The local part differs only in case ("Ann" against "ann"), yet it yields a second option,
    // because local parts are compared exactly.
    reply.sent_to = "Ann@pop.example";  // the local part is the receiving system's to read
    EXPECT_EQ(options(prefilled(reply)), 2u);
}

// Header text reaches the value attributes without control characters.
TEST_F(ComposeTest, PrefillsLoseControlCharacters) {
    // These headers carry ESC sequences, and the subject also a DEL byte, all of which must be
    // stripped before they reach the page.
    const std::string r = prefilled({.kind = ComposePrefill::Kind::Reply,
                                     .sent_to = "Ann\x1b$B <ann@example.org>\x1b",
                                     .to = "\"b\x1b(Job\" <bob@example.org>",
                                     .cc = {},
                                     .subject = "Re: Lunch\x1b(J\x7f\tplans",
                                     .text = {}});
    // Only the control byte is dropped: "b\x1b(Job" becomes "b(Job", and the printable characters
    // after ESC stay. The rest is entity-escaped as usual.
    EXPECT_TRUE(contains(r, "NAME=\"emto\" id=\"emto\" SIZE=\"60\" value=\"&quot;b(Job&quot; &lt;bob@example.org&gt;\" />")) << r;
    // Likewise "Ann\x1b$B" becomes "Ann$B", and the trailing ESC after the address disappears.
    EXPECT_TRUE(contains(r, "<option value=\"Ann$B &lt;ann@example.org&gt;\" selected=\"selected\">")) << r;
    // No ESC or DEL byte appears anywhere on the page, including the subject field.
    EXPECT_FALSE(contains(r, "\x1b"));
    EXPECT_FALSE(contains(r, "\x7f"));
}

TEST_F(ComposeTest, AttachmentFolderWithAFileAddsAColumn) {
    // A single file in the attach folder is enough to switch the layout to the attachment variant.
    fs::create_directories(dir_ / "cache" / "attach");
    std::ofstream(dir_ / "cache" / "attach" / "notes") << "x";
    std::string p = page(Action::Compose);
    EXPECT_FALSE(contains(p, "<!-- DEBUG: NO attachments"));
    // With an attachment the top row spans three columns instead of two.
    EXPECT_TRUE(contains(p, "<tr><td class=\"email-cellback\" colspan=\"3\">\n"));
    // An empty cell 315 wide follows the input field for the extra column.
    EXPECT_TRUE(contains(p, "SIZE=\"60\" /></td>\n<td class=\"email-cellback\" width=\"315\"></td>\n</tr>\n"));
    // The Send cell widens from one column to two.
    EXPECT_TRUE(contains(p, "colspan=\"2\" valign=\"middle\" align=\"left\">"));
}

}  // namespace
