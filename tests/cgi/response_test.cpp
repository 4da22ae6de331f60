/*
 * These tests run the page writers on their own and compare the bytes each one writes. The header
 * block, the shared document head and the page body are all checked. capture_output runs a writer
 * and returns its text and an ended flag. The flag is set after error_page, redirect_inbox, the
 * two session pages, alert_page and confirm_page. It stays clear after page_head, refresh_note,
 * redirect and write_header. kCsp and kCspCrlf are header lines spliced into each expected block,
 * ending in LF or CRLF to match the block's other lines. Some cases flip SendHTTPHeaders or
 * PlainBrowser, so the fixture resets the options between tests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "cgi/response.h"
#include "support/capture.h"
#include "support/policy_line.h"

using namespace veskal;
using veskal::test::capture_output;

namespace {

// Restores the request-wide response options after each test.
class ResponseTest : public ::testing::Test {
protected:
    // A default-constructed ResponseOptions undoes any SendHTTPHeaders or PlainBrowser change a
    // test made. Without it, a later test's expected bytes would depend on the order the tests run
    // in.
    void TearDown() override { response_options() = ResponseOptions{}; }
};

// The cache level picks the Cache-Control line. At 2 it is max-age plus no-store, at 1 max-age
// only, and at 0 there is no line at all. rawcgi puts an HTTP/1.0 status line first even when
// SendHTTPHeaders is off. In that case the doctype follows the status line directly, with no blank
// line between.
TEST_F(ResponseTest, PageHeadHeaderVariants) {
    struct Case {
        const char* name;
        bool send_headers, rawcgi;
        int cache;
        std::string expected_start;
    } cases[] = {
        {"headers, high cache", true, false, 2,
         "Content-type: text/html; charset=utf-8\n" + kCsp + "Cache-Control: max-age=60, must-revalidate, no-store\n\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"},
        {"headers, low cache", true, false, 1,
         "Content-type: text/html; charset=utf-8\n" + kCsp + "Cache-Control: max-age=60, must-revalidate\n\n<!DOCTYPE html>\n"},
        {"headers, no cache line", true, false, 0, "Content-type: text/html; charset=utf-8\n" + kCsp + "\n<!DOCTYPE html>\n"},
        {"raw CGI", true, true, 0, "HTTP/1.0 200 OK\nContent-type: text/html; charset=utf-8\n" + kCsp + "\n<!DOCTYPE html>\n"},
        {"no headers at all", false, false, 2, "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"},
        {"status line straight into HTML", false, true, 2, "HTTP/1.0 200 OK\n<!DOCTYPE html>\n"},
    };
    // Each case sets SendHTTPHeaders itself, so the previous case's value never carries over.
    for (const auto& c : cases) {
        response_options().SendHTTPHeaders = c.send_headers;
        auto page = capture_output([&] { page_head(c.cache, "/s.css", "T", "", c.rawcgi); });
        // rfind with position 0 only matches at the start, so this is a prefix test. The
        // stylesheet and title lines that follow are checked in PageHeadBody.
        EXPECT_EQ(page.text.rfind(c.expected_start, 0), 0u) << c.name << ":\n" << page.text;
        // page_head only opens the page; the caller still writes the body, so the output is not
        // ended.
        EXPECT_FALSE(page.ended);
    }
}

// The title line joins the product name, the title and the user name with " - ". For "Inbox" and
// "ann" that gives "VESKAL v0.32 - Inbox - ann". The stylesheet link is written only for a
// non-empty CSS path; the bare case has none.
TEST_F(ResponseTest, PageHeadBody) {
    auto full = capture_output([] { page_head(0, "/c.css", "Inbox", "ann", false); });
    EXPECT_EQ(full.text,
              "Content-type: text/html; charset=utf-8\n" + kCsp + "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "<link TYPE=\"text/css\" HREF=\"/c.css\" REL=\"stylesheet\" TITLE=\"standard\">\n"
              "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
              "<title>VESKAL v0.32 - Inbox - ann</title>\n<meta name=\"GENERATOR\" content=\"VESKAL v0.32\">\n");

    // No title: no opening tag, but the closing tag and the generator line stay.
    auto bare = capture_output([] { page_head(0, "", "", "x", false); });
    // With an empty title, the user name "x" appears nowhere in the output either.
    EXPECT_EQ(bare.text,
              "Content-type: text/html; charset=utf-8\n" + kCsp + "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
              "</title>\n<meta name=\"GENERATOR\" content=\"VESKAL v0.32\">\n");
}

// The refresh note carries the page's next link and says when it loads; no
// seconds, no note and no script. The timed meta refresh is gone for good.
TEST_F(ResponseTest, RefreshNote) {
    // The seconds and the next URL are written as data attributes. kRefreshScript is the inline
    // script that reads them.
    auto note = capture_output([] { refresh_note(30, "u?action=inbox&start=1&top=0&sess=T2"); });
    EXPECT_EQ(note.text, "<p id=\"refresh\" class=\"refresh\" data-secs=\"30\" "
                         "data-url=\"u?action=inbox&start=1&top=0&sess=T2\">This page refreshes every 30 seconds</p>\n"
                         "<script>" + std::string(kRefreshScript) + "</script>\n");
    // Zero seconds writes nothing at all: no paragraph and no script.
    EXPECT_EQ(capture_output([] { refresh_note(0, "u"); }).text, "");
    // page_head itself never writes the word "refresh", so a page refreshes only through
    // refresh_note.
    EXPECT_EQ(capture_output([] { page_head(0, "/c.css", "Inbox", "ann", false); }).text.find("refresh"),
              std::string::npos);
}

// The links after Go Back are built from the script URL plus "?action=...&sess=" and the session.
// They appear only when a session is given.
TEST_F(ResponseTest, ErrorPageLinks) {
    const std::string go_back =
        "<center><b><a href=\"javascript:history.back()\">Go Back</a>";
    // The fourth and fifth arguments are the script URL and the session; here both are set, so
    // Inbox and Logout links follow Go Back.
    auto with_session = capture_output([] { error_page("Oops", "/c.css", false, "http://h/v.cgi", "S1"); });
    EXPECT_TRUE(with_session.ended);
    EXPECT_EQ(with_session.text,
              "Content-type: text/html; charset=utf-8\n" + kCsp + "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>VESKAL - Error Message</title>\n"
              "<link TYPE=\"text/css\" HREF=\"/c.css\" REL=\"stylesheet\" TITLE=\"standard\">\n</head>"
              "<body class=pagebody>\n<main>\n<h1 class=\"vh\">Error Message</h1>\n<font face=\"arial\"><br><br><center><h4><b>Oops</b></h4></center>" +
                  go_back +
                  "&nbsp;&nbsp;&nbsp;&nbsp;<a href=\"http://h/v.cgi?action=inbox&msg=0&sess=S1\">Inbox</a>&nbsp;&nbsp;&nbsp;&nbsp;<a href=\"http://h/v.cgi?action=logout&sess=S1\""
                  ">Logout</a>\n</b></center></font></main></body></html>");

    // A ScriptURL without a session: only Go Back. The CSS link is written even when empty.
    response_options().PlainBrowser = true;
    // PlainBrowser switches the body tag from class=pagebody to explicit black and white colour
    // attributes.
    auto no_session = capture_output([] { error_page("Oops", "", false, "http://h/v.cgi", ""); });
    // Unlike page_head, error_page writes the link element even for an empty CSS path, leaving
    // HREF="".
    EXPECT_NE(no_session.text.find("HREF=\"\" REL"), std::string::npos);
    EXPECT_NE(no_session.text.find("<body bgcolor=\"#000000\" text=\"#ffffff\">\n"), std::string::npos);
    EXPECT_EQ(no_session.text.find("Inbox"), std::string::npos);
    EXPECT_NE(no_session.text.find(go_back + "</b></center></font></main></body></html>"), std::string::npos);
}

// In redirect_inbox, the Content-type and CSP lines end in CRLF, while Location ends in LF and is
// followed by two more LFs. A negative start of -3 is written as start=0. The last argument
// becomes top.
TEST_F(ResponseTest, Redirects) {
    auto inbox = capture_output([] { redirect_inbox(-3, "http://h/v.cgi", "S", false, 2); });
    EXPECT_TRUE(inbox.ended);
    EXPECT_EQ(inbox.text, "Status: 302 Found\nContent-type: text/html; charset=utf-8\r\n" + kCspCrlf + "Location: http://h/v.cgi?action=inbox&start=0&top=2&sess=S\n\n\n");

    // In raw mode the status line is "HTTP/1.0 302 OK", and a non-negative start of 4 is kept as
    // it is.
    auto raw = capture_output([] { redirect_inbox(4, "u", "S", true, 0); });
    EXPECT_EQ(raw.text, "HTTP/1.0 302 OK\nContent-type: text/html; charset=utf-8\r\n" + kCspCrlf + "Location: u?action=inbox&start=4&top=0&sess=S\n\n\n");

    // Plain redirect uses "302 Moved" in raw mode, ends every line in LF and does not end the
    // response.
    auto plain = capture_output([] { redirect("http://h/x", true); });
    EXPECT_FALSE(plain.ended);
    EXPECT_EQ(plain.text, "HTTP/1.0 302 Moved\nContent-type: text/html; charset=utf-8\n" + kCsp + "Location: http://h/x\n\n");

    // With headers off, redirect still writes the status and Location lines but drops Content-type
    // and the CSP line.
    response_options().SendHTTPHeaders = false;
    // A path as Location without a status would be an internal redirect of the server.
    EXPECT_EQ(capture_output([] { redirect("/v.cgi", false); }).text, "Status: 302 Found\nLocation: /v.cgi\n\n");
}

// Every line of the block, in the order a response needs it; which lines
// SendHTTPHeaders leaves out.
TEST_F(ResponseTest, HeaderBlockLines) {
    // Extra lines are written in array order after the disposition line.
    static constexpr std::string_view kExtra[] = {"X-A: 1", "X-B: 2"};
    // always_typed keeps the whole block, even when SendHTTPHeaders is off; the "download, raw, no
    // headers" case shows this.
    const ResponseHeader download{.content_type = "image/png", .always_typed = true,
                                  .disposition = "inline; filename=\"a.png\"", .extra = kExtra};
    // eol applies to the Content-type, CSP and Referrer-Policy lines, but Cache-Control still ends
    // in LF. blank is the line that closes the block. Cache level 1 gives max-age without
    // no-store. Without always_typed and with headers off, this header writes nothing, not even in
    // raw mode.
    const ResponseHeader page{.eol = "\r\n", .no_referrer = true, .cache_control = 1, .blank = "\r\n"};
    struct Case {
        const char* name;
        ResponseHeader header;
        bool send_headers, rawcgi;
        std::string expected;
    } cases[] = {
        {"download", download, true, false,
         "Content-type: image/png\nContent-disposition: inline; filename=\"a.png\"\nX-A: 1\nX-B: 2\n\n"},
        {"download, raw, no headers", download, false, true,
         "HTTP/1.0 200 OK\nContent-type: image/png\nContent-disposition: inline; filename=\"a.png\"\nX-A: 1\nX-B: 2\n\n"},
        {"page", page, true, true,
         "HTTP/1.0 200 OK\nContent-type: text/html; charset=utf-8\r\n" + kCspCrlf + "Referrer-Policy: no-referrer\r\n"
         "Cache-Control: max-age=60, must-revalidate\n\r\n"},
        {"page, no headers", page, false, false, ""},
        {"status outside raw mode", {.status = "404 Gone", .cgi_status = "404 Gone"}, true, false,
         "Status: 404 Gone\nContent-type: text/html; charset=utf-8\n" + kCsp + "\n"},
        {"empty location", {.location = ""}, false, false, "Location: \n\n"},
    };
    // Each case sets SendHTTPHeaders before writing, because the cases need different values.
    for (const auto& c : cases) {
        response_options().SendHTTPHeaders = c.send_headers;
        // When no content type is set, the block falls back to text/html in UTF-8, as the status
        // and empty-location cases show.
        auto got = capture_output([&] { write_header(c.header, c.rawcgi); });
        EXPECT_EQ(got.text, c.expected) << c.name;
        // write_header only writes the block and leaves ending the response to its caller.
        EXPECT_FALSE(got.ended) << c.name;
    }
}

// The expired page carries two links. One is the script URL with "?action=login" inside the
// sentence, and the other is the bare script URL as "Log in".
TEST_F(ResponseTest, SessionPages) {
    const std::string expired_body =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>VESKAL - Error Message</title>\n"
        "<link TYPE=\"text/css\" HREF=\"/c.css\" REL=\"stylesheet\" TITLE=\"standard\">\n</head><body>\n<main>\n<h1 class=\"vh\">Error Message</h1>\n"
        "<br><br><center><b><h4>Your session has expired or is no longer valid - you must "
        "<a href=\"u?action=login\">log in</a> again</h4><p><b><a href=\"u\">Log in</a></b></center></main></body></html>";
    // rawcgi true here, so the expected text begins with the HTTP/1.0 status line.
    auto expired = capture_output([] { expired_session_page("u", "/c.css", true); });
    EXPECT_TRUE(expired.ended);
    EXPECT_EQ(expired.text, "HTTP/1.0 200 OK\nContent-type: text/html; charset=utf-8\n" + kCsp + "\n" + expired_body);

    // The corrupted page differs from the expired one only in its message; rawcgi false omits the
    // status line.
    auto corrupted = capture_output([] { corrupted_session_page("u", "/c.css", false); });
    EXPECT_TRUE(corrupted.ended);
    EXPECT_NE(corrupted.text.find("<h4><b>Invalid/corrupted session string - (network error?) - you must "
                                  "<a href=\"u?action=login\">log in</a> again</b></h4>"),
              std::string::npos);
}

// Every page is UTF-8 and says so twice: in the header block and in the
// first element of its head, which one routine opens for all of them.
TEST_F(ResponseTest, EveryPageDeclaresUtf8) {
    // This is the exact opening every page writer shares: doctype, html, head, charset meta and
    // viewport meta.
    const std::string head = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // std::function gives every lambda one element type, so different writers fit in one table.
    const struct {
        const char* name;
        std::function<void()> write;
    } pages[] = {
        {"page head", [] { page_head(2, "/c.css", "T", "S", false); }},
        {"error", [] { error_page("Oops", "/c.css", false); }},
        {"expired session", [] { expired_session_page("u", "/c.css", false); }},
        {"corrupted session", [] { corrupted_session_page("u", "/c.css", false); }},
        {"alert", [] { alert_page("Sent", "Mail", "u", "S", "/c.css", false); }},
        {"confirmation", [] { confirm_page("deletion", "Delete", "u", "q=1", "S", "/c.css", false); }},
    };
    for (const auto& p : pages) {
        const std::string text = capture_output(p.write).text;
        EXPECT_TRUE(text.starts_with("Content-type: text/html; charset=utf-8")) << p.name << ":\n" << text;
        // The head must appear somewhere; ASSERT stops this test before substr runs on npos.
        const std::size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << p.name << ":\n" << text;
        // The head opens right behind the header block.
        const std::string block = text.substr(0, at);
        // The block before the head must end with a blank line in either LF or CRLF form.
        // Otherwise the head would be read as headers.
        EXPECT_TRUE(block.ends_with("\n\n") || block.ends_with("\r\n\r\n")) << p.name << ":\n" << text;
        // No '<' before the head means no markup leaked into the header block.
        EXPECT_EQ(block.find("<"), std::string::npos) << p.name;
    }
    // Without headers of its own the page still names its charset first.
    response_options().SendHTTPHeaders = false;
    // With headers off, nothing precedes the head, so the charset meta is still the page's first
    // element.
    EXPECT_TRUE(capture_output([] { error_page("Oops", "/c.css", false); }).text.starts_with(head));
}

// With no script URL and no session, the only link besides Go Back is Home, with an empty href.
TEST_F(ResponseTest, AlertPage) {
    auto home = capture_output([] { alert_page("Sent", "Mail", "", "", "/c.css", false); });
    EXPECT_TRUE(home.ended);
    EXPECT_EQ(home.text,
              "Content-type: text/html; charset=utf-8\n" + kCsp + "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Alert - Mail</title>\n"
              "<link TYPE=\"text/css\" HREF=\"/c.css\" REL=\"stylesheet\" TITLE=\"standard\">\n</head>\n"
              "<body>\n<main>\n<h1 class=\"vh\">Mail</h1>\n<center><br><br><br><b>Sent<br><br><a href=\"\">Home</a>\n"
              "&nbsp;&nbsp;&nbsp;<a href=\"javascript:history.back()\">Go Back</a></b></main></body></html>");
    // With a URL and a session, an Inbox link is written as "u?action=inbox&start=0&sess=S". It
    // comes in place of, or ahead of, the Home link and its following spacing.
    auto inbox = capture_output([] { alert_page("Sent", "Mail", "u", "S", "", false); });
    EXPECT_NE(inbox.text.find("<a href=\"u?action=inbox&start=0&sess=S\">Inbox</a>\n&nbsp;"), std::string::npos);
}

// The confirm link is the URL, "?", the given query and "&confirm=yes". For
// "action=delete&msg=3&sess=S" that is "u?action=delete&msg=3&sess=S&confirm=yes". With rawcgi
// true the header block uses CRLF throughout.
TEST_F(ResponseTest, ConfirmPage) {
    auto page = capture_output(
        [] { confirm_page("deletion", "Delete", "u", "action=delete&msg=3&sess=S", "S", "", true); });
    EXPECT_TRUE(page.ended);
    EXPECT_EQ(page.text,
              "HTTP/1.0 200 OK\nContent-type: text/html; charset=utf-8\r\n" + kCspCrlf + "\r\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>Delete</title>\n"
              "<link TYPE=\"text/css\" HREF=\"\" REL=\"stylesheet\" TITLE=\"standard\">\n</head>\n<body>\n<main>\n<h1 class=\"vh\">Delete</h1>\n"
              "<center><br><br><br><b><small><a href=\"u?action=delete&msg=3&sess=S&confirm=yes\""
              ">\nClick to confirm deletion</a></small><br><br>\n"
              "<a href=\"javascript:history.back()\">Go Back</a>&nbsp;&nbsp;&nbsp;"
              "<a href=\"u?action=inbox&msg=0&sess=S\">Inbox</a>\n</b></main></body></html>");
    // Without a session the second link is Home, pointing at the bare URL, not at Inbox.
    auto home = capture_output([] { confirm_page("x", "t", "u", "q", "", "", false); });
    EXPECT_NE(home.text.find("Go Back</a>&nbsp;&nbsp;&nbsp;<a href=\"u\">Home</a>\n</b>"), std::string::npos);
}

}  // namespace
