// The parts of a response that all pages share: header block, page head, and the
// complete pages (error, alert, confirmation) and redirects that end a request.
//
// Messages passed to these pages are markup written by the program itself; any
// outside text in them must be escaped by the caller (html_escape).
#pragma once

#include <string_view>

namespace veskal {

// Request-wide choices that shape every response, set once at start-up.
struct ResponseOptions {
    bool SendHTTPHeaders = true;  // program writes Content-type and the blank line
    bool PlainBrowser = false;    // black page bodies instead of style sheet classes
    // The request carries a session token, so its pages' links do too: ask the
    // browser not to hand them to other sites in the Referer header.
    bool NoReferrer = false;
};
ResponseOptions& response_options();

// Link separators of the message pages.
inline constexpr std::string_view kSep4 = "&nbsp;&nbsp;&nbsp;&nbsp;";
inline constexpr std::string_view kSep3 = "&nbsp;&nbsp;&nbsp;";

// The CSS link line of the page heads.
void css_link(std::string_view css);

// Writes the header block and the start of the HTML head; the caller goes on inside the head.
void page_head(int refresh, int cache_control, std::string_view css, std::string_view title,
               std::string_view subtitle, bool rawcgi);

// The centred message with Go Back (and Inbox/Logout when url and sess are both given).
void message_block(std::string_view message, std::string_view url, std::string_view sess);

[[noreturn]] void error_page(std::string_view message, std::string_view css, bool rawcgi,
                             std::string_view url = {}, std::string_view sess = {});

// 302 to url; returns, the caller ends the request.
void redirect(std::string_view url, bool rawcgi);

[[noreturn]] void redirect_inbox(int start, std::string_view url, std::string_view sess, bool rawcgi,
                                 int top);

[[noreturn]] void alert_page(std::string_view message, std::string_view title, std::string_view url,
                             std::string_view sess, std::string_view css, bool rawcgi);

[[noreturn]] void confirm_page(std::string_view what, std::string_view title, std::string_view url,
                               std::string_view query, std::string_view sess, std::string_view css,
                               bool rawcgi);

}  // namespace veskal
