#include "cgi/response.h"

#include "common/html.h"
#include "common/output.h"

namespace veskal {

namespace {

constexpr std::string_view kTitleProduct = "VESKAL v0.32";

void status_line(bool rawcgi, std::string_view line) {
    if (rawcgi) out() << line;
}

// Our Location is a path unless BaseURL is set; a CGI response with a local
// path and no status is an internal redirect to the web server, so say 302.
void redirect_status(bool rawcgi, std::string_view raw_line) {
    if (rawcgi)
        out() << raw_line;
    else
        out() << "Status: 302 Found\n";
}

// The header block of every page: the status line in raw mode and, when
// headers are sent, the Content-type, the referrer policy when links carry a
// token, the cache rule (1 low, 2 high) and the blank line, flushed ahead of
// the body. The lines end with eol, the cache rule always with "\n".
void page_header(bool rawcgi, std::string_view eol, int cache_control = 0) {
    Output& o = out();
    status_line(rawcgi, "HTTP/1.0 200 OK\n");
    if (!response_options().SendHTTPHeaders) return;
    o << "Content-type: text/html" << eol;
    if (response_options().NoReferrer) o << "Referrer-Policy: no-referrer" << eol;
    if (cache_control == 1)
        o << "Cache-Control: max-age=60, must-revalidate\n";
    else if (cache_control == 2)
        o << "Cache-Control: max-age=60, must-revalidate, no-store\n";
    o << eol;
    o.flush();
}

// The body tag shared by the alert and confirmation pages.
void plain_or_default_body() {
    if (response_options().PlainBrowser)
        out() << "<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\">\n";
    else
        out() << "<body>\n";
}

}  // namespace

void css_link(std::string_view css) {
    out() << "<link TYPE=\"text/css\" HREF=\"" << html_escape(css) << "\" REL=\"stylesheet\" TITLE=\"standard\">\n";
}

ResponseOptions& response_options() {
    static ResponseOptions options;
    return options;
}

void page_head(int refresh, int cache_control, std::string_view css, std::string_view title,
               std::string_view subtitle, bool rawcgi) {
    Output& o = out();
    page_header(rawcgi, "\n", cache_control);
    o << "<html>\n<head>\n";
    if (refresh > 0) o.printf("<meta http-equiv=\"refresh\" content=\"%i\">\n", refresh);
    if (!css.empty()) css_link(css);
    o << "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n";
    if (!title.empty()) {
        o << "<title>" << kTitleProduct << " - " << title;
        if (!subtitle.empty()) o << " - " << subtitle;
    }
    o << "</title>\n<meta name=\"GENERATOR\" content=\"" << kTitleProduct << "\">\n";
}

void message_block(std::string_view message, std::string_view url, std::string_view sess) {
    Output& o = out();
    o << "<font face=\"arial\">";
    o << "<br><br><center><h4><b>" << message << "</b></h4></center>";
    o << "<center><b><a href=\"javascript:history.back()\"  onMouseover=\"window.status='Previous page'; "
         "return true\" onMouseout=\"window.status=' '; return true\">Go Back</a>";
    if (!url.empty() && !sess.empty()) {
        o << kSep4 << "<a href=\"";
        o << url << "?action=inbox&msg=0&sess=" << sess
          << "\"  onMouseover=\"window.status='Go to Inbox'; return true\" onMouseout=\"window.status=' '; "
             "return true\">Inbox</a>";
        o << kSep4 << "<a href=\"";
        o << url << "?action=logout&sess=" << sess
          << "\" onMouseover=\"window.status='Log out of this session'; return true\" "
             "onMouseout=\"window.status=' '; return true\">Logout</a>\n";
    }
    o << "</b></center></font>";
    o.flush();
}

void error_page(std::string_view message, std::string_view css, bool rawcgi, std::string_view url,
                std::string_view sess) {
    Output& o = out();
    page_header(rawcgi, "\n");
    o << "<html><head>" << "<title>VESKAL - Error Message</title>\n";
    css_link(css);
    o << "</head>";
    if (response_options().PlainBrowser)
        o << "<body bgcolor=\"#000000\" text=\"#ffffff\">\n";
    else
        o << "<body class=pagebody>\n";
    message_block(message, url, sess);
    o << "</body></html>";
    o.flush();
    finish_request();
}

void redirect(std::string_view url, bool rawcgi) {
    Output& o = out();
    redirect_status(rawcgi, "HTTP/1.0 302 Moved\n");
    if (response_options().SendHTTPHeaders) o << "Content-type: text/html\n";
    o << "Location: " << url << "\n" << "\n";
    o.flush();
}

void redirect_inbox(int start, std::string_view url, std::string_view sess, bool rawcgi, int top) {
    Output& o = out();
    redirect_status(rawcgi, "HTTP/1.0 302 OK\n");
    if (response_options().SendHTTPHeaders) o << "Content-type: text/html\r\n";
    o << "Location: " << url << "?action=inbox&start=" << (start < 0 ? 0 : start) << "&top=" << top
      << "&sess=" << sess << "\n";
    o << "\n\n";
    finish_request();
}

void alert_page(std::string_view message, std::string_view title, std::string_view url,
                std::string_view sess, std::string_view css, bool rawcgi) {
    Output& o = out();
    page_header(rawcgi, "\n");
    o << "<html><head>" << "<title>Alert - " << title << "</title>\n";
    css_link(css);
    o << "</head>\n";
    plain_or_default_body();
    o << "<center><br><br><br><b>" << message << "<br><br>";
    if (!url.empty() && !sess.empty())
        o << "<a href=\"" << url << "?action=inbox&start=0&sess=" << sess << "\">Inbox</a>\n";
    else
        o << "<a href=\"" << url << "\">Home</a>\n";
    o << kSep3 << "<a href=\"javascript:history.back()\">Go Back</a>" << "</b></body></html>";
    finish_request();
}

void confirm_page(std::string_view what, std::string_view title, std::string_view url,
                  std::string_view query, std::string_view sess, std::string_view css, bool rawcgi) {
    Output& o = out();
    page_header(rawcgi, "\r\n");
    o << "<html><head>" << "<title>" << title << "</title>\n";
    css_link(css);
    o << "</head>\n";
    plain_or_default_body();
    o << "<center><br><br><br><b><small><a href=\"" << url << "?" << query
      << "&confirm=yes\" onMouseover=\"window.status='Click to Confirm Deletion of This Message'; return "
         "true\" onMouseout=\"window.status=' '; return true\">\n";
    o << "Click to confirm " << what << "</a></small><br><br>\n";
    o << "<a href=\"javascript:history.back()\">Go Back</a>";
    if (!url.empty() && !sess.empty())
        o << kSep3 << "<a href=\"" << url << "?action=inbox&msg=0&sess=" << sess << "\">Inbox</a>\n";
    else
        o << kSep3 << "<a href=\"" << url << "\">Home</a>\n";
    o << "</b></body></html>";
    finish_request();
}

}  // namespace veskal
