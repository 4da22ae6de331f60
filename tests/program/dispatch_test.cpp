/*
 * Tests the request start-up helpers and the session dispatcher. Layout widths, plain-browser
 * detection and script URL composition are checked against tables of cases. The dispatch tests
 * fill a DispatchTable with one recording handler and counting gates, then run queries through
 * dispatch_session_rows or dispatch_final_rows. They check which action is handed over, with which
 * argument values, and which requests are answered or dropped before any handler runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "program/dispatch.h"
#include "cgi/request.h"
#include "support/capture.h"

using namespace veskal;
using veskal::test::capture_output;

namespace {

TEST(Layout, WidthsFollowScreenResolution) {
    // In each case the subject width is half the page and the column is 15% of it rounded down:
    // 1004 gives 502 and 150.6, so 150.
    struct Case { int resolution, page, subject, column; } cases[] = {
        {0, 620, 310, 93}, {1, 780, 390, 117}, {2, 1004, 502, 150},
    };
    for (const auto& c : cases) {
        Settings s;
        s.ScreenResolution = c.resolution;
        derive_layout(s);
        EXPECT_EQ(s.PageWidth, c.page);
        EXPECT_EQ(s.SubjectWidth, c.subject);
        EXPECT_EQ(s.ColumnWidth, c.column);
    }
}

TEST(Startup, PlainBrowserDetection) {
    // OffByOne counts as plain only when a semicolon follows it, in any letter case: "(compatible;
    // OffByOne)" has none and is not plain.
    struct Case { const char* agent; bool plain; } cases[] = {
        {"Mozilla/3.0 (Win95)", true}, {"mozilla/2.02", true}, {"Mozilla/4.0 (compatible; OffByOne; x)", true},
        {"Mozilla/4.0 (compatible; OffByOne)", false}, {"Mozilla/4.0 (x; offbyone;)", true},
        {"Links (2.28; Linux)", true}, {"LYNX/2.9", true}, {"Mozilla/5.0 (X11)", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_plain_browser(c.agent), c.plain) << c.agent;
}

TEST(Startup, ScriptURLComposition) {
    // An absolute http(s) base or a path base wins; otherwise the script name is used only if it
    // starts with '/'. Unsafe characters are percent-encoded and the result is cut to 256
    // characters.
    struct Case { const char* base; std::string script_name; std::string url; } cases[] = {
        {"", "/cgi-bin/v.cgi", "/cgi-bin/v.cgi"},                 // a path on the browser's own host
        {"https://mail.example/v.cgi", "/cgi-bin/v.cgi", "https://mail.example/v.cgi"},
        {"HTTP://mail.example/v.cgi", "/x", "HTTP://mail.example/v.cgi"},
        {"/webmail/v.cgi", "/cgi-bin/v.cgi", "/webmail/v.cgi"},
        {"javascript:alert(1)", "/cgi-bin/v.cgi", "/cgi-bin/v.cgi"},  // not a URL we write
        {"", "", ""},
        {"", "v.cgi", ""},                                          // not a path
        {"", "/a b\"<x>", "/a%20b%22%3Cx%3E"},
        {"", "/" + std::string(300, 'a'), "/" + std::string(255, 'a')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(compose_script_url(c.base, c.script_name), c.url) << c.base << " " << c.script_name;
}

// The session actions dispatched against a table of recording handlers.
struct Recorded {
    int calls = 0;
    // Action::Count is the value before any call, and no case expects it, so a missed hand-over
    // cannot pass as a match.
    Action action = Action::Count;
    ActionArgs args;
};
// The handlers and gates are free functions, so what they see lives in these globals, which SetUp
// resets before every test.
Recorded recorded;
int gate_calls = 0;

void record(RequestContext&, Action a, const ActionArgs& args) {
    ++recorded.calls;
    recorded.action = a;
    recorded.args = args;
}
void pass_gate(RequestContext&) { ++gate_calls; }
bool yes(const RequestContext&) { return true; }

class DispatchRows : public ::testing::Test {
protected:
    void SetUp() override {
        recorded = {};
        gate_calls = 0;
        // Every action slot records, so any row that reaches its handler shows up in recorded,
        // whatever the action.
        for (auto& h : table.handlers) h = record;
        table.admin_gate = pass_gate;
        table.send_gate = pass_gate;
        // Admin checks always pass here, so admin rows fail only when their gate is absent.
        table.is_admin = yes;
        ctx.env.ScriptURL = "http://h/v.cgi";
        ctx.sess = "S";
        ctx.session = {"pop.example", "ann", "pw"};
    }
    // The parsed query is shared state, so it is cleared to keep one test's query from reaching
    // the next.
    void TearDown() override { cgi_parse_query(""); }
    // Runs the rows for a query; true when the request ended (a row handled it).
    veskal::test::Captured run(const char* query) {
        cgi_parse_query(query);
        std::string action(cgi_get("action").value_or(""));
        return capture_output([&] { dispatch_session_rows(ctx, action, table); });
    }
    DispatchTable table;
    RequestContext ctx;
};

TEST_F(DispatchRows, HandsOverWithItsValues) {
    struct Case {
        const char* query;
        Action action;
        int msg, top, startpos;
    } cases[] = {
        {"action=inbox&start=5&top=0&sess=S", Action::Inbox, 0, 0, 5},
        {"action=INBOX&sess=S", Action::Inbox, 0, 0, 1},
        {"action=inbox&start=-4&top=-1&sess=S", Action::Inbox, 0, 0, 0},
        {"action=read&msg=3&top=12&sess=S", Action::Read, 3, 12, 1},
        {"action=Source&msg=2&sess=S", Action::Source, 2, 0, 1},
        {"action=headers&msg=7&top=-3&sess=S", Action::Headers, 7, 0, 1},
        {"action=delete&msg=9&sess=S", Action::Delete, 9, 0, 1},
        {"action=send&sess=S", Action::Compose, 0, 0, 1},
        {"action=attach&sess=S", Action::Attach, 0, 0, 1},
        {"action=eaf&sess=S", Action::EditAddressBlock, 0, 0, 1},
        {"action=setup&sess=S", Action::Setup, 0, 0, 1},
    };
    for (const auto& c : cases) {
        // Reset per case because the check below needs exactly one call from this query alone.
        recorded = {};
        auto r = run(c.query);
        EXPECT_TRUE(r.ended) << c.query;
        ASSERT_EQ(recorded.calls, 1) << c.query;
        EXPECT_EQ(recorded.action, c.action) << c.query;
        EXPECT_EQ(recorded.args.msg, c.msg) << c.query;
        EXPECT_EQ(recorded.args.top, c.top) << c.query;
        EXPECT_EQ(recorded.args.startpos, c.startpos) << c.query;
    }
}

TEST_F(DispatchRows, ReplyAndForwardCarryTheMessageNumber) {
    for (const auto& [query, action] : {std::pair{"action=reply&msg=7&uid=x&sess=S", Action::Reply},
                                        std::pair{"action=reply&all=1&msg=7&sess=S", Action::Reply},
                                        std::pair{"action=forward&msg=7&sess=S", Action::Forward}}) {
        recorded = {};
        run(query);
        ASSERT_EQ(recorded.calls, 1) << query;
        EXPECT_EQ(recorded.action, action) << query;
        EXPECT_EQ(recorded.args.msg, 7) << query;
    }
}

TEST_F(DispatchRows, ChecksBeforeHandOver) {
    // Purge is answered by the dispatcher itself with a message, not by a handler.
    auto purge = run("action=purge&sess=S");
    EXPECT_TRUE(purge.ended);
    EXPECT_NE(purge.text.find("<b>Purge spam not implemented yet</b>"), std::string::npos);

    // A delete of message 0 is refused with an error page before its handler.
    auto bad_delete = run("action=delete&msg=0&sess=S");
    EXPECT_NE(bad_delete.text.find("<b>Unknown error deleting message(s)</b>"), std::string::npos);
    EXPECT_EQ(recorded.calls, 0);

    // A bad attachment request ends with no output at all.
    for (const char* q : {"action=att&msg=0&seq=1&sess=S", "action=att&msg=2&sess=S"}) {
        auto att = run(q);
        EXPECT_TRUE(att.ended) << q;
        EXPECT_EQ(att.text, "") << q;
    }
    EXPECT_EQ(recorded.calls, 0);

    // With no SMTP server set, sendmail stops before its gate, so gate_calls stays 0.
    ctx.settings.SMTPServer = "";
    auto no_smtp = run("action=sendmail&sess=S");
    EXPECT_NE(no_smtp.text.find("<b>Outbound SMTP server isn't configured</b>"), std::string::npos);
    EXPECT_EQ(gate_calls, 0);
}

TEST_F(DispatchRows, FallsThroughToTheLastRows) {
    // "read" with msg 0 and unknown actions return to the caller, which shows the login page.
    for (const char* q : {"action=read&msg=0&sess=S", "action=bogus&sess=S"}) {
        auto r = run(q);
        EXPECT_FALSE(r.ended) << q;
        EXPECT_EQ(recorded.calls, 0) << q;
    }
    // An administrator action whose gate is not present is never handed over.
    table.admin_gate = nullptr;
    for (const char* q : {"action=eif&sess=S", "action=eaf&sess=S", "action=esf&sess=S", "action=update&sess=S"}) {
        EXPECT_FALSE(run(q).ended) << q;
    }
    EXPECT_EQ(recorded.calls, 0);
}

TEST_F(DispatchRows, GatesRunBeforeTheAction) {
    run("action=esf&sess=S");
    // The gate count builds up over both runs: the admin gate makes 1, then the send gate makes 2.
    EXPECT_EQ(gate_calls, 1);
    EXPECT_EQ(recorded.action, Action::EditSpamBlock);
    run("action=sendmail&sess=S");
    EXPECT_EQ(gate_calls, 2);
    EXPECT_EQ(recorded.action, Action::SendMail);
}

// The send of a kept message comes without a session, so it is one of the last
// rows, and passes the checks of every send before its handler.
TEST_F(DispatchRows, KeptMessageSendPassesTheSendChecks) {
    // The query is parsed first so the final rows see this request's values.
    cgi_parse_query("action=resend");
    capture_output([&] { dispatch_final_rows(ctx, "resend", table); });
    EXPECT_EQ(gate_calls, 1);
    EXPECT_EQ(recorded.action, Action::Resend);

    recorded = {};
    ctx.settings.SMTPServer = "";
    auto no_smtp = capture_output([&] { dispatch_final_rows(ctx, "resend", table); });
    EXPECT_NE(no_smtp.text.find("<b>Outbound SMTP server isn't configured</b>"), std::string::npos);
    // Still 1 from the first send: the SMTP check comes before the gate, so the second send never
    // reaches it.
    EXPECT_EQ(gate_calls, 1);
    EXPECT_EQ(recorded.calls, 0);
}

}  // namespace
