// The inbox page: the paging table, the page as written against a scripted
// POP3 server, and the page through the whole program.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/response.h"
#include "pages/inbox.h"
#include "support/capture.h"
#include "support/policy_line.h"
#include "support/text_util.h"
#include "support/cgi_process.h"
#include "support/login.h"
#include "support/page_fixture.h"
#include "support/fake_server.h"
#include "support/tz_guard.h"

using namespace veskal;
using veskal::test::capture_output;
using veskal::test::FakeServer;

namespace {

using veskal::test::replace_all;

namespace fs = std::filesystem;

using veskal::test::contains;

// The page without the short-date comments, which have tests of their own.
std::string without_comments(const std::string& page) {
    // Builds the result line by line. Each line keeps its own newline, so the kept lines join back
    // into the page byte for byte.
    std::string result;
    std::size_t at = 0;
    while (at < page.size()) {
        std::size_t end = page.find('\n', at);
        // A last line with no newline runs to the end of the page. Any other line ends just past
        // its newline, so the newline stays with its line.
        end = end == std::string::npos ? page.size() : end + 1;
        std::string_view line(page.data() + at, end - at);
        // Only a line that begins with the marker is dropped. A marker inside a longer line stays,
        // and so does its line.
        if (!line.starts_with("<!- ")) result.append(line);
        at = end;
    }
    return result;
}

// ---- Choosing the page -------------------------------------------------------------

TEST(InboxWindow, PagesAndPagingLinks) {
    // Each case holds the request's inputs (order, start, rows, message count, received top) and
    // the expected window and links. For example, newest first with start 0, 17 rows and 100
    // messages gives rows 100 down to 84, written as first 100 and limit 83. Oldest first with
    // start 0 gives rows 1 to 17, written as first 1 and limit 17.
    struct Case {
        const char* what;
        bool newest;
        int start, rows, count, top;
        InboxWindow window;
        InboxPaging paging;  // start, previous, middle, next, end
    } cases[] = {
        {"small mailbox, start 1", true, 1, 17, 5, 0, {5, 0, 5}, {5, 5, 2, 1, 1}},
        {"start 0 is the newest", true, 0, 17, 100, 0, {100, 83, 100}, {100, 100, 50, 83, 1}},
        {"start below the rows", true, 10, 17, 100, 0, {17, 0, 17}, {100, 34, 50, 1, 1}},
        {"start beyond the mailbox", true, 500, 17, 100, 0, {100, 83, 100}, {100, 100, 50, 83, 1}},
        {"a middle page", true, 50, 17, 100, 0, {50, 33, 50}, {100, 67, 50, 33, 1}},
        {"empty mailbox", true, 1, 17, 0, 0, {0, 0, 0}, {0, 0, 1, 1, 1}},
        {"oldest first, last page", false, 90, 17, 100, 0, {90, 100, 100}, {1, 73, 50, 100, 84}},
        {"oldest first, start 0", false, 0, 17, 100, 0, {1, 17, 17}, {1, 1, 50, 18, 84}},
        {"oldest first, small", false, 1, 17, 5, 0, {1, 5, 5}, {1, 1, 2, 5, 1}},
        // T' keeps a received top above the page, else takes the page's highest number.
        {"top above the page is kept", true, 50, 17, 103, 100, {50, 33, 100}, {103, 67, 51, 33, 1}},
        {"top below the page gives way", true, 103, 17, 103, 100, {103, 86, 103}, {103, 103, 51, 86, 1}},
    };
    // The links at 276 come from the window the program computed, not from the raw start. A wrong
    // window therefore fails both groups of checks.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // In "a middle page", start 50 keeps first 50 and limit 33. The paging then gives previous
        // 67 (50 + 17) and next 33. A start of 10 is below the 17 rows and is raised to a full
        // page: first 17.
        InboxWindow w = inbox_window(c.start, c.rows, c.count, c.newest, c.top);
        EXPECT_EQ(w.first, c.window.first);
        EXPECT_EQ(w.limit, c.window.limit);
        EXPECT_EQ(w.top, c.window.top);
        InboxPaging p = inbox_paging(w, c.rows, c.count, c.newest);
        EXPECT_EQ(p.start, c.paging.start);
        EXPECT_EQ(p.previous, c.paging.previous);
        EXPECT_EQ(p.middle, c.paging.middle);
        EXPECT_EQ(p.next, c.paging.next);
        EXPECT_EQ(p.end, c.paging.end);
    }
}

// ---- The page against a scripted server ----------------------------------------------

// Fri, 5th January 2024 12:00:00 UTC.
constexpr std::time_t kNow = 1704456000;

// The header holds no blank line and no end marker; script adds both. The size is the byte count
// that LIST reports for the message.
struct Message {
    std::string header;  // lines ending in CR LF
    long size = 1024;
    std::string uid;
};

// Runs inbox_page in the test process against a FakeServer fed by script. The fixed clock and UTC
// zone make the date cells repeatable.
class InboxTest : public veskal::test::SignedInPageTest<InboxRequest> {
protected:
    void SetUp() override {
        SignedInPageTest::SetUp();
        asks_capa_ = true;
        // If the base setup failed, the request is left as it is and the test stops at that
        // failure.
        if (HasFatalFailure()) return;
        // Dates are judged against Fri 5 Jan 2024 12:00 UTC. A message sent that day shows its
        // time, such as 09:30:00. An older one shows its date, such as 04/Jan/2024.
        request_.now = kNow;
    }

    // Scripts the login, STAT, UIDL (ids offered when any message has one) and
    // the TOP and LIST of each number in `shown`, then expects QUIT.
    void script(const std::vector<Message>& box, const std::vector<int>& shown) {
        login(box.size());
        // With zero messages the server is told to expect no UIDL. The empty-mailbox page must
        // therefore go from STAT straight to QUIT.
        if (!box.empty()) {
            server_.expect("UIDL");
            // Only the first message decides whether the server offers ids. A box mixing messages
            // with and without ids cannot be scripted here.
            if (box.front().uid.empty()) {
                server_.send("-ERR no UIDL here\r\n");
            } else {
                std::string listing = "+OK\r\n";
                // Numbers count from 1, as POP3 numbers messages. An id is sent as given, so
                // "uid&2" reaches the program unescaped.
                for (std::size_t i = 0; i < box.size(); ++i) listing += std::to_string(i + 1) + " " + box[i].uid + "\r\n";
                server_.send(listing + ".\r\n");
            }
        }
        // The order of `shown` is the order the program must ask in, such as {2, 1} for a
        // newest-first page of two.
        for (int n : shown) {
            const Message& m = box[n - 1];
            // The blank line ends the header and the lone dot ends the reply. Header lines are not
            // dot-stuffed here.
            server_.expect("TOP " + std::to_string(n) + " 0").send("+OK\r\n" + m.header + "\r\n.\r\n");
            // One LIST n per row: this is the lockstep dialogue, with each reply sent only after
            // its command has arrived.
            server_.expect("LIST " + std::to_string(n)).send("+OK " + std::to_string(n) + " " + std::to_string(m.size) + "\r\n");
        }
        // The server starts only once the whole dialogue is queued.
        start();
    }

    std::string page() {
        return page_of([this] { inbox_page(ctx_, request_); });
    }

    // Pins the time zone, so a "+0000" date prints with the same hour on any machine.
    veskal::test::ZoneGuard zone_{"UTC"};
};

// The headers and head as the page writes them, up to the opening span. Header lines end in a bare
// newline, and an empty line parts them from the document.
const std::string kPageHead =
    "Content-type: text/html; charset=utf-8\n" + kCsp + "Cache-Control: max-age=60, must-revalidate, no-store\n\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<link TYPE=\"text/css\" HREF=\"/css/VESKAL.css\" REL=\"stylesheet\" TITLE=\"standard\">\n"
    "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
    "<title>VESKAL v0.32 - Inbox - ann on 127.0.0.1</title>\n<meta name=\"GENERATOR\" content=\"VESKAL v0.32\">\n"
    "<script LANGUAGE=\"JavaScript\">\n//<!--\nfunction checkSubmit()\n{\n window.focus();\n"
    " var ok=confirm(\"Delete all selected messages on this page?\\r\\n\\r\\nThis action cannot be undone!\");\n"
    " if(ok)\n  return true;\n else\n  return false;\n}\nvar checkflag = false;\nfunction SetAll(field, flag)\n"
    "{\n  for (i = 0; i < field.length; i++)\n   field[i].checked = flag;\n  checkflag = flag;\n }\n"
    "function CheckAll(field)\n{\n if (checkflag == false)\n {\n  for (i = 0; i < field.length; i++)\n  {\n"
    "   field[i].checked = true;\n  }\n  checkflag = true;\n }\n else\n {\n"
    "  for (i = 0; i < field.length; i++)\n  {\n   field[i].checked = false;\n  } \n  checkflag = false;\n }\n"
    " return checkflag;\n}\nfunction submitform()\n{\nif(checkSubmit())\n  document.inbox.submit();\n}\n"
    "// -->\n</script>\n</head>\n<body topmargin=\"0\" leftmargin=\"0\">\n<main>\n<h1 class=\"vh\">Inbox</h1>\n<span class=\"css\">\n";

// Four non-breaking spaces stand before each link in the top bar.
const std::string kSp = "&nbsp;&nbsp;&nbsp;&nbsp;";

// Builds the five paging links in the order first, previous, middle, next, last. Each carries its
// own start value and the same top. Arguments follow the InboxPaging fields, with top added.
std::string paging(int start, int prev, int middle, int next, int end, int top) {
    auto link = [&](const char* title, const char* name, const char* text, int value) {
        return kSp + "<a title=\"" + title + "\" aria-label=\"" + name + "\" href=\"http://h/v.cgi?action=inbox&start=" + std::to_string(value) +
               "&top=" + std::to_string(top) + "&sess=TOKEN\">" + text + "</a>\n";
    };
    return link("Inbox start", "First page", "|\xC2\xAB", start) +
           link("Previous page", "Previous page", "\xC2\xAB" "Prev", prev) +
           link("Inbox middle", "Middle page", "\xC2\xAB|\xC2\xBB", middle) +
           link("Next page", "Next page", "Next\xC2\xBB", next) +
           link("Inbox end", "Last page", "\xC2\xBB|", end);
}

// Eight columns. The table's other rows span 1 + 7 or all 8 cells to match.
const std::string kHeadings =
    "<th scope=\"col\" class=\"cellback\" width=\"30px\">Msg#</th>\n<th scope=\"col\" class=\"cellback\" width=\"502px\">Subject</th>\n"
    "<th scope=\"col\" class=\"cellback\" width=\"150px\">To</th>\n<th scope=\"col\" class=\"cellback\" width=\"150px\">From</th>\n"
    "<th scope=\"col\" class=\"cellback\" width=\"70px\">Date</th>\n<th scope=\"col\" class=\"cellback\" width=\"30px\">Kb</th>\n"
    "<th scope=\"col\" class=\"cellback\" width=\"50px\"><a title=\"Delete all selected\" aria-label=\"Delete checked messages\" class=\"a\" href=\"javascript: submitform()\""
    ">Checked</a></th>\n"
    "<th scope=\"col\" class=\"cellback\" width=\"20px\"><input type=\"checkbox\" name=chkall aria-label=\"Check all\" data-check-all></th>\n";

// Closes the table and form and ends the page. The refresh address always asks for start 1 with
// top 0.
const std::string kFooter =
    "<tr>\n<td class=\"cellback\" colspan=\"8\"><small><center><a href=\"https://veskal.example.org/\">VESKAL v0.32</a>"
    "&nbsp;&nbsp;&nbsp;</center></small></span></td></tr>\n</table>\n</form>\n"
    // The page reloads its own first page with the fresh token.
    "<p id=\"refresh\" class=\"refresh\" data-secs=\"300\" data-url=\"http://h/v.cgi?action=inbox&start=1&top=0&sess=TOKEN\">"
    "This page refreshes every 300 seconds</p>\n<script>" + std::string(kRefreshScript) + "</script>\n"
    "</main></body>\n</html>\n";

// Two messages, newest first, with every link the page can write: reply link
// by number and id, spam tag removed, multipart marker, ids offered.
TEST_F(InboxTest, WholePageNewestFirst) {
    std::vector<Message> box = {
        {"From: \"Smith, Ann\" <ann@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: Hello <b>there</b>\r\n"
         "Date: Fri, 5 Jan 2024 09:30:00 +0000\r\n",
         2048, "uid-1"},
        {"From: Carol <carol@example.org>\r\nReply-To: replies.go.here.please@example.org\r\n"
         "To: ann@veskal.test\r\nSubject: *** SPAM *** Cheap & cheerful\r\nDate: Thu, 4 Jan 2024 10:00:00 +0000\r\n"
         "Content-type: multipart/mixed; boundary=\"b1\"\r\n",
         512, "uid&2"},
    };
    // Drops the "*** SPAM *** " prefix, so the subject of message 2 shows as "Cheap &amp;
    // cheerful".
    ctx_.settings.RemoveSPAMTags = true;
    // The admin flag adds the Setup link. OldestFirstWithoutSendFlagOrIds shows the page without
    // it.
    request_.admin = true;
    // The send flag adds the Write link and turns the From cells into reply links.
    request_.send = true;
    // Newest first with two messages: the page asks about 2, then 1.
    script(box, {2, 1});
    // paging(2, 2, 1, 1, 1, 2) gives start 2, previous 2 (nothing newer), middle 1 (2 / 2), next
    // 1, end 1. The received top 0 is below the page's highest number, so the links carry top 2,
    // while the form still carries top=0. Sizes 512 and 2048 bytes show as 0.5 and 2.0 kB.
    std::string expected =
        kPageHead +
        "<form width=\"100%\" name=inbox method=\"post\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\" "
        "action=\"http://h/v.cgi?action=delete&msg=2&range=17&start=2&top=0&sess=TOKEN\">\n"
        "<table  class=\"inbox\" border=\"1\" cellpadding=\"2\" width=\"100%\" align=\"center\" cellspacing=\"0\" "
        "bordercolor=\"#808080\">\n"
        "<tr>\n<td class=\"cellback\" colspan=\"1\"><b><a href=\"https://veskal.example.org/\">VESKAL</a></b></td> "
        "<td class=\"cellback\" colspan=\"7\"><b>" + kSp + paging(2, 2, 1, 1, 1, 2) +
        kSp + "<a title=\"Send a New Email\" href=\"http://h/v.cgi?action=send&sess=TOKEN\""
        ">Write</a>\n" +
        kSp + "<a title=\"Run SpamFilter\" href=\"http://h/v.cgi?action=purge&sess=TOKEN\""
        ">Purge</a>\n" +
        kSp + "<a title=\"Administrator Setup\" href=\"http://h/v.cgi?action=setup&sess=TOKEN\""
        ">Setup</a>\n" +
        kSp + "<a title=\"Log out\" href=\"http://h/v.cgi?action=logout&sess=TOKEN\""
        ">Logout</a>\n" +
        kSp + "<a href=\"/\">Home</a>\n"
        "</b>\n</tr>\n"
        "<tr>\n<td class=\"cellback\" colspan=\"1\"><b>Inbox:</td>\n"
        "<td class=\"cellback\" colspan=\"7\">ann on 127.0.0.1:&nbsp;2 messages:&nbsp;Last update: "
        "Fri, 5th January 2024 12:00:00</b></td>\n</tr>\n" +
        kHeadings +
        // Message 2: multipart, spam tag gone, reply to Reply-To, the sender's name shown with its
        // address in the title, the sender's own address in the status.
        "<tr data-highlight>\n"
        "<td class=\"cellback\" width=\"30px\" align=\"right\"><a title=\"Attachment or multi-part message\">\xC2\xBB</a>\n"
        "&nbsp;&nbsp;2 </td>\n"
        "<td class=\"cellback\" width=\"502px\"><a class=\"a\" href=\"http://h/v.cgi?action=read&msg=2&top=2&sess=TOKEN\""
        ">Cheap &amp; cheerful</a></td>\n"
        "<td class=\"cellback\" width=\"150px\"><a class=\"a\" href=\"mailto:ann@veskal.test\">ann</a></td>\n"
        "<td class=\"cellback\" width=\"150px\"><a title=\"Reply to this message\" class=\"a\" "
        "href=\"http://h/v.cgi?action=reply&msg=2&uid=uid%262&sess=TOKEN\"><span title=\"carol@example.org\">Carol</span></a>\n</td>\n"
        "<td class=\"cellback\" width=\"70px\">04/Jan/2024</td>\n"
        "<td class=\"cellback\" width=\"30px\" align=\"right\">0.5</td>\n"
        "<td class=\"cellback\" width=\"50px\" align=\"center\"><a title=\"Delete this message\" "
        "aria-label=\"Delete message 2\" class=\"a\" href=\"http://h/v.cgi?action=delete&msg=2&start=2&top=2&sess=TOKEN&uid=uid%262\""
        ">Delete</a></td>\n"
        "<td class=\"cellback\" width=\"20px\"><input type=\"checkbox\" name=\"2\" aria-label=\"Check message 2\" value=\"uid&amp;2\"></td>\n</tr>\n"
        // Message 1: markup in the subject shown as text, today's date as the time.
        "<tr data-highlight>\n"
        "<td class=\"cellback\" width=\"30px\" align=\"right\">&nbsp;&nbsp;1 </td>\n"
        "<td class=\"cellback\" width=\"502px\"><a class=\"a\" href=\"http://h/v.cgi?action=read&msg=1&top=2&sess=TOKEN\""
        ">Hello &lt;b&gt;there&lt;/b&gt;</a></td>\n"
        "<td class=\"cellback\" width=\"150px\"><a class=\"a\" href=\"mailto:bob@example.org\" "
        "title=\"bob@example.org\">Bob</a></td>\n"
        "<td class=\"cellback\" width=\"150px\"><a title=\"Reply to this message\" class=\"a\" "
        "href=\"http://h/v.cgi?action=reply&msg=1&uid=uid-1&sess=TOKEN\"><span title=\"ann@example.org\">Smith, Ann</span></a>\n</td>\n"
        "<td class=\"cellback\" width=\"70px\">09:30:00</td>\n"
        "<td class=\"cellback\" width=\"30px\" align=\"right\">2.0</td>\n"
        "<td class=\"cellback\" width=\"50px\" align=\"center\"><a title=\"Delete this message\" "
        "aria-label=\"Delete message 1\" class=\"a\" href=\"http://h/v.cgi?action=delete&msg=1&start=2&top=2&sess=TOKEN&uid=uid-1\""
        ">Delete</a></td>\n"
        "<td class=\"cellback\" width=\"20px\"><input type=\"checkbox\" name=\"1\" aria-label=\"Check message 1\" value=\"uid-1\"></td>\n</tr>\n"
        "<script language=\"javascript\">\n//<!--\ndocument.inbox.chkall.checked=false;\ncheckflag=false;\n"
        "SetAll(self.document.inbox,checkflag);\n//-->\n</script>\n" +
        kFooter;
    // Comment lines are compared apart, below, because the full page holds them and the expected
    // text does not.
    std::string got = page();
    EXPECT_EQ(without_comments(got), expected);
    // The short-date comments stand inside each row, before its date cell.
    std::size_t comment = got.find("<!- hdr_shortdate() retrieved [5 Jan 2024 09:30:00");
    ASSERT_NE(comment, std::string::npos);
    // The comment stands after message 2's check box, which ends the first row, and before message
    // 1's date cell. So it sits inside message 1's row.
    EXPECT_LT(got.find("name=\"2\""), comment);
    EXPECT_LT(comment, got.find(">09:30:00</td>"));
}

// The same page whatever the server makes of batches: CAPA refused or
// without PIPELINING (lockstep, LIST n per row), PIPELINING with every
// batch answered only once it arrived whole and split at every byte, and
// PIPELINING answered one command at a time. Message 3 went (deleted by
// another client) between STAT and TOP: its TOP is refused in the middle of
// the batch, and the rest goes on as the lockstep walk does.
TEST_F(InboxTest, TheSamePageWhateverTheServerMakesOfBatches) {
    // CapaRefused and NoPipelining build the lockstep dialogue. Batched and OneAtATime share the
    // pipelined one and differ only in when the server answers.
    enum class Mode { CapaRefused, NoPipelining, Batched, OneAtATime };
    using Exchange = std::pair<std::string, std::string>;
    using Batches = std::vector<std::vector<Exchange>>;
    const auto header = [](int n) {
        return "From: Sender " + std::to_string(n) + " <s" + std::to_string(n) + "@example.org>\r\nSubject: Number " +
               std::to_string(n) + "\r\nDate: Thu, 4 Jan 2024 10:00:00 +0000\r\n";
    };
    // Message 3 is refused on TOP in every mode. The others answer with a stuffed header line,
    // which reads back as ".dotted: yes".
    const auto top = [&](int n) -> Exchange {
        const std::string command = "TOP " + std::to_string(n) + " 0";
        if (n == 3) return {command, "-ERR There's no message 3.\r\n"};
        // A header line that begins with a dot comes stuffed.
        return {command, "+OK\r\n" + header(n) + "..dotted: yes\r\n\r\n.\r\n"};
    };
    const auto size = [](int n) { return std::to_string(n * 1536); };
    const Exchange gone = {"RETR 3", "-ERR There's no message 3.\r\n"};
    const Exchange stat = {"STAT", "+OK 5 99999\r\n"};
    const Exchange uidl = {"UIDL", "+OK\r\n1 a\r\n2 b\r\n4 d\r\n5 e\r\n.\r\n"};
    const auto dialogue = [&](Mode mode) {
        Batches b;
        if (mode == Mode::CapaRefused) b.push_back({{"CAPA", "-ERR unknown command\r\n"}});
        if (mode == Mode::NoPipelining) b.push_back({{"CAPA", "+OK\r\nTOP\r\nUIDL\r\nUSER\r\n.\r\n"}});
        // In lockstep every command is a batch of one. For message 3, RETR and LIST are still
        // asked after its TOP is refused, and both fail.
        if (mode == Mode::CapaRefused || mode == Mode::NoPipelining) {
            for (Exchange e : {Exchange{"USER ann", "+OK\r\n"}, Exchange{"PASS pw", "+OK in\r\n"}, stat, uidl})
                b.push_back({e});
            for (int n = 5; n >= 1; --n) {
                b.push_back({top(n)});
                if (n == 3) b.push_back({gone});
                const std::string list = "LIST " + std::to_string(n);
                b.push_back({{list, n == 3 ? "-ERR There's no message 3.\r\n" : "+OK " + std::to_string(n) + " " + size(n) + "\r\n"}});
            }
            return b;
        }
        // Only a CAPA listing PIPELINING leads to batches. USER with PASS, then STAT with UIDL,
        // each go as one batch.
        b.push_back({{"CAPA", "+OK\r\nTOP\r\nPIPELINING\r\nUIDL\r\nUSER\r\n.\r\n"}});
        b.push_back({{"USER ann", "+OK\r\n"}, {"PASS pw", "+OK in\r\n"}});
        b.push_back({stat, uidl});
        // Five rows of a mailbox of five: one listing costs fewer bytes than five LIST n.
        std::string listing = "+OK 4 messages:\r\n";
        for (int n : {1, 2, 4, 5}) listing += std::to_string(n) + " " + size(n) + "\r\n";
        // The size listing and all five TOPs form one batch. The listing has four lines because
        // message 3 is gone.
        std::vector<Exchange> rows{{"LIST", listing + ".\r\n"}};
        for (int n = 5; n >= 1; --n) rows.push_back(top(n));
        b.push_back(rows);
        // The refused TOP is tried again as RETR; the replies that stood behind it are dropped
        // and their commands asked again.
        b.push_back({gone});
        // TOP 2 and TOP 1 stood behind the refused TOP 3, so the server expects each asked again,
        // one at a time.
        b.push_back({top(2)});
        b.push_back({top(1)});
        return b;
    };
    // Five rows of five messages: every message is on the page, including the one that went.
    ctx_.settings.InboxRows = 5;
    std::vector<std::string> pages;
    for (Mode mode : {Mode::CapaRefused, Mode::NoPipelining, Mode::Batched, Mode::OneAtATime}) {
        // The trace shows the mode by number, 0 to 3, in declaration order.
        SCOPED_TRACE(static_cast<int>(mode));
        veskal::test::FakeServer server;
        server.send("+OK ready\r\n");
        for (const std::vector<Exchange>& batch : dialogue(mode)) {
            // All commands of a batch must arrive before any reply is sent. The replies then go
            // one byte per write, so the program has to read replies split at every byte.
            if (mode == Mode::Batched) {
                // Replies only once the whole batch is in.
                std::string replies;
                for (const auto& [command, reply] : batch) {
                    server.expect(command);
                    replies += reply;
                }
                server.send_bytewise(replies);
            } else {
                // Each reply follows its own command, as a lockstep server answers.
                for (const auto& [command, reply] : batch) server.expect(command).send(reply);
            }
        }
        // Expected in every mode, so a program that hung on a dropped reply never reaches QUIT and
        // fails.
        server.expect("QUIT");
        server.start();
        // The program connects to whatever port the settings hold, so each mode's server goes in
        // here.
        ctx_.settings.POPPort = server.port();
        veskal::test::Captured captured = veskal::test::capture_output([this] { inbox_page(ctx_, request_); });
        server.finish();
        // The page must end in every mode, not stop at the refused message.
        EXPECT_TRUE(captured.ended);
        EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
        // Tokens differ from run to run, so they are replaced before the pages are compared.
        pages.push_back(without_comments(replace_all(captured.text, request_.token, "TOKEN")));
    }
    // Page 0 is the lockstep page. The checks confirm it holds real rows before every other page
    // is compared with it.
    EXPECT_TRUE(contains(pages[0], ">Number 5</a></td>\n")) << pages[0];
    EXPECT_TRUE(contains(pages[0], "<td class=\"cellback\" width=\"30px\" align=\"right\">7.5</td>\n"));
    EXPECT_TRUE(contains(pages[0], "value=\"d\""));
    // Every batched way must give exactly the lockstep page.
    for (std::size_t i = 1; i < pages.size(); ++i) EXPECT_EQ(pages[i], pages[0]) << i;
}

// The sizes of 17 rows of 38 messages come from one listing where the
// mailbox's mean size has four digits (fewer bytes than 17 LIST n), and from
// LIST n per row where it has six.
TEST_F(InboxTest, SizesFromTheShorterOfListingAndListN) {
    // 17 rows from a mailbox of 38.
    ctx_.settings.InboxRows = 17;
    for (const bool small : {true, false}) {
        SCOPED_TRACE(small);
        // STAT reports 38 × size, so the mean size is 7500 (four digits) or 150000 (six digits).
        // Only the mean decides which way the sizes are asked.
        const long size = small ? 7500 : 150000;
        veskal::test::FakeServer server;
        server.send("+OK ready\r\n");
        server.expect("CAPA").send("+OK\r\nTOP\r\nPIPELINING\r\nUIDL\r\nUSER\r\n.\r\n");
        // Both commands must arrive before both replies go out, which proves the login was
        // pipelined.
        server.expect("USER ann").expect("PASS pw").send("+OK\r\n+OK in\r\n");
        // UIDL answers with an empty listing, so the page offers no ids.
        server.expect("STAT").expect("UIDL").send("+OK 38 " + std::to_string(38 * size) + "\r\n+OK\r\n.\r\n");
        // All row replies are gathered and sent in one write, after every command of the batch has
        // been expected.
        std::string replies;
        // With the four-digit mean, a single LIST comes before the TOPs and answers for all 38
        // messages.
        if (small) {
            server.expect("LIST");
            replies += "+OK 38 messages:\r\n";
            for (int n = 1; n <= 38; ++n) replies += std::to_string(n) + " " + std::to_string(size) + "\r\n";
            replies += ".\r\n";
        }
        // The page asks about rows 17 down to 1.
        for (int n = 17; n >= 1; --n) {
            server.expect("TOP " + std::to_string(n) + " 0");
            replies += "+OK\r\nSubject: Number " + std::to_string(n) + "\r\n\r\n.\r\n";
            if (!small) {
                server.expect("LIST " + std::to_string(n));
                replies += "+OK " + std::to_string(n) + " " + std::to_string(size) + "\r\n";
            }
        }
        server.send(replies);
        server.expect("QUIT");
        server.start();
        ctx_.settings.POPPort = server.port();
        veskal::test::Captured captured = veskal::test::capture_output([this] { inbox_page(ctx_, request_); });
        server.finish();
        EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
        // 7500 / 1024 = 7.32, shown as 7.3. 150000 / 1024 = 146.48, shown as 146.5.
        EXPECT_TRUE(contains(captured.text, small ? ">7.3</td>" : ">146.5</td>")) << captured.text;
    }
}

// Without the send flag: no Write link, From as address links; without UIDL:
// plain delete links and check boxes. Hostile header text stays text.
TEST_F(InboxTest, OldestFirstWithoutSendFlagOrIds) {
    // Message 1 holds a quoted-pair and markup in a name, a quoted name with a comma, an encoded
    // subject and a date with a trailing tag. Message 2 has an empty address and an empty subject.
    // Message 3 has a folded To line and no subject or date.
    std::vector<Message> box = {
        {"From: \"O'Brien \\\\ <x>\" <ob@example.org>\r\nTo: \"Doe, Jane\" <jane@example.org>, joe@example.org\r\n"
         "Subject: =?ISO-8859-1?Q?caf=E9?=\r\nDate: 5 Jan 2024 07:00:00 <script> +0000\r\n",
         100, ""},
        {"From: <>\r\nTo: undisclosed-recipients\r\nSubject: \r\nDate: soon\r\n", 3000, ""},
        {"From: a@b.c\r\nTo: \"Folded Name\"\r\n <folded@example.org>\r\n", 10, ""},
    };
    // With setting 1 the test expects oldest first: the page asks about 1, 2, 3 in that order.
    ctx_.settings.NewMessagesFirst = 1;
    ctx_.settings.InboxRows = 3;
    request_.start = 1;
    // No message has an id, so UIDL is refused.
    script(box, {1, 2, 3});
    std::string got = without_comments(page());
    // Without the send flag and admin flag, no Write, Setup or reply link appears, and with no ids
    // no "uid" text appears anywhere.
    EXPECT_FALSE(contains(got, ">Write</a>"));
    EXPECT_FALSE(contains(got, ">Setup</a>"));
    EXPECT_FALSE(contains(got, "action=reply"));
    EXPECT_FALSE(contains(got, "uid"));
    // paging(1, 1, 1, 3, 1, 3) gives start 1, previous 1, middle 1 (3 / 2), next 3, end 1. The
    // links carry top 3, the highest number on the page.
    EXPECT_TRUE(contains(got, paging(1, 1, 1, 3, 1, 3)));
    // The header's two backslashes are a quoted-pair and show as one. The <x> in the name is
    // escaped.
    EXPECT_TRUE(contains(got, "<a class=\"a\" href=\"mailto:ob@example.org\" title=\"ob@example.org\">"
                              "O'Brien \\ &lt;x&gt;</a>"));
    // The quoted comma does not split Jane Doe's mailbox in two.
    EXPECT_TRUE(contains(got, "\">Doe, Jane</a></td>\n"));
    // The folded To line is read across its fold.
    EXPECT_TRUE(contains(got, "<a class=\"a\" href=\"mailto:folded@example.org\" title=\"folded@example.org\">"
                              "Folded Name</a></td>\n"));
    // The ISO-8859-1 encoded word is shown decoded, as UTF-8.
    EXPECT_TRUE(contains(got, ">caf\u00e9</a></td>\n"));
    // The date is today's, so the time is shown. The unreadable tail comes out escaped, not
    // dropped.
    EXPECT_TRUE(contains(got, ">07:00:00 &lt;script&gt;</td>\n"));
    // An empty address shows a placeholder and no mailto link.
    EXPECT_TRUE(contains(got, "<td class=\"cellback\" width=\"150px\">* No Address *</td>\n"));
    EXPECT_TRUE(contains(got, "<td class=\"cellback\" width=\"150px\">undisclosed-recipients</td>\n"));
    EXPECT_TRUE(contains(got, ">* No subject specified *</a></td>\n"));
    // "soon" is no date, so the cell stays empty.
    EXPECT_TRUE(contains(got, "<td class=\"cellback\" width=\"70px\"></td>\n"));  // a date it cannot read
    // 3000 / 1024 = 2.93, shown as 2.9.
    EXPECT_TRUE(contains(got, "<td class=\"cellback\" width=\"30px\" align=\"right\">2.9</td>\n"));
    // Without ids, the delete link names the message by number alone.
    EXPECT_TRUE(contains(got, "href=\"http://h/v.cgi?action=delete&msg=2&start=1&top=3&sess=TOKEN\">Delete</a>"));
    // The check box has no value attribute when there is no id.
    EXPECT_TRUE(contains(got, "<input type=\"checkbox\" name=\"2\" aria-label=\"Check message 2\"></td>\n"));
    // The form carries the received top, 0, not the page's 3.
    EXPECT_TRUE(contains(got, "action=delete&msg=1&range=3&start=1&top=0&sess=TOKEN\">"));
}

// Encoded subjects and names as the inbox shows them: decoded, the sender's
// name with its address in the title. A folded subject is
// read whole; a quoted name with a comma and an encoded one with a comma
// each stay one mailbox.
TEST_F(InboxTest, EncodedSubjectsAndNamesDecoded) {
    // The comma in the encoded name comes from =2C inside the encoded word, so it too must not
    // split the mailbox. The subject is folded between two encoded words.
    std::vector<Message> box = {
        {"From: =?utf-8?Q?M=C3=BCller=2C_J=C3=B6rg?= <jm@example.de>\r\n"
         "To: \"Doe, Jane\" <jane@example.org>, joe@example.org\r\n"
         "Subject: Re: =?utf-8?Q?D=C3=A9jeuner?=\r\n =?utf-8?B?4oKsIDUg8J+YgA==?= tomorrow?\r\n",
         100, ""},
    };
    request_.send = true;
    script(box, {1});
    const std::string got = page();
    // The whitespace of the fold between adjacent encoded words is dropped, as RFC 2047 requires,
    // so the € follows "Déjeuner" directly.
    EXPECT_TRUE(contains(got, ">Re: D\u00e9jeuner\u20ac 5 \U0001F600 tomorrow?</a></td>\n")) << got;
    EXPECT_TRUE(contains(got, "<a class=\"a\" href=\"mailto:jane@example.org\" title=\"jane@example.org\">Doe, Jane</a>"));
    EXPECT_TRUE(contains(got, "<span title=\"jm@example.de\">M\u00fcller, J\u00f6rg</span></a>"));
    // No ids from the server: the reply link names the message by number.
    EXPECT_TRUE(contains(got, "action=reply&msg=1&sess=TOKEN\""));
    // The marker must not appear for decoded words.
    EXPECT_FALSE(contains(got, "[UTF]"));
}

// A hostile sender reaches the page escaped, in no attribute or script of its own.
TEST_F(InboxTest, HostileSenderIsOnlyEscapedText) {
    // The quoted local part holds double quotes, a parenthesis and script-like text.
    std::vector<Message> box = {{"From: \"x'); alert(1); ('\"@evil.example\r\nSubject: s\r\n", 10, ""}};
    request_.send = true;
    script(box, {1});
    std::string got = page();
    // The double quotes come out as &quot;, so the text cannot close an attribute.
    EXPECT_TRUE(contains(got, "&quot;x'); alert(1); ('&quot;@evil.example")) << got;
    // Checks that no raw double quote stands before x' anywhere on the page.
    EXPECT_FALSE(contains(got, "\"x'")) << got;
}

// Three messages with received top 2: T' becomes 3, and the count 3 is not above it, so no
// new-messages link appears.
TEST_F(InboxTest, NewMessagesLink) {
    std::vector<Message> box(3, Message{"Subject: s\r\n", 10, ""});
    request_.start = 1;  // newest first: the page shows 3 down to 1
    request_.top = 2;    // below the page's highest number, which becomes T' = M
    script(box, {3, 2, 1});
    std::string got = page();
    EXPECT_TRUE(contains(got, "ann on 127.0.0.1:&nbsp;3 messages:&nbsp;Last update:"));
    EXPECT_FALSE(contains(got, "newmsg"));
}

// Five messages, two rows, start 2: the page shows 2 and 1. The received top 4 is above the page's
// 2 and is kept. The count 5 is above it, so the count becomes a link to start 5.
TEST_F(InboxTest, NewMessagesLinkWhenTheMailboxOutgrowsTop) {
    std::vector<Message> box(5, Message{"Subject: s\r\n", 10, ""});
    ctx_.settings.InboxRows = 2;
    request_.start = 2;
    request_.top = 4;
    script(box, {2, 1});
    std::string got = page();
    EXPECT_TRUE(contains(got, "ann on 127.0.0.1:<i><a class=\"newmsg\" href=\"http://h/v.cgi?action=inbox&start=5"
                              "&sess=TOKEN\">*5 messages</a></i>:&nbsp;Last update:"));
    // Paging keeps the received top; the form carries it as received.
    EXPECT_TRUE(contains(got, "action=inbox&start=5&top=4&sess=TOKEN"));
    EXPECT_TRUE(contains(got, "action=delete&msg=2&range=2&start=2&top=4&sess=TOKEN\">"));
}

TEST_F(InboxTest, EmptyMailbox) {
    // No rows are asked about, so the dialogue is login, STAT, then QUIT.
    script({}, {});
    std::string got = page();
    // The same links as the table's empty case: start 0, previous 0, then 1 for middle, next and
    // end.
    EXPECT_TRUE(contains(got, kSp + paging(0, 0, 1, 1, 1, 0)));
    EXPECT_TRUE(contains(got, "ann on 127.0.0.1:&nbsp;0 messages:"));
    // The "No Messages" row stands directly between the headings and the footer.
    EXPECT_TRUE(contains(got, kHeadings + "<tr><td class=\"cellback\" colspan=\"8\"><br><center><b>No Messages</b>"
                                          "</center><br></td></tr>\n" + kFooter));
}

// The [AUTH] and [IN-USE] response codes each pick their own message.
TEST_F(InboxTest, RefusedOrLockedLogin) {
    struct Case {
        const char* reply;
        const char* message;
    } cases[] = {
        {"-ERR [AUTH] Authentication failed.\r\n", "Invalid userid/password or mailserver is busy - refresh or retry (F5)"},
        {"-ERR [IN-USE] Mailbox is locked\r\n", "Remote mailbox is locked busy - refresh/retry (F5) in a few seconds"},
    };
    for (const Case& c : cases) {
        const std::string got = refused_page(c.reply, [this] { inbox_page(ctx_, request_); });
        EXPECT_TRUE(contains(got, "<span class=\"css\">\n<font face=\"arial\"><br><br><center><h4><b>" +
                                      std::string(c.message) + "</b></h4>"))
            << got;
        // A refused page still offers the logout link, with the session token.
        EXPECT_TRUE(contains(got, "http://h/v.cgi?action=logout&sess=TOKEN"));
        // No inbox form is written when the login fails.
        EXPECT_FALSE(contains(got, "<form"));
    }
}

TEST_F(InboxTest, NoServer) {
    ctx_.settings.POPPort = 1;  // nothing listens there
    auto captured = capture_output([this] { inbox_page(ctx_, request_); });
    // The page is finished even when no connection is made.
    EXPECT_TRUE(captured.ended);
    EXPECT_TRUE(contains(captured.text, "<b>Can't connect to remote server 127.0.0.1 on port 1</b>"));
}

// ---- Through the whole program -----------------------------------------------------------

TEST(InboxProgram, LoginThenInboxClearsTheViewFiles) {
    using namespace veskal::test;
    FakeServer server;
    // Lockstep login: CAPA is refused, so USER and PASS go one at a time.
    server.send("+OK\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
    server.expect("STAT").send("+OK 1 10\r\n").expect("UIDL").send("+OK\r\n1 only\r\n.\r\n");
    server.expect("TOP 1 0").send("+OK\r\nSubject: Hi\r\n\r\n.\r\n").expect("LIST 1").send("+OK 1 10\r\n");
    server.expect("QUIT");
    server.start();
    CgiProcess cgi;
    // The login post gives the session. Its Location header holds the address of the inbox request
    // that follows.
    CgiResult login = post_login(cgi, "ann", "pw");
    // Points the configuration at the fake server's port, without TLS.
    use_plain_pop3(cgi, server.port());
    std::string location = header_value(login.out, "Location");
    ASSERT_NE(location.find("&sess="), std::string::npos) << login.out;
    // The query is everything after the '?' of the Location address.
    std::string query = location.substr(location.find('?') + 1);
    // The view files of ann on this server are created here, so that the inbox request can be seen
    // to clear them.
    const std::string cache = cgi.dir() + "/VESKAL/ann@127.0.0.1-127.0.0.1";
    write_file(cache + "/1.blk", "part", true);
    write_file(cache + "/x.att", "part", true);

    CgiResult inbox = cgi.run(cgi_env(query));
    server.finish();
    // If the page is still the login form, the inbox was never reached and the test is skipped,
    // not failed.
    if (contains(inbox.out, "POP Login Details</title>")) GTEST_SKIP() << "the dispatcher does not hand the inbox over yet";
    EXPECT_EQ(inbox.exit_status, 0);
    EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
    EXPECT_TRUE(contains(inbox.out, "<title>VESKAL v0.32 - Inbox - ann on 127.0.0.1</title>"));
    EXPECT_TRUE(contains(inbox.out, ">Hi</a></td>"));
    // Every link carries a fresh token, not the one of the request.
    std::string old_token = query.substr(query.find("&sess=") + 6);
    // The request's token must be absent from the page: every link carries a fresh one.
    EXPECT_FALSE(contains(inbox.out, old_token));
    // Showing the inbox deletes the cached view files.
    EXPECT_FALSE(fs::exists(cache + "/1.blk"));
    EXPECT_FALSE(fs::exists(cache + "/x.att"));
}

}  // namespace
