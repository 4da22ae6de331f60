// The reply and forward actions against a scripted POP3 server: the message
// is found by its unique id wherever it has moved, its own text is quoted,
// the recipients and subject come from its header, and a message that has
// gone, a bad number or a bad id get their pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/attachments.h"
#include "app/context.h"
#include "common/files.h"
#include "cgi/request.h"
#include "pages/reply.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/page_fixture.h"
#include "support/text_util.h"

using namespace veskal;
using veskal::test::contains;
using veskal::test::crlf;
using veskal::test::multiline;

namespace {

struct NoRequest {
    std::string token;
};

const std::string kHeader = crlf(
    "From: =?utf-8?Q?Ren=C3=A9e?= <renee@example.fr>\n"
    "To: Ann <ann@127.0.0.1>, bob@example.org\n"
    "Cc: carol@example.org, ANN@127.0.0.1\n"
    "Subject: Plans <b>\n"
    "Date: Fri, 5 Jan 2024 09:30:00 +0000\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\n");

const std::string kBody = crlf(
    "\n--b\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\n"
    "Caf=E9 at noon?\n</textarea><script>x()</script>\n"
    "--b--\n");

class ReplyTest : public veskal::test::SignedInPageTest<NoRequest> {
protected:
    // The page of the action for query (the msg value goes in args too), the
    // server's script ending with QUIT.
    std::string page(Action action, const std::string& query) {
        cgi_parse_query(query);
        ActionArgs args;
        args.msg = leading_msg(query);
        start();
        auto captured = veskal::test::capture_output([&] { reply_action(ctx_, action, args); });
        EXPECT_TRUE(captured.ended);
        server_.finish();
        EXPECT_TRUE(server_.errors().empty()) << ::testing::PrintToString(server_.errors());
        return captured.text;
    }

    static int leading_msg(const std::string& query) {
        const std::size_t at = query.find("msg=");
        return at == std::string::npos ? 0 : std::atoi(query.c_str() + at + 4);
    }

    // The message fetched as n.
    void fetch(int n, const std::string& header = kHeader, const std::string& body = kBody) {
        server_.expect("TOP " + std::to_string(n) + " 0").send(multiline(header + "\r\n"));
        server_.expect("RETR " + std::to_string(n)).send(multiline(header + body));
    }
};

std::string value_of(const std::string& page, const std::string& name) {
    const std::string mark = "NAME=\"" + name + "\" id=\"" + name + "\" SIZE=\"60\" value=\"";
    std::size_t at = page.find(mark);
    if (at == std::string::npos) return "(none)";
    at += mark.size();
    return page.substr(at, page.find('"', at) - at);
}

std::string textarea(const std::string& page) {
    std::size_t open = page.find("<textarea");
    if (open == std::string::npos) return "(none)";
    open = page.find('>', open) + 1;
    return page.substr(open, page.find("</textarea>", open) - open);
}

// Message 2 of the link has become message 1 (another was deleted): the id
// finds it, and the reply quotes it, not whatever sits at number 2 now.
TEST_F(ReplyTest, ReplyFindsTheMessageByIdAndQuotesIt) {
    login(2);
    server_.expect("UIDL 2").send("+OK 2 other-id\r\n");
    server_.expect("UIDL").send(multiline("1 the-id\r\n2 other-id\r\n"));
    fetch(1);
    const std::string got = page(Action::Reply, "action=reply&msg=2&uid=the-id");
    EXPECT_TRUE(contains(got, "<title>VESKAL v0.32 - VESKAL - Reply to Message</title>")) << got;
    EXPECT_EQ(value_of(got, "emto"), "Ren\u00e9e &lt;renee@example.fr&gt;");
    EXPECT_EQ(value_of(got, "emcc"), "");
    EXPECT_EQ(value_of(got, "emsu"), "Re: Plans &lt;b&gt;");
    EXPECT_EQ(textarea(got), "\n\nOn Fri, 5 Jan 2024 09:30:00 +0000, Ren\u00e9e wrote:\n&gt; Caf\u00e9 at noon?\n"
                             "&gt; &lt;/textarea&gt;&lt;script&gt;x()&lt;/script&gt;\n");
    // The address the message was sent to first, then the user's own, once.
    EXPECT_TRUE(contains(got, "<option value=\"Ann &lt;ann@127.0.0.1&gt;\" selected=\"selected\">"));
    EXPECT_TRUE(contains(got, "<option value=\"ann@[127.0.0.1]\">ann@[127.0.0.1]\n</select>")) << got;
}

// Reply-all: To the Reply-To address, Cc the others but the user (domains
// compared without case).
TEST_F(ReplyTest, ReplyAllCopiesTheOthers) {
    ctx_.settings.MailDomain = "veskal.test";
    login(1);
    server_.expect("UIDL 1").send("+OK 1 id1\r\n");
    fetch(1, crlf("From: renee@example.fr\nReply-To: List <list@example.org>\n"
                  "To: Ann <ann@VESKAL.test>, bob@example.org\nCc: carol@example.org, list@example.org\nSubject: s\n"));
    const std::string got = page(Action::Reply, "action=reply&all=1&msg=1&uid=id1");
    EXPECT_EQ(value_of(got, "emto"), "List &lt;list@example.org&gt;");
    EXPECT_EQ(value_of(got, "emcc"), "bob@example.org, carol@example.org");
    // The message was sent to the user's own address: offered once.
    EXPECT_TRUE(contains(got, "<option value=\"Ann &lt;ann@VESKAL.test&gt;\" selected=\"selected\">Ann &lt;ann@VESKAL.test&gt;\n"
                              "</select>")) << got;
}

// A message that reached the user as a copy: the user's Cc address is the
// sender offered first, never another recipient's, which the send refuses.
TEST_F(ReplyTest, SenderOfferedIsTheUsersOwnRecipientAddress) {
    ctx_.settings.MailDomain = "veskal.test";
    login(1);
    server_.expect("UIDL 1").send("+OK 1 id1\r\n");
    fetch(1, crlf("From: renee@example.fr\nTo: bob@example.org\nCc: carol@example.org, Ann <ann@other.example>\n"
                  "Subject: s\n"));
    const std::string got = page(Action::Reply, "action=reply&msg=1&uid=id1");
    EXPECT_TRUE(contains(got, "<option value=\"Ann &lt;ann@other.example&gt;\" selected=\"selected\">")) << got;
    EXPECT_TRUE(contains(got, "<option value=\"ann@veskal.test\">ann@veskal.test\n</select>")) << got;
    EXPECT_FALSE(contains(got, "option value=\"bob@example.org\"")) << got;
}

// Forward: "Fwd: ", no recipients, the original's header lines first.
TEST_F(ReplyTest, ForwardQuotesTheHeaderLines) {
    login(1);
    fetch(1, crlf("From: Ren\xC3\xA9\x65 <renee@example.fr>\nTo: bob@example.org\nSubject: Fw: Plans\nDate: today\n"),
          crlf("\nHello\n"));
    const std::string got = page(Action::Forward, "action=forward&msg=1");
    EXPECT_TRUE(contains(got, "<title>VESKAL v0.32 - VESKAL - Forward Message</title>"));
    EXPECT_TRUE(contains(got, "NAME=\"emto\" id=\"emto\" SIZE=\"60\" />"));
    EXPECT_EQ(value_of(got, "emsu"), "Fw: Plans");
    EXPECT_EQ(textarea(got), "\n\n--- Original Message ---\n&gt; From: Ren\u00e9e &lt;renee@example.fr&gt;\n&gt; Date: today\n"
                             "&gt; Subject: Fw: Plans\n&gt; To: bob@example.org\n&gt; \n&gt; Hello\n");
}

// A forward puts the original's attachments into the attachment folder,
// beside what the user attached already; a reply leaves the folder alone.
TEST_F(ReplyTest, ForwardAttachesTheOriginalsParts) {
    ctx_.message_cache = (dir_ / "cache").string();
    std::filesystem::create_directories(dir_ / "cache" / "attach");
    write_file((dir_ / "cache" / "attach" / "mine.txt").string(), "mine", true);
    const std::string body = crlf(
        "\n--b\nContent-Type: text/plain\n\nsee attached\n"
        "--b\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0xLjQK\n"
        "--b\nContent-Type: image/png\nContent-Disposition: inline\nContent-Transfer-Encoding: base64\n\nAAEC\n--b--\n");
    login(1);
    fetch(1, kHeader, body);
    const std::string got = page(Action::Forward, "action=forward&msg=1");
    EXPECT_TRUE(contains(textarea(got), "&gt; see attached")) << got;
    std::optional<AttachmentFolder> folder = AttachmentFolder::open((dir_ / "cache" / "attach").string());
    ASSERT_TRUE(folder);
    std::vector<std::string> names;
    for (const Attachment& a : folder->list()) names.push_back(a.name + ":" + std::to_string(a.size));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mine.txt:4", "part3.png:3", "r.pdf:9"}));
    EXPECT_EQ(read_file((dir_ / "cache" / "attach" / "r.pdf").string()), "%PDF-1.4\n");
}

TEST_F(ReplyTest, MessageThatHasGone) {
    login(2);
    server_.expect("UIDL 2").send("+OK 2 other-id\r\n");
    server_.expect("UIDL").send(multiline("1 x\r\n2 other-id\r\n"));
    const std::string got = page(Action::Reply, "action=reply&msg=2&uid=the-id");
    EXPECT_TRUE(contains(got, "This message is no longer in the mailbox - it may have been deleted or moved")) << got;
    EXPECT_FALSE(contains(got, "<textarea"));
}

// A number past the end with an id that the listing still has: found there.
TEST_F(ReplyTest, NumberPastTheEndLooksTheIdUp) {
    login(1);
    server_.expect("UIDL").send(multiline("1 the-id\r\n"));
    fetch(1);
    EXPECT_TRUE(contains(page(Action::Forward, "action=forward&msg=5&uid=the-id"), "Fwd: Plans"));
}

// Bad numbers and ids end at their pages before any connection.
TEST(ReplyQuery, BadNumbersAndIds) {
    struct Case {
        std::string query;
        const char* page;
    } cases[] = {
        {"action=reply&msg=0", "Invalid message number"},
        {"action=reply&msg=x", "Invalid message number"},
        {"action=reply&msg=1&uid=a%20b", "Invalid message id"},
        {"action=reply&msg=1&uid=a%0Db", "Invalid message id"},
        {"action=reply&msg=1&uid=%C3%A9", "Invalid message id"},
        {"action=reply&msg=1&uid=", "Invalid message id"},
        {"action=reply&msg=1&uid=" + std::string(71, 'u'), "Invalid message id"},
    };
    RequestContext ctx;
    ctx.settings.POPPort = 1;
    for (const Case& c : cases) {
        cgi_parse_query(c.query);
        ActionArgs args;
        args.msg = std::atoi(c.query.c_str() + c.query.find("msg=") + 4);
        auto captured = veskal::test::capture_output([&] { reply_action(ctx, Action::Reply, args); });
        EXPECT_TRUE(captured.ended) << c.query;
        EXPECT_TRUE(contains(captured.text, c.page)) << c.query << "\n" << captured.text;
    }
    EXPECT_TRUE(valid_uid(std::string(70, '~')));
    EXPECT_TRUE(valid_uid("!"));
    EXPECT_EQ(reply_query(ReplyKind::ReplyAll, 3, "a&b c"), "action=reply&all=1&msg=3&uid=a%26b+c");
    EXPECT_EQ(reply_query(ReplyKind::Forward, 3, ""), "action=forward&msg=3");
}

}  // namespace
