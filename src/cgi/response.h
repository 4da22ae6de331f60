// The parts of a response that all pages share: header block, page head, and the
// complete pages (error, alert, confirmation) and redirects that end a request.
//
// Messages passed to these pages are markup written by the program itself; any
// outside text in them must be escaped by the caller (html_escape).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cgi/scripts.h"

namespace veskal {

// Request-wide choices that shape every response, set once at start-up.
struct ResponseOptions {
    bool SendHTTPHeaders = true;  // program writes Content-type and the blank line
    bool PlainBrowser = false;    // black page bodies instead of style sheet classes
    // The request carries a session token, so its pages' links do too: ask the
    // browser not to hand them to other sites in the Referer header.
    bool NoReferrer = false;
    // The CSSFile setting: the page policy allows the style sheet's origin and
    // every page loads the program's script file beside it.
    std::string StyleSheet;
    // The page shows a message's remote images at the user's request: the
    // policy lets images load from other servers.
    bool remote_images = false;
};
ResponseOptions& response_options();

// Every page is UTF-8 and says so.
inline constexpr std::string_view kHtmlContentType = "text/html; charset=utf-8";

// The header block of one response. In raw mode (RawCGI) it opens with the
// status line "HTTP/1.0 " status; otherwise with "Status: " cgi_status when
// that is given. With SendHTTPHeaders off the Content-type (unless
// always_typed), referrer and cache lines are left out, and a block left with
// no header line has no blank line either: the server writes the headers.
struct ResponseHeader {
    std::string_view status = "200 OK";
    std::string_view cgi_status{};
    std::string_view content_type = kHtmlContentType;
    bool always_typed = false;             // a download names its type in any case
    std::string_view eol = "\n";           // ends the Content-type and Referrer-Policy lines
    bool no_referrer = false;              // "Referrer-Policy: no-referrer"
    int cache_control = 0;                 // Cache-Control: 0 none, 1 low, 2 high
    std::string_view disposition{};        // the Content-disposition value, when given
    std::span<const std::string_view> extra{};  // further header lines, without their line ends
    std::optional<std::string_view> location{};  // the Location value, when given
    std::string_view blank = "\n";         // the empty line that ends the block
};

// Writes the header block and flushes it ahead of the body.
void write_header(const ResponseHeader& header, bool rawcgi);

// Link separators of the message pages.
inline constexpr std::string_view kSep4 = "&nbsp;&nbsp;&nbsp;&nbsp;";
inline constexpr std::string_view kSep3 = "&nbsp;&nbsp;&nbsp;";

// The CSS link line of the page heads.
void css_link(std::string_view css);

// Writes the header block and the start of the HTML head (opened as every
// page's is, the charset first); the caller goes on inside the head.
void page_head(int cache_control, std::string_view css, std::string_view title,
               std::string_view subtitle, bool rawcgi);

// Opens the page's main landmark with its one h1, the page's subtitle, kept for
// screen readers (the style sheet hides it; the page's own layout shows the rest).
// The caller closes it with "</main>" before the body ends.
void open_main(std::string_view heading);

// Writes the refresh note and its script when seconds is above 0; target is
// the URL to load then (program-made, already safe in an attribute).
void refresh_note(int seconds, std::string_view target);

// The centred message with Go Back (and Inbox/Logout when url and sess are both given).
void message_block(std::string_view message, std::string_view url, std::string_view sess);

// The page for a session token that is too old, and for one that does not open.
[[noreturn]] void expired_session_page(std::string_view url, std::string_view css, bool rawcgi);
[[noreturn]] void corrupted_session_page(std::string_view url, std::string_view css, bool rawcgi);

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
