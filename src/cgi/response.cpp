/*
 * Writes the parts of each response that pages share, and the complete pages and redirects that
 * end a request. Every page first writes its header block through page_header or redirect_header,
 * both of which fill a ResponseHeader for write_header. It then opens the HTML head with
 * open_head, adds the style sheet link and title, opens the body and main landmark, and writes its
 * content. The process-wide ResponseOptions from response_options decide what write_header emits,
 * which script file open_head links, and how bodies are coloured. The full pages close by calling
 * finish_request after their markup.
 */
#include "cgi/response.h"

#include <string>

#include "cgi/policy.h"
#include "common/html.h"
#include "common/output.h"

namespace veskal {

namespace {

// The product name used both in the page_head title and in its GENERATOR meta element.
constexpr std::string_view kTitleProduct = "VESKAL v0.32";

// The header block of every page: the Content-type, the referrer policy when
// links carry a token, the cache rule; the lines end with eol, the cache rule
// always with "\n".
void page_header(bool rawcgi, std::string_view eol, int cache_control = 0) {
    // The eol argument also serves as the blank line, so a block whose lines end in "\r\n" also
    // ends with a "\r\n" empty line.
    write_header({.eol = eol, .no_referrer = response_options().NoReferrer, .cache_control = cache_control,
                  .blank = eol},
                 rawcgi);
}

// Our Location is a path unless BaseURL is set; a CGI response with a local
// path and no status is an internal redirect to the web server, so say 302.
void redirect_header(std::string_view raw_status, std::string_view eol, std::string_view location, bool rawcgi) {
    // The raw status is written only in RawCGI mode and cgi_status only outside it. content_type
    // keeps its HTML default, so with SendHTTPHeaders on a redirect also carries Content-type and
    // the page policy.
    write_header({.status = raw_status, .cgi_status = "302 Found", .eol = eol, .location = location}, rawcgi);
}

// The start of every page: the html element and the head, whose first
// element names the charset (the header may be left to the server, so the
// page says it too, within the bytes a browser looks at first). The caller
// goes on inside the head.
void open_head(Output& o) {
    // The charset meta follows head directly, before anything else in the head.
    o << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The page's event attributes and script links run from this file (the
    // policy allows no inline handler); not deferred, it is there before the body.
    if (std::string script = script_file_url(response_options().StyleSheet); !script.empty())
        o << "<script src=\"" << html_escape(script) << "\"></script>\n";
}

// The body tag shared by the alert and confirmation pages.
void plain_or_default_body() {
    // PlainBrowser replaces the style sheet with fixed colours on the body tag itself.
    if (response_options().PlainBrowser)
        out() << "<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\">\n";
    else
        out() << "<body>\n";
}

}  // namespace

// Writes the header lines in a fixed order: status, Content-type, policy, referrer, cache,
// disposition, extra lines, Location, then the blank line.
void write_header(const ResponseHeader& h, bool rawcgi) {
    Output& o = out();
    // Only one of the two status forms is written: the raw status line takes priority, and
    // otherwise no status line appears unless cgi_status is non-empty.
    if (rawcgi)
        o << "HTTP/1.0 " << h.status << "\n";
    else if (!h.cgi_status.empty())
        o << "Status: " << h.cgi_status << "\n";
    const bool send = response_options().SendHTTPHeaders;
    bool lines = false;
    // always_typed forces the Content-type line even when the server is left to write the headers.
    if (send || h.always_typed) {
        o << "Content-type: " << h.content_type << h.eol;
        lines = true;
    }
    if (send) {
        // The program's own pages; a download carries its own sandbox policy.
        if (h.content_type == kHtmlContentType && h.disposition.empty())
            o << "Content-Security-Policy: "
              << content_security_policy(response_options().StyleSheet, response_options().remote_images) << h.eol;
        if (h.no_referrer) o << "Referrer-Policy: no-referrer" << h.eol;
        // Any cache_control value other than 1 or 2 writes no Cache-Control line.
        if (h.cache_control == 1)
            o << "Cache-Control: max-age=60, must-revalidate\n";
        else if (h.cache_control == 2)
            o << "Cache-Control: max-age=60, must-revalidate, no-store\n";
    }
    if (!h.disposition.empty()) o << "Content-disposition: " << h.disposition << "\n";
    for (std::string_view line : h.extra) o << line << "\n";
    if (h.location) o << "Location: " << *h.location << "\n";
    // A status line alone does not count as a header line. For example, with SendHTTPHeaders off
    // and no disposition, extra lines or Location, only the status is written and no blank line
    // follows it.
    lines = lines || !h.disposition.empty() || !h.extra.empty() || h.location;
    if (lines) o << h.blank;
    // The flush sends the block out before any body text is written.
    o.flush();
}

void css_link(std::string_view css) {
    // Only the href value is escaped here; the rest of the tag is fixed text.
    out() << "<link TYPE=\"text/css\" HREF=\"" << html_escape(css) << "\" REL=\"stylesheet\" TITLE=\"standard\">\n";
}

ResponseOptions& response_options() {
    // A function-local static gives one shared instance for the whole process, built on first use.
    static ResponseOptions options;
    return options;
}

void page_head(int cache_control, std::string_view css, std::string_view title,
               std::string_view subtitle, bool rawcgi) {
    Output& o = out();
    page_header(rawcgi, "\n", cache_control);
    open_head(o);
    if (!css.empty()) css_link(css);
    o << "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n";
    if (!title.empty()) {
        o << "<title>" << kTitleProduct << " - " << title;
        if (!subtitle.empty()) o << " - " << subtitle;
    }
    o << "</title>\n<meta name=\"GENERATOR\" content=\"" << kTitleProduct << "\">\n";
}

void open_main(std::string_view heading) {
    out() << "<main>\n<h1 class=\"vh\">" << heading << "</h1>\n";
}

void refresh_note(int seconds, std::string_view target) {
    // A value of zero or below writes neither the note nor its script.
    if (seconds <= 0) return;
    // The data-secs and data-url attributes carry the interval and target to the inline refresh
    // script.
    out() << "<p id=\"refresh\" class=\"refresh\" data-secs=\"" << seconds << "\" data-url=\"" << target
          << "\">This page refreshes every " << seconds << " seconds</p>\n<script>" << kRefreshScript << "</script>\n";
}

void message_block(std::string_view message, std::string_view url, std::string_view sess) {
    Output& o = out();
    o << "<font face=\"arial\">";
    o << "<br><br><center><h4><b>" << message << "</b></h4></center>";
    o << "<center><b><a href=\"javascript:history.back()\">Go Back</a>";
    // The Inbox and Logout links appear only when both url and sess are non-empty; otherwise only
    // Go Back is shown.
    if (!url.empty() && !sess.empty()) {
        o << kSep4 << "<a href=\"";
        o << url << "?action=inbox&msg=0&sess=" << sess
          << "\">Inbox</a>";
        o << kSep4 << "<a href=\"";
        o << url << "?action=logout&sess=" << sess
          << "\">Logout</a>\n";
    }
    o << "</b></center></font>";
    o.flush();
}

void expired_session_page(std::string_view url, std::string_view css, bool rawcgi) {
    Output& o = out();
    page_header(rawcgi, "\n");
    open_head(o);
    o << "<title>VESKAL - Error Message</title>\n";
    css_link(css);
    o << "</head><body>\n";
    open_main("Error Message");
    o << "<br><br><center><b>";
    o << "<h4>Your session has expired or is no longer valid - you must <a href=\"" << url
      << "?action=login\">log in</a> again</h4>";
    o << "<p><b><a href=\"" << url << "\">Log in</a>" << "</b></center>" << "</main></body></html>";
    finish_request();
}

void corrupted_session_page(std::string_view url, std::string_view css, bool rawcgi) {
    // The message carries its own login link and reuses error_page for the header, layout and
    // ending.
    std::string message = "Invalid/corrupted session string - (network error?) - you must <a href=\"";
    message += url;
    message += "?action=login\">log in</a> again";
    error_page(message, css, rawcgi);
}

// Unlike the alert and confirmation pages, this page uses the pagebody class and a plain-browser
// body without link colours.
void error_page(std::string_view message, std::string_view css, bool rawcgi, std::string_view url,
                std::string_view sess) {
    Output& o = out();
    page_header(rawcgi, "\n");
    open_head(o);
    o << "<title>VESKAL - Error Message</title>\n";
    css_link(css);
    o << "</head>";
    if (response_options().PlainBrowser)
        o << "<body bgcolor=\"#000000\" text=\"#ffffff\">\n";
    else
        o << "<body class=pagebody>\n";
    open_main("Error Message");
    message_block(message, url, sess);
    o << "</main></body></html>";
    o.flush();
    finish_request();
}

// The status text differs by mode: "302 Moved" in raw mode and "302 Found" as the CGI Status line.
void redirect(std::string_view url, bool rawcgi) { redirect_header("302 Moved", "\n", url, rawcgi); }

void redirect_inbox(int start, std::string_view url, std::string_view sess, bool rawcgi, int top) {
    std::string location(url);
    // A negative start is clamped to 0. For example, start -5 with top 10 gives
    // "?action=inbox&start=0&top=10&sess=" followed by the token.
    location += "?action=inbox&start=" + std::to_string(start < 0 ? 0 : start) + "&top=" + std::to_string(top) +
                "&sess=";
    location += sess;
    redirect_header("302 OK", "\r\n", location, rawcgi);
    // A single newline is written after the header block before the request ends.
    out() << "\n";
    finish_request();
}

void alert_page(std::string_view message, std::string_view title, std::string_view url,
                std::string_view sess, std::string_view css, bool rawcgi) {
    Output& o = out();
    page_header(rawcgi, "\n");
    open_head(o);
    o << "<title>Alert - " << title << "</title>\n";
    css_link(css);
    o << "</head>\n";
    plain_or_default_body();
    open_main(title);
    o << "<center><br><br><br><b>" << message << "<br><br>";
    // Without both url and sess, only a Home link to url is offered.
    if (!url.empty() && !sess.empty())
        o << "<a href=\"" << url << "?action=inbox&start=0&sess=" << sess << "\">Inbox</a>\n";
    else
        o << "<a href=\"" << url << "\">Home</a>\n";
    o << kSep3 << "<a href=\"javascript:history.back()\">Go Back</a>" << "</b></main></body></html>";
    finish_request();
}

void confirm_page(std::string_view what, std::string_view title, std::string_view url,
                  std::string_view query, std::string_view sess, std::string_view css, bool rawcgi) {
    Output& o = out();
    // This page's Content-type line and closing blank line end in "\r\n".
    page_header(rawcgi, "\r\n");
    open_head(o);
    o << "<title>" << title << "</title>\n";
    css_link(css);
    o << "</head>\n";
    plain_or_default_body();
    open_main(title);
    // The confirm link repeats the caller's query with "&confirm=yes" appended. For example,
    // "action=delete&msg=3" becomes url?action=delete&msg=3&confirm=yes.
    o << "<center><br><br><br><b><small><a href=\"" << url << "?" << query
      << "&confirm=yes\">\n";
    o << "Click to confirm " << what << "</a></small><br><br>\n";
    o << "<a href=\"javascript:history.back()\">Go Back</a>";
    if (!url.empty() && !sess.empty())
        o << kSep3 << "<a href=\"" << url << "?action=inbox&msg=0&sess=" << sess << "\">Inbox</a>\n";
    else
        o << kSep3 << "<a href=\"" << url << "\">Home</a>\n";
    o << "</b></main></body></html>";
    finish_request();
}

}  // namespace veskal
