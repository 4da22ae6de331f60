// The delete action against a scripted POP3 server: the confirmation page,
// single and multiple delete with their command order, the refusals, and the
// unique ids that keep a delete on the message the user saw.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app/context.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/request.h"
#include "pages/delete.h"
#include "support/scratch_dir.h"
#include "support/policy_line.h"
#include "support/text_util.h"
#include "support/capture.h"
#include "support/stdin_redirect.h"
#include "support/cgi_process.h"
#include "support/fake_server.h"
#include "support/page_fixture.h"

using namespace veskal;
using veskal::test::capture_output;
using veskal::test::StdinFrom;
using veskal::test::FakeServer;
using Lines = std::vector<std::string>;
// A command the client must send and the server's reply ("" for none).
using Dialogue = std::vector<std::pair<std::string, std::string>>;

namespace {

namespace fs = std::filesystem;

using veskal::test::contains;

// The boundary is shared by the bodies boxes() builds and by run()'s default content type. The two
// must match for the form fields to be found.
const std::string kBoundary = "----D4";

// serve() sends the greeting on its own, so a login dialogue starts at USER.
const Dialogue kLogin = {{"USER ann", "+OK\r\n"}, {"PASS pw", "+OK logged in\r\n"}};

// Takes the left dialogue by value so it can append to it and return it, letting scripts chain as
// kLogin + Dialogue{...}.
Dialogue operator+(Dialogue a, const Dialogue& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fixture for the delete action. Each test signs in user ann with a fresh session token, logs to a
// CSV file in its scratch directory, and points the client at a scripted POP3 server.
class DeleteTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        // sign_in fills the context for ann; session_renew then issues the token that run()
        // appends to every query as sess.
        veskal::test::sign_in(ctx_, dir_);
        // The log lives in the scratch directory so CheckedBoxesNewestFirst can read the DELE
        // entries back.
        ctx_.paths.LogFile = (dir_ / "VESKAL.csv").string();
        ctx_.sess = session_renew(ctx_);
    }
    void TearDown() override {
        // Clears the CGI content variables and the parsed query so that no request state carries
        // into the next test.
        for (const char* name : {"CONTENT_TYPE", "CONTENT_LENGTH"}) ::unsetenv(name);
        cgi_parse_query("");
    }

    // Plays the greeting and the dialogue; the server then records whatever
    // else comes until the client closes.
    void serve(const Dialogue& dialogue) {
        // The greeting must come before any command.
        server_.send("+OK ready\r\n");
        for (const auto& [command, reply] : dialogue) {
            // An empty reply (as for QUIT) sends nothing and leaves the client to close.
            server_.expect(command);
            if (!reply.empty()) server_.send(reply);
        }
        server_.start();
        // The client is pointed at the server only after start(), once its port is known.
        ctx_.settings.POPPort = server_.port();
    }

    // Runs the action for the query (and a posted body) and returns its output.
    std::string run(const std::string& query, int msg, const std::string* body = nullptr,
                    const std::string& content_type = "multipart/form-data; boundary=" + kBoundary) {
        // The token goes last, so links on the page reproduce the query followed by "&sess=".
        cgi_parse_query(query + "&sess=" + ctx_.sess);
        ActionArgs args;
        args.msg = msg;
        std::optional<StdinFrom> input;
        // A body turns the request into a POST of that byte length. StdinFrom feeds the body as
        // standard input until run() returns and the optional is destroyed.
        if (body) {
            ctx_.env.method = "POST";
            ctx_.env.cgi.content_type = content_type;
            ctx_.env.cgi.content_length = std::to_string(body->size());
            input.emplace(*body);
        }
        auto captured = capture_output([&] { delete_action(ctx_, Action::Delete, args); });
        EXPECT_TRUE(captured.ended);
        return captured.text;
    }

    // The lines the client sent, after it has gone.
    Lines sent() {
        // finish waits for the client to close and returns the lines it sent. Any departure from
        // the scripted commands shows up in errors().
        Lines lines = server_.finish();
        EXPECT_TRUE(server_.errors().empty()) << ::testing::PrintToString(server_.errors());
        return lines;
    }

    static std::string location(const std::string& page) { return veskal::test::header_value(page, "Location"); }

    veskal::test::ScratchDir scratch_{"veskal-delete"};
    fs::path dir_;
    RequestContext ctx_;
    FakeServer server_;
};

// A header-only TOP reply ending in the "." line. Its Subject is full of HTML-significant
// characters so that escaping on the confirmation page is checked.
const std::string kHeader =
    "+OK\r\nFrom: \"Ann\" <ann@example.org>\r\nSubject: <i>Hi</i> & \"bye\"\r\n"
    "Date: Fri, 5 Jan 2024 09:30:00 +0000\r\n\r\n.\r\n";

// Without confirm=yes, the action only reads the header with "TOP 3 0" and shows a confirmation
// link; no DELE is sent.
TEST_F(DeleteTest, ConfirmationPage) {
    serve(kLogin + Dialogue{{"STAT", "+OK 5 900\r\n"}, {"TOP 3 0", kHeader}, {"QUIT", ""}});
    std::string page = run("action=delete&msg=3&start=1&top=3", 3);
    EXPECT_EQ(sent(), (Lines{"USER ann", "PASS pw", "STAT", "TOP 3 0", "QUIT"}));
    const std::string& s = ctx_.sess;
    // The confirmation link repeats the query with sess and then confirm=yes appended. The date
    // loses its weekday and its zone.
    EXPECT_EQ(page,
              "Content-type: text/html; charset=utf-8\r\n" + kCspCrlf + "\r\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Delete Message</title>\n"
              "<link TYPE=\"text/css\" HREF=\"/css/VESKAL.css\" REL=\"stylesheet\" TITLE=\"standard\">\n</head>\n<body>\n<main>\n<h1 class=\"vh\">Delete Message</h1>\n"
              "<center><br><br><br><b><small><a href=\"http://h/v.cgi?action=delete&msg=3&start=1&top=3&sess=" + s +
              "&confirm=yes\">\n"
              "Click to confirm deletion of message 3</a><p>Subject: &lt;i&gt;Hi&lt;/i&gt; &amp; &quot;bye&quot;"
              "<p>Sender: <a class=\"a\" href=\"mailto:ann@example.org\" title=\"ann@example.org\">Ann</a>"
              "<p>Date: 5 Jan 2024 09:30:00 "
              "</a></small><br><br>\n<a href=\"javascript:history.back()\">Go Back</a>&nbsp;&nbsp;&nbsp;"
              "<a href=\"http://h/v.cgi?action=inbox&msg=0&sess=" + s + "\">Inbox</a>\n</b></main></body></html>");
}

TEST_F(DeleteTest, ConfirmationRefusals) {
    struct Case {
        const char* what;
        Dialogue dialogue;
        std::string message;
        bool links;  // the error page offers Inbox and Logout
    } cases[] = {
        {"beyond the mailbox", kLogin + Dialogue{{"STAT", "+OK 5 900\r\n"}}, "Message delete out of range", false},
        {"wrong password", {{"USER ann", "+OK\r\n"}, {"PASS pw", "-ERR [AUTH] Authentication failed\r\n"}},
         "Invalid userid/password or mailserver is busy - refresh or retry (F5)", true},
        {"locked", {{"USER ann", "+OK\r\n"}, {"PASS pw", "-ERR [IN-USE] locked\r\n"}},
         "Remote mailbox is locked busy - refresh/retry (F5) in a few seconds", true},
    };
    // Each case builds its own server, so the fixture's server_ is not used here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server;
        server.send("+OK\r\n");
        // expect returns the server itself, so the reply can be chained onto each expected
        // command.
        for (const auto& [command, reply] : c.dialogue) server.expect(command).send(reply);
        server.start();
        ctx_.settings.POPPort = server.port();
        std::string page = run("action=delete&msg=7&start=1&top=7", 7);
        server.finish();
        EXPECT_TRUE(server.errors().empty());
        EXPECT_TRUE(contains(page, "<h4><b>" + c.message + "</b></h4>")) << page;
        EXPECT_TRUE(contains(page, "</body></html>"));
        // The Inbox and Logout links appear only for the two login failures.
        EXPECT_EQ(contains(page, "?action=logout&sess=" + ctx_.sess), c.links);
    }
}

TEST_F(DeleteTest, RequestsThatNameNoDeletion) {
    // Refused before any connection: the port leads nowhere.
    ctx_.settings.POPPort = 1;
    // An empty, zero or bare range, or any confirm other than yes, is refused with the same
    // message before any connection.
    for (const char* query : {"action=delete&msg=3&range=0", "action=delete&msg=3&range=", "action=delete&msg=3&range",
                              "action=delete&msg=3&confirm=no", "action=delete&msg=3&confirm="}) {
        SCOPED_TRACE(query);
        EXPECT_TRUE(contains(run(query, 3), "<h4><b>Unknown error deleting message(s)</b></h4>"));
    }
    // Only confirm=yes goes on to connect, and port 1 turns that into the connection error.
    EXPECT_TRUE(contains(run("action=delete&msg=3&confirm=yes", 3),
                         "<h4><b>Can't connect to remote server on specified port</b></h4>"));
}

TEST_F(DeleteTest, SingleDeleteAndWhereTheInboxResumes) {
    struct Case {
        const char* query;
        bool newest_first;
        const char* resume;  // the redirect's start and top
    } cases[] = {
        {"action=delete&msg=10&start=5&top=4&confirm=YES", true, "start=5&top=9"},
        {"action=delete&msg=10&start=5&top=12&confirm=yes", true, "start=5&top=12"},
        {"action=delete&msg=10&start=0&top=-3&confirm=yes", true, "start=0&top=9"},
        {"action=delete&msg=10&top=12&confirm=yes", false, "start=1&top=12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        FakeServer server;
        server.send("+OK\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
        server.expect("DELE 10").send("+OK marked\r\n").expect("QUIT");
        server.start();
        ctx_.settings.POPPort = server.port();
        // These tests use NewMessagesFirst 2 for newest first and 1 for oldest first.
        ctx_.settings.NewMessagesFirst = c.newest_first ? 2 : 1;
        std::string page = run(c.query, 10);
        // A single delete sends DELE right after login, without STAT.
        EXPECT_EQ(server.finish(), (Lines{"USER ann", "PASS pw", "DELE 10", "QUIT"}));
        std::string to = location(page);
        EXPECT_TRUE(to.starts_with(std::string("http://h/v.cgi?action=inbox&") + c.resume + "&sess=")) << page;
        // A fresh token that opens for the same session.
        std::string token = to.substr(to.find("&sess=") + 6);
        EXPECT_NE(token, ctx_.sess);
        // The new token must decode with the same key and client address back to user ann.
        auto fields = session_open(token, "127.0.0.1", ctx_.paths.KeyFile);
        ASSERT_TRUE(fields);
        EXPECT_EQ(fields->userid, "ann");
    }
}

// Builds a multipart body of checkbox fields. A name is a message number, and its value is "on" or
// that message's unique id.
std::string boxes(const std::vector<std::pair<std::string, std::string>>& checked) {
    return veskal::test::multipart_body(kBoundary, checked);
}

TEST_F(DeleteTest, CheckedBoxesNewestFirst) {
    // STAT counts 41. From msg 40 newest first with range 17, the walk covers 40 down to 24, so
    // box 41 and "chkall" are ignored. Boxes are deleted top down, each DELE followed by a NOOP,
    // and two more NOOPs precede QUIT.
    serve(kLogin + Dialogue{{"STAT", "+OK 41 900\r\n"}, {"DELE 38", "+OK\r\n"}, {"NOOP", "+OK\r\n"},
                            {"DELE 25", "+OK\r\n"}, {"NOOP", "+OK\r\n"}, {"NOOP", "+OK\r\n"}, {"NOOP", "+OK\r\n"},
                            {"QUIT", ""}});
    // The page holds 40 down to 24: box 41 is not on it.
    std::string body = boxes({{"chkall", "on"}, {"38", "on"}, {"25", "on"}, {"41", "on"}});
    std::string page = run("action=delete&msg=40&range=17&start=40&top=-2", 40, &body);
    EXPECT_EQ(sent(), (Lines{"USER ann", "PASS pw", "STAT", "DELE 38", "NOOP", "DELE 25", "NOOP", "NOOP", "NOOP", "QUIT"}));
    // top=-2 in the query comes back as top=0 in the redirect.
    EXPECT_TRUE(location(page).starts_with("http://h/v.cgi?action=inbox&start=40&top=0&sess=")) << page;
    // Each DELE is logged; NOOP is not.
    std::string log = read_file(ctx_.paths.LogFile);
    EXPECT_TRUE(contains(log, "\"DELE 38\"")) << log;
    EXPECT_TRUE(contains(log, "\"DELE 25\""));
    EXPECT_FALSE(contains(log, "NOOP"));
}

// Oldest first, the page runs up from 40 for 17 messages (40 to 56). Boxes 38 and 25 lie below it
// and 57 above it, so only 56 is deleted.
TEST_F(DeleteTest, CheckedBoxesOldestFirstWalkUpFromThePageStart) {
    ctx_.settings.NewMessagesFirst = 1;
    serve(kLogin + Dialogue{{"STAT", "+OK 60 900\r\n"}, {"DELE 56", "+OK\r\n"}, {"NOOP", "+OK\r\n"},
                            {"NOOP", "+OK\r\n"}, {"NOOP", "+OK\r\n"}, {"QUIT", ""}});
    std::string body = boxes({{"38", "on"}, {"25", "on"}, {"56", "on"}, {"57", "on"}});
    run("action=delete&msg=40&range=17&start=40&top=56", 40, &body);
    EXPECT_EQ(sent(), (Lines{"USER ann", "PASS pw", "STAT", "DELE 56", "NOOP", "NOOP", "NOOP", "QUIT"}));
}

TEST_F(DeleteTest, CheckedBoxesFromAFormEncodedPostMatchWholeNames) {
    serve(kLogin + Dialogue{{"STAT", "+OK 17 900\r\n"}, {"DELE 1", "+OK\r\n"}, {"NOOP", "+OK\r\n"},
                            {"NOOP", "+OK\r\n"}, {"NOOP", "+OK\r\n"}, {"QUIT", ""}});
    std::string body = "chkall=on&1=on";  // box "1" is not box "17" or "10"
    // The same walk with an urlencoded body instead of multipart.
    run("action=delete&msg=17&range=17&start=17&top=17", 17, &body, "application/x-www-form-urlencoded");
    EXPECT_EQ(sent(), (Lines{"USER ann", "PASS pw", "STAT", "DELE 1", "NOOP", "NOOP", "NOOP", "QUIT"}));
}

// A msg and range near 2^31 walk at most one page of the mailbox the server
// counts, without overflow, even when the server counts INT_MAX messages.
TEST_F(DeleteTest, CheckedBoxesHugeNumbersWalkOnePageAtMost) {
    struct Case {
        const char* name;
        int newest;
        const char* count;
        Lines deletes;
    };
    // A small mailbox (5 messages) deletes nothing, not even box 3, since msg lies beyond it. With
    // INT_MAX messages the walk is capped at 100 numbers: newest first it reaches 2147482901 but
    // not 2147482900, oldest first 2147483099 but not 2147483100.
    const Case cases[] = {
        {"newest first, small mailbox", 2, "5", {}},
        {"oldest first, small mailbox", 1, "5", {}},
        {"newest first, INT_MAX messages", 2, "2147483647", {"DELE 2147483000", "DELE 2147482901"}},
        {"oldest first, INT_MAX messages", 1, "2147483647", {"DELE 2147483000", "DELE 2147483099"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.send("+OK ready\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
        server.expect("STAT").send(std::string("+OK ") + c.count + " 0\r\n");
        // DELE and NOOP answered as they come; the server records them all.
        for (std::size_t i = 0; i < c.deletes.size() * 2 + 2; ++i) server.send("+OK\r\n");
        server.start();
        ctx_.settings.POPPort = server.port();
        ctx_.settings.NewMessagesFirst = c.newest;
        std::string body = boxes({{"2147483000", "on"}, {"2147482901", "on"}, {"2147483099", "on"},
                                  {"2147482900", "on"}, {"2147483100", "on"}, {"3", "on"}});
        const auto start = std::chrono::steady_clock::now();
        run("action=delete&msg=2147483000&range=2147483647&start=1&top=1", 2147483000, &body);
        // The five-second bound shows the walk does not step through numbers up to 2^31.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        Lines deletes;
        for (const std::string& line : server.finish())
            if (line.starts_with("DELE")) deletes.push_back(line);
        EXPECT_EQ(deletes, c.deletes);
    }
}

TEST_F(DeleteTest, CheckedBoxesRefusedLogin) {
    // The checked-box path reports a refused login with its own message, unlike the confirmation
    // path.
    serve({{"USER ann", "+OK\r\n"}, {"PASS pw", "-ERR no\r\n"}});
    std::string body = boxes({{"3", "on"}});
    std::string page = run("action=delete&msg=3&range=17&start=3&top=3", 3, &body);
    // sent() is called only to wait for the client and check the server's errors.
    sent();
    EXPECT_TRUE(contains(page, "<h4><b>Can't access the mailbox - it may be busy</b></h4>"));
}

// ---- Unique ids: another client deleted mail since the inbox page was made ------------------

TEST_F(DeleteTest, SingleDeleteFollowsTheUniqueId) {
    struct Case {
        const char* what;
        Dialogue lookup;
        const char* dele;  // nullptr: nothing deleted
    } cases[] = {
        {"still in place", {{"UIDL 5", "+OK 5 abc\r\n"}}, "DELE 5"},
        {"moved down", {{"UIDL 5", "+OK 5 other\r\n"}, {"UIDL", "+OK\r\n1 x\r\n3 abc\r\n5 other\r\n.\r\n"}}, "DELE 3"},
        {"gone", {{"UIDL 5", "-ERR no such message\r\n"}, {"UIDL", "+OK\r\n1 x\r\n3 y\r\n.\r\n"}}, nullptr},
        {"server without UIDL", {{"UIDL 5", "-ERR unknown command\r\n"}, {"UIDL", "-ERR unknown command\r\n"}}, "DELE 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server;
        server.send("+OK\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
        Lines expected = {"USER ann", "PASS pw"};
        for (const auto& [command, reply] : c.lookup) {
            server.expect(command).send(reply);
            expected.push_back(command);
        }
        if (c.dele) {
            server.expect(c.dele).send("+OK\r\n");
            expected.push_back(c.dele);
        }
        server.expect("QUIT");
        expected.push_back("QUIT");
        server.start();
        ctx_.settings.POPPort = server.port();
        std::string page = run("action=delete&msg=5&start=5&top=5&confirm=yes&uid=abc", 5);
        EXPECT_EQ(server.finish(), expected);
        EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
        // The redirect is the same whether or not anything was deleted.
        EXPECT_TRUE(location(page).starts_with("http://h/v.cgi?action=inbox&start=5&top=5&sess="));
    }
}

TEST_F(DeleteTest, ConfirmationShowsTheMessageThatCarriesTheId) {
    serve(kLogin + Dialogue{{"STAT", "+OK 3 900\r\n"},
                            {"UIDL 5", "-ERR no such message\r\n"},
                            {"UIDL", "+OK\r\n1 x\r\n2 a+b&c\r\n3 y\r\n.\r\n"},
                            {"TOP 2 0", kHeader},
                            {"QUIT", ""}});
    // UIDL 5 fails in a mailbox of 3, and the listing finds "a+b&c" at number 2. The confirmation
    // therefore names message 2, and its link carries the id percent-encoded again.
    std::string page = run("action=delete&msg=5&start=5&top=5&uid=a%2Bb%26c", 5);
    sent();
    EXPECT_TRUE(contains(page, "?action=delete&msg=2&start=5&top=5&sess=" + ctx_.sess + "&uid=a%2Bb%26c&confirm=yes\""))
        << page;
    EXPECT_TRUE(contains(page, "Click to confirm deletion of message 2</a>"));
}

TEST_F(DeleteTest, ConfirmationForAMessageThatHasGone) {
    // The id "abc" is missing from the listing, so out of range is reported, and neither TOP nor
    // QUIT is scripted.
    serve(kLogin + Dialogue{{"STAT", "+OK 3 900\r\n"}, {"UIDL 2", "+OK 2 other\r\n"}, {"UIDL", "+OK\r\n2 other\r\n.\r\n"}});
    std::string page = run("action=delete&msg=2&start=2&top=2&uid=abc", 2);
    sent();
    EXPECT_TRUE(contains(page, "<h4><b>Message delete out of range</b></h4>"));
}

TEST_F(DeleteTest, CheckedBoxesFollowTheirIds) {
    // The listing is asked once; "u25" has gone, "u38" moved to 36, a box
    // without an id keeps its number.
    serve(kLogin + Dialogue{{"STAT", "+OK 40 900\r\n"}, {"UIDL", "+OK\r\n30 a\r\n36 u38\r\n.\r\n"},
                            {"DELE 36", "+OK\r\n"}, {"NOOP", "+OK\r\n"}, {"DELE 30", "+OK\r\n"}, {"NOOP", "+OK\r\n"},
                            {"NOOP", "+OK\r\n"}, {"NOOP", "+OK\r\n"}, {"QUIT", ""}});
    // Box values carry the ids; "on" means the box has no id and keeps its number.
    std::string body = boxes({{"38", "u38"}, {"30", "on"}, {"25", "u25"}});
    run("action=delete&msg=40&range=17&start=40&top=40", 40, &body);
    // Only the full listing is asked, never UIDL n, and deletions still run top down, 36 then 30.
    EXPECT_EQ(sent(), (Lines{"USER ann", "PASS pw", "STAT", "UIDL", "DELE 36", "NOOP", "DELE 30", "NOOP", "NOOP", "NOOP",
                             "QUIT"}));
}

}  // namespace
