/*
 * Serves the login form and handles its post. login_action reads the body, and read_login_form
 * takes the three fields from a multipart or URL-encoded post, cuts each one and checks that the
 * user id and host can name an INI section. verify_login then tries USER and PASS on the mail
 * server and sends any refusal back to the form through a callback. start_session stores the
 * session, makes the message cache folders and marks the login before the browser goes to the
 * inbox. A refusal ends the request with finish_request after its page, so start_session runs only
 * for a login that passed.
 */
#include "pages/login.h"

#include <algorithm>
#include <cstdlib>

#include "app/access.h"
#include "app/config.h"
#include "app/context.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/form.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/output.h"
#include "common/text.h"
#include "mail/pop3.h"
#include "pages/mailbox.h"

namespace veskal {

void login_page(std::string_view userid, std::string_view /*password*/, std::string_view host,
                std::string_view heading, std::string_view script_url, int cache_control,
                std::string_view css, int /*page_width*/, std::string_view website_link, bool rawcgi) {
    const bool plain = response_options().PlainBrowser;
    page_head(cache_control, css, heading, "POP Login Details", rawcgi);
    Output& o = out();
    o << "</head>\n" << "<SCRIPT LANGUAGE=\"JavaScript\">" << kFocusScript << "</SCRIPT>\n"
      << "</head>\n";
    // A plain browser gets its colours as body attributes; any other browser gets them from the
    // stylesheet class.
    if (plain)
        o << "<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\"\n";
    else
        o << "<body class=\"pagebody\"";
    o << " data-focus=\"first\">";
    open_main("POP Login Details");
    o << "<span class=\"css\">\n"
      << "<table width=\"100%\" height=\"70%\" border=0><tr><td align=\"center\" valign=\"middle\">\n";
    o << "<form action=\"" << script_url
      << "?action=login\" name=\"form\" method=\"post\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n";
    o << "<div align=\"center\"><center>\n" << "<table ";
    if (plain)
        o << "bgcolor=\"darkblue\" border=0 cellspacing=3 cellpadding=2";
    else
        o << "class=\"login\" cellspacing=\"0\"";
    o << " width=\"500px\" bordercolor=\"#808080\">\n";
    o << "<tr>\n" << "<td class=\"cellback\" colspan=2><center><b>" << kProductName << ":</b> "
      << heading << "</center></td>\n" << "</tr>\n";

    // Each value is escaped before it goes into the VALUE attribute, so a quote in a remembered
    // user id or host cannot end the attribute early.
    auto field_row = [&o](std::string_view label, std::string_view type, std::string_view name,
                          std::string_view value) {
        o << "<tr>\n" << "<td class=\"cellback\" width=\"120px\">&nbsp;<label for=\"" << name << "\">" << label
          << "</label></td>\n" << "<td class=\"cellback\"><input TYPE=\"" << type << "\" NAME=\"" << name
          << "\" id=\"" << name
          << "\" SIZE=\"45\" VALUE=\"" << html_escape(value) << "\"/></td>\n" << "</tr>\n";
    };
    field_row("Mail Sever Name", "text", "hostname", host);
    field_row("UserName", "text", "userid", userid);
    // The password field always starts empty, whatever the caller was given.
    field_row("Password", "password", "password", "");

    o << "<tr><td colspan=2 class=\"cellback\">" << "<center><input TYPE=\"submit\" VALUE=\" Login \" />\n";
    o << "&nbsp;&nbsp;<small>" << kProductVersion << kSep3 << "<a href=\"" << website_link
      << "\">VESKAL Website</a>" << "</small></center>\n";
    o << "</td></tr>\n" << "</div>\n</form>\n" << "</table>\n" << "</td></tr></table>\n"
      << "</span></main></body>\n</html>\n";
    // The request ends here, which is why both overloads are declared noreturn.
    finish_request();
}

void login_page(const RequestContext& ctx) {
    // Without a host in the session, the form offers the configured DefaultMailHost.
    login_page(ctx.session.userid, "", ctx.session.host.empty() ? ctx.settings.DefaultMailHost : ctx.session.host, kLoginHeading, ctx.env.ScriptURL,
               ctx.settings.CacheControl, ctx.settings.CSSFile, ctx.settings.PageWidth, kWebsiteLink,
               ctx.settings.RawCGI);
}

namespace {

// A field longer than this keeps its first 256 bytes: a 300-byte user id is cut to 256, and a
// 20-byte one is unchanged.
constexpr std::size_t kLoginFieldCut = 256;

struct LoginForm {
    std::string host, userid, password;
};

// High bytes pass this check because of the unsigned cast, so a UTF-8 user id is accepted; only
// brackets, bytes below 0x20 and DEL are refused.
bool section_safe(std::string_view text) {
    for (char c : text)
        if (c == '[' || c == ']' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return true;
}

// One multipart field: a missing part and an empty one have their own messages.
std::string required_field(const PostedForm& posted, std::string_view name, const char* missing, const char* empty,
                           const Settings& s) {
    // The next line dereferences value, so error_page must end the request when the part is
    // missing.
    auto value = posted.field(name);
    if (!value) error_page(missing, s.CSSFile, s.RawCGI);
    if (value->empty()) error_page(empty, s.CSSFile, s.RawCGI);
    return *value;
}

LoginForm read_login_form(const RequestContext& ctx, const std::string& body) {
    const Settings& s = ctx.settings;
    std::string_view content_type = ctx.env.cgi.content_type ? *ctx.env.cgi.content_type : std::string_view();
    LoginForm form;
    const PostedForm posted(body, content_type, ctx.env.SimpleServer);
    // A multipart post must carry all three fields, each one non-empty. A URL-encoded post may
    // leave fields out; they become empty, and verify_login refuses them. A URL-encoded body with
    // exactly one entry, or a post of any other kind, is refused.
    if (posted.kind() == FormKind::Multipart) {
        if (posted.boundary().empty()) error_page("Empty MIME boundary in POST", s.CSSFile, s.RawCGI);
        form.userid = required_field(posted, "userid", "Error in submitted User ID",
                                     "No user ID submitted - try again", s);
        form.password = required_field(posted, "password", "Error in submitted password",
                                       "No password submitted - try again", s);
        form.host = required_field(posted, "hostname", "Error in submitted Mail host",
                                   "No host name submitted - try again", s);
    } else if (posted.kind() == FormKind::UrlEncoded) {
        if (posted.entries().size() == 1) error_page("Data was posted in non-standard format", s.CSSFile, s.RawCGI);
        form.host = posted.field("hostname").value_or("");
        form.userid = posted.field("userid").value_or("");
        form.password = posted.field("password").value_or("");
    } else {
        error_page("Data was posted in non-standard format", s.CSSFile, s.RawCGI);
    }
    // The fields are cut before they are checked, so the checks below see exactly the text that is
    // stored.
    form.host = form.host.substr(0, kLoginFieldCut);
    form.userid = form.userid.substr(0, kLoginFieldCut);
    form.password = form.password.substr(0, kLoginFieldCut);
    // User id and host name the INI section that holds the logout flag; a
    // bracket, a control byte or an over-long pair would make a section the
    // reader cannot find, and such a session could never be logged out.
    if (!section_safe(form.userid)) error_page("Error in submitted User ID", s.CSSFile, s.RawCGI);
    if (!section_safe(form.host)) error_page("Error in submitted Mail host", s.CSSFile, s.RawCGI);
    // The combined section is checked only when both parts are present; an empty part is refused
    // later, by verify_login.
    if (!form.userid.empty() && !form.host.empty() && !ini_section_ok(user_section(form.userid, form.host)))
        error_page("Error in submitted User ID", s.CSSFile, s.RawCGI);
    return form;
}

// The login page again, user id and host kept, with a message as its heading.
[[noreturn]] void login_refused(const RequestContext& ctx, const LoginForm& form, std::string_view message) {
    const Settings& s = ctx.settings;
    login_page(form.userid, "", form.host, message, ctx.env.ScriptURL, s.CacheControl, s.CSSFile, s.PageWidth,
               kWebsiteLink, s.RawCGI);
}

}  // namespace

void verify_login(const RequestContext& ctx, const std::string& host, const std::string& userid,
                  const std::string& password, const LoginRefusal& refused) {
    const Settings& s = ctx.settings;
    // After the caller's refusal the request is ended anyway. A callback that returns cannot let
    // the login go on.
    auto refuse = [&](std::string_view message) {
        refused(message);
        finish_request();
    };
    // A form-encoded post may leave fields out; nothing empty is sent to a server.
    if (userid.empty()) refuse("No user ID submitted - try again");
    if (password.empty()) refuse("No password submitted - try again");
    if (host.empty()) refuse("No host name submitted - try again");
    // An empty AllowedMailHosts list admits any host. These checks all run before any connection
    // is opened.
    if (!s.AllowedMailHosts.empty() && !name_listed(s.AllowedMailHosts, host))
        refuse("The mail host \"" + html_escape(host) + "\" is not one this server may log in to");
    POP3Class pop;
    MailboxPages pages;
    pages.unreachable = [&] {
        std::string message = "Can't connect to remote server " + host + " on port " + std::to_string(s.POPPort);
        // The message is cut to 256 bytes before it is escaped, so the escaping can only lengthen
        // what is kept.
        refuse(html_escape(message.substr(0, std::min<std::size_t>(message.size(), 256))));
    };
    pages.insecure = [&](const std::string& text) { refuse(html_escape(text)); };
    // No closed callback is set here, so Locked and Refused come back as return values. Only
    // Refused is turned away, and Locked passes as verified.
    MailboxLogin verdict = open_mailbox(pop, s, host, userid, password, pages);
    // For every verdict that returns, the connection gets QUIT and is closed before any session is
    // made.
    pop.quit();
    pop.close();
    if (verdict == MailboxLogin::Refused) refuse("Invalid userid/password or mailserver is busy - refresh or retry (F5)");
}

std::string start_session(RequestContext& ctx, const std::string& host, const std::string& userid,
                          const std::string& password) {
    const Settings& s = ctx.settings;
    // The session is filled in before session_renew because the token is made from it.
    ctx.session = {host, userid, password, session_clock()};
    std::string token = session_renew(ctx);
    if (token.empty())
        error_page("Unable to start a session: the session key beside the program cannot be read or created",
                   s.CSSFile, s.RawCGI);

    // An empty cache name means no per-user folder; the base is made first because the cache
    // folder lies under it.
    ctx.message_cache = message_cache_name(ctx.paths.CacheBase, userid, host, ctx.env.client_addr);
    if (!ctx.message_cache.empty()) {
        make_cache_base(ctx.paths.CacheBase);
        make_private_dir(ctx.message_cache);
    }
    // The login is marked under the same user section whose name read_login_form checked.
    if (!request_store(ctx).mark_login(user_section(userid, host))) store_unreachable_page(ctx);
    return token;
}

void login_action(RequestContext& ctx) {
    const Settings& s = ctx.settings;
    auto body = post_read(ctx.env.cgi, ctx.env.method, s.CSSFile, s.RawCGI, true);
    // With no body, or an empty one, the function returns without output and the caller shows the
    // login form.
    if (!body || body->empty()) return;
    LoginForm form = read_login_form(ctx, *body);
    // The posted body, which holds the password, is freed before the slow round trip to the mail
    // server.
    body.reset();

    verify_login(ctx, form.host, form.userid, form.password,
                 [&](std::string_view message) { login_refused(ctx, form, message); });
    std::string token = start_session(ctx, form.host, form.userid, form.password);

    // The first argument is 0 only when NewMessagesFirst is 2, and 1 for every other value.
    redirect_inbox(s.NewMessagesFirst == 2 ? 0 : 1, ctx.env.ScriptURL, token, s.RawCGI, 0);
}

}  // namespace veskal
