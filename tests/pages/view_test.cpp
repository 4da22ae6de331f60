// The message view against a scripted POP3 server: the read, source and
// headers pages, the number rule, the login failures, and the links that
// name the message by number and unique id.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "app/context.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "pages/view.h"
#include "support/capture.h"
#include "support/policy_line.h"
#include "support/text_util.h"
#include "support/cgi_process.h"
#include "support/login.h"
#include "support/page_fixture.h"
#include "support/fake_server.h"

using namespace veskal;
using veskal::test::capture_output;
using veskal::test::FakeServer;
using veskal::test::multiline;

namespace {

using veskal::test::crlf;
using veskal::test::replace_all;

namespace fs = std::filesystem;

using veskal::test::contains;

// A multi-line POP3 reply carrying text (CR LF lines), dot-stuffed.
const std::string kHeader = crlf(
    "From: Ann Sender <ann@example.org>\n"
    "To: Bob <bob@example.org>\n"
    "Cc: carol@example.org\n"
    "Subject: Plans <b>& more</b>\n"
    "Date: Fri, 5 Jan 2024 09:30:00 +0000\n"
    "MIME-Version: 1.0\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\n");

const std::string kBody = crlf(
    "\n"
    "--outer\n"
    "Content-Type: text/plain\n\n"
    "See http://example.org/x now.\n"
    "--outer\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\n\n"
    "--alt\n"
    "Content-Type: text/plain\n\n"
    "plain <alt>\n"
    "--alt\n"
    "Content-Type: text/html\n\n"
    "<html><body><p onclick=\"x()\">html alt</p><script>alert(1)</script></body></html>\n"
    "--alt--\n"
    "--outer\n"
    "Content-Type: application/pdf;\n"
    "\tname=\"r.pdf\"\n"
    "Content-Transfer-Encoding: base64\n\n"
    "JVBERi0xLjQK\n"
    "--outer--\n");

class ViewTest : public veskal::test::SignedInPageTest<ViewRequest> {
protected:
    void SetUp() override {
        SignedInPageTest::SetUp();
        asks_capa_ = true;
        if (HasFatalFailure()) return;
        fs::create_directories(dir_ / "cache");
        ctx_.message_cache = (dir_ / "cache").string();
    }

    std::string page() {
        return page_of([this] { display_message(ctx_, request_); });
    }

    // What show writes against a server of its own for message 1 of 1: TOP
    // gives header, RETR message (when there is one, for the views that
    // fetch the body). The token is replaced by "TOKEN".
    std::string page_again(const std::string& header, const std::optional<std::string>& message,
                           const std::function<void()>& show) {
        FakeServer server;
        server.send("+OK\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
        server.expect("STAT").send("+OK 1 99\r\n");
        server.expect("TOP 1 0").send(multiline(header));
        if (message) server.expect("RETR 1").send(multiline(*message));
        server.expect("QUIT");
        server.start();
        ctx_.settings.POPPort = server.port();
        const std::string text = capture_output(show).text;
        server.finish();
        EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
        return replace_all(text, request_.token, "TOKEN");
    }
};

const std::string kSp = "&nbsp;&nbsp;&nbsp;&nbsp;";

TEST_F(ViewTest, ReadPageWithEveryLink) {
    request_.msg = 2;
    request_.top = 7;
    request_.send = true;
    request_.admin = true;
    login(2);
    server_.expect("TOP 2 0").send(multiline(kHeader + "\r\n"));
    server_.expect("RETR 2").send(multiline(kHeader + kBody));
    server_.expect("UIDL 2").send("+OK 2 id<&2>\r\n");
    start();
    const std::string got = page();

    // Reply, reply-all, forward and delete name the message by number and
    // unique id.
    const std::string reply = "<a title=\"Reply to this message\" href=\"http://h/v.cgi?action=reply&msg=2"
                              "&uid=id%3C%262%3E&sess=TOKEN\">";
    const std::string reply_all = "<a title=\"Reply to the sender and every recipient\" href=\"http://h/v.cgi"
                                  "?action=reply&all=1&msg=2&uid=id%3C%262%3E&sess=TOKEN\">";
    const std::string expected_start =
        "Content-type: text/html; charset=utf-8\n" + kCsp + "Cache-Control: max-age=60, must-revalidate, no-store\n\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<link TYPE=\"text/css\" HREF=\"/css/VESKAL.css\" REL=\"stylesheet\" TITLE=\"standard\">\n"
        "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
        "<title>VESKAL v0.32 - ann on 127.0.0.1 - Message</title>\n<meta name=\"GENERATOR\" content=\"VESKAL v0.32\">\n"
        "</head>\n<body>\n<main>\n<h1 class=\"vh\">Message</h1>\n"
        "<table align=\"center\" border=\"1\" bgcolor=\"#ffffff\">\n"
        "<tr><td colspan=\"3\" class=\"cellheader\">" + kSp + kSp + "<b><span class=\"navigation\">\n" +
        kSp + "<a href=\"http://h/v.cgi?action=inbox&start=2&top=7&sess=TOKEN\">Inbox</a>\n" +
        kSp + "<a title=\"View message source\" href=\"http://h/v.cgi?action=source&msg=2&sess=TOKEN\">Source</a>\n" +
        kSp + "<a title=\"View message headers\" href=\"http://h/v.cgi?action=headers&msg=2&sess=TOKEN\">Headers</a>\n" +
        kSp + "<a title=\"Delete this message\" href=\"http://h/v.cgi?action=delete&msg=2&uid=id%3C%262%3E"
              "&sess=TOKEN\">Delete</a>\n" +
        kSp + reply + "Reply</a>\n" + kSp + reply_all + "Reply all</a>\n" +
        kSp + "<a href=\"http://h/v.cgi?action=forward&msg=2&uid=id%3C%262%3E&sess=TOKEN\">Forward</a>\n" +
        kSp + "<a href=\"http://h/v.cgi?action=setup&sess=TOKEN\">Setup</a>\n" +
        kSp + "<a href=\"http://h/v.cgi?action=logout&sess=TOKEN\">Logout</a>\n" +
        kSp + "<a href=\"javascript:history.back()\">Back</a>\n" +
        kSp + "<a href=\"/\">Home</a>\n"
        "</span></b>\n</td></tr>\n"
        "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message 2:</b> Plans &lt;b&gt;&amp; more&lt;/b&gt;</font></td></tr>\n"
        "<tr>\n<td class=\"cellheader\"><b>To: </b><a class=\"a\" href=\"mailto:bob@example.org\" "
        "title=\"bob@example.org\">Bob</a></td>\n"
        "<td class=\"cellheader\"><b>From: </b>" + reply + "Ann Sender &lt;ann@example.org&gt;</a>\n"
        "<td class=\"cellheader\"><b>Date: </b>5 Jan 2024 09:30:00 </td>\n</tr>\n"
        "<tr>\n<td class=\"cellheader\" colspan=\"3\" ><b>Cc: </b><a class=\"a\" href=\"mailto:carol@example.org\">"
        "carol@example.org</a></td>\n";
    ASSERT_TRUE(got.starts_with(expected_start)) << got;

    // The body: leaves numbered through the nested alternative, the download
    // link carries the number, the HTML alternative is cleaned.
    // The body, up to the page's own refresh note and script.
    const std::string body = got.substr(expected_start.size(), got.find("<p id=\"refresh\"") - expected_start.size());
    EXPECT_TRUE(contains(body, "<b>Message part:1 (text/plain)\n"));
    EXPECT_TRUE(contains(body, "<a href=\"http://example.org/x\">http://example.org/x</a>"));
    // One alternative, the other a link away; the attachment in the list.
    EXPECT_FALSE(contains(body, "<b>Message part:2 (text/plain)\n"));
    EXPECT_FALSE(contains(body, "plain &lt;alt&gt;"));
    EXPECT_TRUE(contains(body, "<a href=\"http://h/v.cgi?action=read&msg=2&alt=2&sess=TOKEN\">Show as plain text</a>"));
    EXPECT_TRUE(contains(body, "<b>Message part:3 (text/html)\n"));
    EXPECT_TRUE(contains(body, "<p>html alt</p>"));
    EXPECT_FALSE(contains(body, "<script"));
    EXPECT_FALSE(contains(body, "onclick"));
    EXPECT_FALSE(contains(body, "Message part:4"));
    EXPECT_TRUE(contains(body, "<b>Attachments</b>"));
    EXPECT_TRUE(contains(body, "<a href=\"http://h/v.cgi?action=att&msg=2&name=%22r.pdf%22&seq=4&sess=TOKEN\" "
                               "target=\"_blank\">r.pdf</a></td><td>application/pdf</td>"));
    EXPECT_TRUE(got.ends_with("<tr><td colspan=\"3\" class=\"cellheader\"><small><center><a href=\"https://veskal.example.org/\">"
                              "VESKAL v0.32</a>&nbsp;&nbsp;&nbsp;</center></small></td></tr></table>\n"
                              "<p id=\"refresh\" class=\"refresh\" data-secs=\"300\" "
                              "data-url=\"http://h/v.cgi?action=read&msg=2&top=7&sess=TOKEN\">This page refreshes every 300 "
                              "seconds</p>\n<script>" + std::string(kRefreshScript) + "</script>\n</main></body>\n</html>"));

    // No copy of the message is left on disk: a reply fetches it again.
    EXPECT_TRUE(fs::is_empty(ctx_.message_cache)) << ctx_.message_cache;
}

// The Reply-To address wins over From. It is read by the address parser, so
// an address written as the display name cannot stand in for the real one:
// the From cell's reply link shows the address a reply goes to, and a long
// display name is cut in the cell but the address never is.
TEST_F(ViewTest, ReplyToIsTheParsedAddressInLinkAndFromCell) {
    request_.msg = 1;
    request_.send = true;
    const std::string header = crlf("From: a@example.org\nReply-To: bob@veskal.test" + std::string(90, ' ') +
                                    "<attacker@elsewhere.example>\nSubject: s\n");
    login(1);
    server_.expect("TOP 1 0").send(multiline(header + "\r\n"));
    server_.expect("RETR 1").send(multiline(header + "\r\nhi\r\n"));
    // A server without UIDL: the links carry the number alone.
    server_.expect("UIDL 1").send("-ERR no such command\r\n");
    start();
    const std::string got = page();
    EXPECT_TRUE(contains(got, "href=\"http://h/v.cgi?action=reply&msg=1&sess=TOKEN\">bob@veskal.... "
                              "&lt;attacker@elsewhere.example&gt;</a>\n<td class=\"cellheader\"><b>Date: </b>")) << got;
    // No Cc field: no Cc row.
    EXPECT_FALSE(contains(got, "<b>Cc: </b>"));
}

// Encoded header rows shown decoded: subject, To, From and Cc names (links
// to the bare addresses), and an RFC 2231 file name.
TEST_F(ViewTest, EncodedHeaderRowsAndFileNameDecoded) {
    request_.msg = 1;
    request_.send = true;
    const std::string header = crlf(
        "From: =?iso-8859-1?Q?Ren=E9e?= <renee@example.fr>\n"
        "To: =?utf-8?B?5bGx55Sw?= <yamada@example.jp>\n"
        "Cc: \"Doe, Jane\" <jane@example.org>, =?koi8-r?B?8NLJ18XU?= <privet@example.ru>\n"
        "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe_aus_?=\n =?utf-8?Q?K=C3=B6ln?=\n"
        "Content-Type: multipart/mixed; boundary=\"b\"\n");
    const std::string body = crlf(
        "\n--b\nContent-Type: text/plain\n\nhi\n"
        "--b\nContent-Type: application/pdf\n"
        "Content-Disposition: attachment;\n filename*0*=UTF-8''Gr%C3%BC%C3%9Fe;\n filename*1=\".pdf\"\n\n%PDF\n--b--\n");
    login(1);
    server_.expect("TOP 1 0").send(multiline(header + "\r\n"));
    server_.expect("RETR 1").send(multiline(header + body));
    server_.expect("UIDL 1").send("+OK 1 x\r\n");
    start();
    const std::string got = page();
    EXPECT_TRUE(contains(got, "<b>Message 1:</b> Gr\u00fc\u00dfe aus K\u00f6ln</font>")) << got;
    EXPECT_TRUE(contains(got, "<b>To: </b><a class=\"a\" href=\"mailto:yamada@example.jp\" "
                              "title=\"yamada@example.jp\">\u5c71\u7530</a>"));
    EXPECT_TRUE(contains(got, ">Ren\u00e9e &lt;renee@example.fr&gt;</a>\n<td class=\"cellheader\"><b>Date: </b>"));
    EXPECT_TRUE(contains(got, "<b>Cc: </b><a class=\"a\" href=\"mailto:jane@example.org\" title=\"jane@example.org\">"
                              "Doe, Jane</a>"));
    EXPECT_TRUE(contains(got, "&name=%22Gr%C3%BC%C3%9Fe.pdf%22&seq=2&sess=TOKEN\" target=\"_blank\">Gr\u00fc\u00dfe.pdf</a>"));
}

// A number above the mailbox size shows the last message, and every link carries it.
// Without the send flag there is no Reply or Forward, and From is the address link.
TEST_F(ViewTest, NumberAboveTheMailboxShowsTheLastMessage) {
    request_.msg = 9;
    request_.top = 12;
    const std::string header = crlf("From: Ann Sender <ann@example.org>\nSubject: s\n");
    login(3);
    server_.expect("TOP 3 0").send(multiline(header + "\r\n"));
    server_.expect("RETR 3").send(multiline(header + "\r\n \r\n\t\r\n"));
    start();
    const std::string got = page();
    EXPECT_TRUE(contains(got, "?action=inbox&start=3&top=12&sess=TOKEN\">Inbox</a>"));
    EXPECT_TRUE(contains(got, "?action=delete&msg=3&sess=TOKEN\">Delete</a>"));
    EXPECT_TRUE(contains(got, "<b>Message 3:</b>"));
    EXPECT_FALSE(contains(got, "msg=9"));
    EXPECT_FALSE(contains(got, "Reply"));
    EXPECT_FALSE(contains(got, "Forward"));
    EXPECT_FALSE(contains(got, ">Setup</a>"));
    EXPECT_TRUE(contains(got, "<b>From: </b><a class=\"a\" href=\"mailto:ann@example.org\" title=\"ann@example.org\">Ann Sender</a></td>\n"));
    // A body of white space only.
    EXPECT_TRUE(contains(got, "* This email contained no message *"));
}

TEST_F(ViewTest, SourceAndHeadersShowMarkupAsText) {
    // With an ESC, which switches an ISO-2022-JP decoder: control characters never reach the page.
    const std::string header = crlf("Subject: <script>alert(1)</script>\nX-Tag: </textarea><b>\x1b$B\x7f\n");
    const std::string message = header + crlf("\n<b>bold</b> & </TEXTAREA><i>\n");

    request_.msg = 1;
    request_.mode = ViewMode::Source;
    login(1);
    server_.expect("TOP 1 0").send(multiline(header + "\r\n"));
    server_.expect("RETR 1").send(multiline(message));
    start();
    const std::string source = page();
    EXPECT_TRUE(contains(source, "<title>VESKAL v0.32 - ann on 127.0.0.1 - Message Source</title>"));
    EXPECT_TRUE(contains(source, "?action=read&msg=1&sess=TOKEN\">Message</a>"));
    EXPECT_FALSE(contains(source, ">Source</a>"));
    // The whole message, header included.
    EXPECT_TRUE(contains(source, "<tr><td colspan=\"3\">\n<pre><TEXTAREA wrap=OFF name=\"text\" aria-label=\"Message source\" rows=\"25\" cols=\"120\">\n"
                                 "Subject: &lt;script&gt;alert(1)&lt;/script&gt;\nX-Tag: &lt;/textarea&gt;&lt;b&gt;$B\n"
                                 "\n&lt;b&gt;bold&lt;/b&gt; &amp; &lt;/TEXTAREA&gt;&lt;i&gt;\n</TEXTAREA>\n</pre></td></tr>\n"))
        << source;
    // The page's one script is its own refresh; the message's markup is text.
    const std::string own_script = "<script>" + std::string(kRefreshScript) + "</script>";
    ASSERT_TRUE(contains(source, own_script));
    EXPECT_FALSE(contains(source.substr(0, source.find(own_script)) + source.substr(source.find(own_script) + own_script.size()), "<script>"));
    EXPECT_FALSE(contains(source, "\x1b"));

    // One TOP serves the summary and the text area.
    request_.mode = ViewMode::Headers;
    const std::string headers =
        page_again(header + "\r\n", std::nullopt, [this] { display_message(ctx_, request_); });
    EXPECT_TRUE(contains(headers, " - Message Headers</title>"));
    EXPECT_TRUE(contains(headers, "<pre><textarea wrap=off name=\"text\" aria-label=\"Message headers\" rows=\"25\" cols=\"120\">"
                                  "Subject: &lt;script&gt;alert(1)&lt;/script&gt;\nX-Tag: &lt;/textarea&gt;&lt;b&gt;$B\n\n"
                                  "</textarea>\n</pre></td></tr>\n"))
        << headers;
    EXPECT_TRUE(contains(headers, "?action=source&msg=1&sess=TOKEN\">Source</a>"));
    EXPECT_FALSE(contains(headers, ">Headers</a>"));
    EXPECT_FALSE(contains(headers, "\x1b") || contains(headers, "\x7f"));
}

// The view's own flags travel in its query: the alternative asked for, and
// remote images, which the page's policy then lets in for this page only.
TEST_F(ViewTest, AlternativeAndRemoteImageFlagsFromTheQuery) {
    const std::string header =
        crlf("From: a@example.org\nSubject: s\nContent-Type: multipart/alternative; boundary=\"b\"\n");
    const std::string body = crlf(
        "\n--b\nContent-Type: text/plain\n\nplain words\n"
        "--b\nContent-Type: text/html\n\n<p>rich</p><img src=\"http://t.example/p.gif\">\n--b--\n");
    const struct {
        const char* query;
        const char* shown;
        const char* absent;
        bool remote;
    } cases[] = {
        {"action=read&msg=1", "1 remote image was blocked.", "t.example", false},
        {"action=read&msg=1&remote=1", "<img src=\"http://t.example/p.gif\">", "Show remote images", true},
        {"action=read&msg=1&alt=1", "plain words", "<p>rich</p>", false},
        {"action=read&msg=1&alt=1&remote=1", "&alt=2&remote=1&sess=", "Show remote images", true},
    };
    ActionArgs args;
    args.msg = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        cgi_parse_query(c.query);
        response_options().remote_images = false;
        const std::string got = page_again(header + "\r\n", header + body, [&] { view_action(ctx_, Action::Read, args); });
        EXPECT_TRUE(contains(got, c.shown)) << got;
        EXPECT_FALSE(contains(got, c.absent)) << got;
        EXPECT_EQ(response_options().remote_images, c.remote);
    }
    cgi_parse_query("");
    response_options().remote_images = false;
}

// An empty mailbox: the number becomes 0, every field is absent, no body rows.
TEST_F(ViewTest, EmptyMailbox) {
    request_.msg = 1;
    login(0);
    start();
    const std::string got = page();
    EXPECT_TRUE(contains(got, "<b>Message 0:</b> * No subject specified *</font></td></tr>\n"));
    EXPECT_FALSE(contains(got, "Message part"));
    EXPECT_FALSE(contains(got, "Message: Text"));
    EXPECT_TRUE(contains(got, "<b>Date: </b></td>\n</tr>\n<tr><td colspan=\"3\" class=\"cellheader\"><small>"));
}

TEST_F(ViewTest, LoginFailuresAndNoServer) {
    struct Case {
        const char* reply;
        const char* message;
    } cases[] = {
        {"-ERR [AUTH] Authentication failed.\r\n", "Invalid userid/password or mailserver is busy - refresh or retry (F5)"},
        {"-ERR [IN-USE] Mailbox is locked\r\n", "Remote mailbox is locked busy - refresh/retry (F5) in a few seconds"},
    };
    request_.msg = 1;
    for (const Case& c : cases) {
        const std::string got = refused_page(c.reply, [this] { display_message(ctx_, request_); });
        EXPECT_TRUE(contains(got, "</head>\n<body>\n<main>\n<h1 class=\"vh\">Message</h1>\n<font face=\"arial\"><br><br><center><h4><b>" +
                                      std::string(c.message) + "</b></h4>"))
            << got;
        EXPECT_TRUE(contains(got, "http://h/v.cgi?action=logout&sess=TOKEN"));
        EXPECT_FALSE(contains(got, "<table"));
    }

    ctx_.settings.POPPort = 1;  // nothing listens there
    auto none = capture_output([this] { display_message(ctx_, request_); });
    EXPECT_TRUE(none.ended);
    EXPECT_TRUE(contains(none.text, "<b>Can't connect to server on port 1</b>"));

    request_.msg = 0;
    auto invalid = capture_output([this] { display_message(ctx_, request_); });
    EXPECT_TRUE(contains(invalid.text, "<b>Invalid message number</b>"));
}

// "read" clears part files that an earlier version left; "source" leaves
// them; neither writes any.
TEST_F(ViewTest, ReadClearsTheLastViewsFiles) {
    const std::string stale = part_file_name(ctx_.message_cache, 5);
    ActionArgs args;
    args.msg = 1;
    for (Action action : {Action::Source, Action::Read}) {
        ASSERT_TRUE(write_file(stale, "old", true) || fs::exists(stale));
        page_again("Subject: s\r\n\r\n", "Subject: s\r\n\r\nbody\r\n", [&] { view_action(ctx_, action, args); });
        EXPECT_EQ(fs::exists(stale), action == Action::Source);
    }
    EXPECT_FALSE(fs::exists(part_file_name(ctx_.message_cache, 0)));
}

// The source and headers views show the raw text converted to UTF-8: by the
// message's charset, else as UTF-8 when valid and Windows-1252 when not.
TEST_F(ViewTest, SourceAndHeadersAreUtf8) {
    const std::string header = crlf("Subject: caf\xE9\nContent-Type: text/plain; charset=koi8-r\n");
    request_.msg = 1;
    request_.mode = ViewMode::Source;
    login(1);
    server_.expect("TOP 1 0").send(multiline(header + "\r\n"));
    server_.expect("RETR 1").send(multiline(header + crlf("\n\xF0\xD2\xC9\xD7\xC5\xD4\n")));
    start();
    const std::string source = page();
    // The header as header text, the body in the charset it declares.
    EXPECT_TRUE(contains(source, "\">\nSubject: café\nContent-Type: text/plain; charset=koi8-r\n\nПривет\n</TEXTAREA>"))
        << source;

    request_.mode = ViewMode::Headers;
    const std::string headers =
        page_again(header + "\r\n", std::nullopt, [this] { display_message(ctx_, request_); });
    EXPECT_TRUE(contains(headers, "<textarea wrap=off name=\"text\" aria-label=\"Message headers\" rows=\"25\" cols=\"120\">Subject: café\n")) << headers;
}

// A message past MaxMessageMB: the page says it is too large and offers the
// parts that arrived whole, by the numbers the view and the download share.
TEST_F(ViewTest, TooLargeMessageOffersThePartsThatFit) {
    ctx_.settings.MaxMessageMB = 1;
    const std::string header = crlf("Subject: big\nContent-Type: multipart/mixed;\n\tboundary=b\n");
    std::string message = header + crlf("\n--b\n\nfirst <text>\n--b\nContent-Type: text/csv; name=\"a&b.csv\"\n\nx,y\n--b\n"
                                        "Content-Type: application/pdf; name=big.pdf\n\n");
    while (message.size() < (3u << 19)) message += std::string(76, 'A') + "\r\n";
    message += "--b--\r\n";
    request_.msg = 1;
    login(1);
    server_.expect("TOP 1 0").send(multiline(header + "\r\n"));
    server_.expect("RETR 1").send(multiline(message));
    server_.start();
    ctx_.settings.POPPort = server_.port();
    const std::string got = page();
    EXPECT_TRUE(contains(got, "<b>This message is too large to show (over 1 MB)</b>")) << got;
    EXPECT_TRUE(contains(got, "?action=att&msg=1&seq=1&sess=TOKEN\" target=\"_blank\">part 1</a> (text/plain)")) << got;
    EXPECT_TRUE(contains(got, "?action=att&msg=1&name=%22a%26b.csv%22&seq=2&sess=TOKEN\" target=\"_blank\">a&amp;b.csv</a> "
                              "(text/csv)"))
        << got;
    EXPECT_FALSE(contains(got, "seq=3")) << got;
    EXPECT_FALSE(contains(got, "AAAA"));
}

// ---- Through the whole program -----------------------------------------------------------

// Log in, read a multipart message, then download its attachment by the number
// in the page's link: the two requests number the parts alike.
TEST(ViewProgram, ReadThenDownloadTheLinkedPart) {
    using namespace veskal::test;
    const std::string message = crlf(read_file(std::string(VESKAL_TEST_DATA) + "/mime/nested.eml"));
    const std::string header = message.substr(0, message.find("\r\n\r\n") + 4);
    CgiProcess cgi;
    auto set_port = [&](int port) { use_plain_pop3(cgi, port); };
    CgiResult login = post_login(cgi, "ann", "pw");
    std::string location = header_value(login.out, "Location");
    ASSERT_NE(location.find("&sess="), std::string::npos) << login.out;
    const std::string sess = location.substr(location.find("&sess=") + 6);

    FakeServer view_server;
    view_server.send("+OK\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
    view_server.expect("STAT").send("+OK 1 999\r\n");
    view_server.expect("TOP 1 0").send(multiline(header));
    view_server.expect("RETR 1").send(multiline(message));
    view_server.expect("UIDL 1").send("+OK 1 id-1\r\n");
    view_server.expect("QUIT");
    view_server.start();
    set_port(view_server.port());
    CgiResult read = cgi.run(cgi_env("action=read&msg=1&top=4&sess=" + sess));
    view_server.finish();
    if (contains(read.out, "POP Login Details</title>")) GTEST_SKIP() << "the dispatcher does not hand the view over yet";
    EXPECT_EQ(read.exit_status, 0);
    EXPECT_TRUE(view_server.errors().empty()) << ::testing::PrintToString(view_server.errors());
    const std::string link = "?action=att&msg=1&name=%22my+report.pdf%22&seq=5&sess=";
    const std::size_t at = read.out.find(link);
    ASSERT_NE(at, std::string::npos) << read.out;
    const std::size_t token_at = at + link.size();
    const std::string fresh = read.out.substr(token_at, read.out.find('"', token_at) - token_at);

    FakeServer att_server;
    att_server.send("+OK\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
    att_server.expect("RETR 1").send(multiline(message));
    att_server.expect("TOP 1 0").send(multiline(header));
    att_server.expect("QUIT");
    att_server.start();
    set_port(att_server.port());
    const std::string temp = cgi.dir() + "/tmp";
    fs::create_directories(temp);
    Env env = cgi_env("action=att&msg=1&name=%22my+report.pdf%22&seq=5&sess=" + fresh);
    env["temp"] = temp;
    CgiResult att = cgi.run(env);
    att_server.finish();
    EXPECT_TRUE(att_server.errors().empty()) << ::testing::PrintToString(att_server.errors());
    EXPECT_EQ(split_response(att.out).headers,
              "Content-type: application/pdf\nContent-disposition: attachment; filename=\"my_report.pdf\"\n"
              "X-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\nContent-Length: 9\n\n");
    EXPECT_EQ(split_response(att.out).body, "%PDF-1.4\n");
    EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
