/*
 * Keeps a compose form whose session has ended and sends it once the password is given again.
 * keep_unsent_message seals the posted body with an expiry, bound to the session's user id, its
 * host and the client's address. It then writes a password page that carries the sealed text, plus
 * the host and user id as hidden fields. If the whole body cannot be sealed, only the six compose
 * fields are repacked and sealed. resend_action reads that page's post, opens the sealed text
 * against the same binding and the current time, checks the password, starts a session and hands
 * the opened body to send_posted.
 */
#include "pages/resend.h"

#include <array>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>

#include "app/config.h"
#include "app/context.h"
#include "app/sealed_form.h"
#include "cgi/form.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/files.h"
#include "common/html.h"
#include "common/output.h"
#include "pages/login.h"
#include "pages/send.h"

namespace veskal {

namespace {

// Longest password passed on to the login check: a longer posted one is cut to its first 256
// bytes.
constexpr std::size_t kPasswordCut = 256;

constexpr std::string_view kKeptHeading = "Your session has ended: enter your password to send your message";
constexpr std::string_view kUnreadable =
    "The message kept in this page cannot be opened: it was changed, or it was kept for another login or "
    "computer. Nothing was sent";
constexpr std::string_view kTooOld = "The message kept in this page is more than an hour old and can no longer be "
                                     "sent. Nothing was sent";
constexpr std::string_view kNotKept = "Your session has ended and the message could not be kept. Nothing was sent";

// The compose form's own fields, kept when the whole body is too large to seal.
constexpr std::array<std::string_view, 6> kComposeFields = {"emfr", "emto", "emcc", "embc", "emsu", "text"};

// The compose fields of a posted body as a multipart body of their own, under
// a boundary that none of them holds; nullopt when no such boundary was found.
std::optional<KeptForm> compose_fields_only(const RequestContext& ctx, const KeptForm& posted_form) {
    // The body is parsed by whatever form kind its content type names. A field that was not posted
    // stays nullopt and is left out of the new body.
    const PostedForm posted(posted_form.body, posted_form.content_type, ctx.env.SimpleServer);
    std::array<std::optional<std::string>, kComposeFields.size()> values;
    for (std::size_t i = 0; i < kComposeFields.size(); ++i) values[i] = posted.field(kComposeFields[i]);
    std::string boundary;
    bool clash = true;
    // Up to eight random boundaries are tried. A boundary that appears inside any kept value would
    // end that part early when the body is read again, so a new one is drawn.
    for (int tries = 0; clash && tries < 8; ++tries) {
        boundary = "----VESKALkept" + random_string(24);
        clash = false;
        for (const auto& value : values) clash = clash || (value && value->find(boundary) != std::string::npos);
    }
    // After eight clashes nothing is returned, so the caller's second seal is skipped and the
    // request ends on the kNotKept page.
    if (clash) return std::nullopt;
    KeptForm kept{"multipart/form-data; boundary=" + boundary, {}};
    for (std::size_t i = 0; i < kComposeFields.size(); ++i) {
        if (!values[i]) continue;
        // Each part is a delimiter line, one Content-Disposition header naming the field, a blank
        // line, the value as it was posted, and CRLF.
        kept.body.append("--").append(boundary).append("\r\nContent-Disposition: form-data; name=\"");
        kept.body.append(kComposeFields[i]).append("\"\r\n\r\n").append(*values[i]).append("\r\n");
    }
    // The closing delimiter has "--" after the boundary. Without it a multipart reader finds no
    // end to the last part.
    kept.body.append("--").append(boundary).append("--\r\n");
    return kept;
}

// The password page: host and user id shown and carried as the sealed text's
// binding, the sealed text in a hidden field. `note` (page markup) says why
// the page is shown again. Ends the request.
[[noreturn]] void password_page(const RequestContext& ctx, const std::string& host, const std::string& userid,
                                std::string_view sealed, std::string_view heading, std::string_view note) {
    const Settings& s = ctx.settings;
    page_head(s.CacheControl, s.CSSFile, kProductName, "Send Message", s.RawCGI);
    Output& o = out();
    o << "</head>\n<body class=\"pagebody\">\n";
    open_main("Send Message");
    o << "<span class=\"css\">\n"
      << "<table width=\"100%\" height=\"70%\" border=0><tr><td align=\"center\" valign=\"middle\">\n";
    // The page posts to the resend action as multipart, so resend_action parses it like any other
    // multipart post.
    o << "<form action=\"" << ctx.env.ScriptURL
      << "?action=resend\" name=\"form\" method=\"post\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n";
    // Host and user id go back in hidden fields because resend_action rebuilds the binding from
    // them. An edited value no longer matches the sealed text, which then cannot be opened.
    o << "<input type=\"hidden\" name=\"hostname\" value=\"" << html_escape(host) << "\">\n"
      << "<input type=\"hidden\" name=\"userid\" value=\"" << html_escape(userid) << "\">\n";
    o << "<table class=\"login\" cellspacing=\"0\" width=\"500px\">\n";
    o << "<tr><td class=\"cellback\" colspan=2><center><b>" << kProductName << ":</b> " << heading
      << "</center></td></tr>\n";
    // note is written as markup without escaping, and so is heading above.
    if (!note.empty()) o << "<tr><td class=\"cellback\" colspan=2>" << note << "</td></tr>\n";
    o << "<tr><td class=\"cellback\" width=\"120px\">&nbsp;Mail Sever Name</td><td class=\"cellback\" id=\"host\">"
      << html_escape(host) << "</td></tr>\n";
    o << "<tr><td class=\"cellback\" width=\"120px\">&nbsp;UserName</td><td class=\"cellback\" id=\"userid\">"
      << html_escape(userid) << "</td></tr>\n";
    o << "<tr><td class=\"cellback\" width=\"120px\">&nbsp;<label for=\"password\">Password</label></td>"
      << "<td class=\"cellback\"><input TYPE=\"password\" NAME=\"password\" id=\"password\" SIZE=\"45\" autofocus/></td></tr>\n";
    o << "<tr><td colspan=2 class=\"cellback\"><center><input TYPE=\"submit\" VALUE=\" Send \" /></center></td></tr>\n";
    o << "</table>\n";
    // Sealed text is URL-safe Base64: nothing in it needs escaping.
    o << "<input type=\"hidden\" name=\"sealed\" value=\"" << sealed << "\">\n";
    o << "</form>\n</td></tr></table>\n</span></main></body>\n</html>\n";
    finish_request();
}

// The binding ties the sealed text to this login and to the client's address, so a post of the
// same page from another address fails in open_form.
FormBinding binding(const RequestContext& ctx, const std::string& host, const std::string& userid) {
    return {userid, host, ctx.env.client_addr};
}

}  // namespace

void keep_unsent_message(RequestContext& ctx) {
    const Settings& s = ctx.settings;
    // Without a host and user id there is nothing to bind the seal to. Returning here leaves the
    // request to the session gate's own page.
    if (ctx.session.userid.empty() || ctx.session.host.empty()) return;
    auto body = post_read(ctx.env.cgi, ctx.env.method, s.CSSFile, s.RawCGI, false);
    if (!body || body->empty()) return;
    KeptForm posted{ctx.env.cgi.content_type.value_or(""), std::move(*body)};
    // The body now lives in posted; the emptied optional is dropped.
    body.reset();

    const std::string host = ctx.session.host, userid = ctx.session.userid;
    // The deadline is fixed here. resend_action compares it with its own clock and shows kTooOld
    // once it has passed.
    const std::time_t expires = std::time(nullptr) + kSealedFormLifetime;
    std::string sealed = seal_form(posted, binding(ctx, host, userid), expires, ctx.paths.KeyFile);
    std::string note;
    if (sealed.empty()) {
        // Too large to carry whole in a page that must post again within the
        // body cap: the text and addresses are kept, the files are not.
        if (auto fields = compose_fields_only(ctx, posted))
            sealed = seal_form(*fields, binding(ctx, host, userid), expires, ctx.paths.KeyFile);
        // The note is set whenever the whole body failed to seal, even if the fields-only seal
        // also fails. In that case the error page below ends the request before the note is shown.
        note = "The files sent with the message were too large to keep: it will be sent without them.";
    }
    // error_page ends the request, so password_page is reached only with a non-empty sealed text.
    if (sealed.empty()) error_page(kNotKept, s.CSSFile, s.RawCGI);
    // Swapping with an empty string frees the body's buffer before the page is written, not just
    // its length.
    std::string().swap(posted.body);
    password_page(ctx, host, userid, sealed, kKeptHeading, note);
}

void resend_action(RequestContext& ctx, Action, const ActionArgs&) {
    const Settings& s = ctx.settings;
    auto body = post_read(ctx.env.cgi, ctx.env.method, s.CSSFile, s.RawCGI, true);
    if (!body || body->empty()) error_page(kUnreadable, s.CSSFile, s.RawCGI);
    std::string host, userid, password, sealed;
    {
        // The parsed form lives only in this block. Its values are copied into the four strings,
        // so the body can be released right after it.
        const PostedForm posted(*body, ctx.env.cgi.content_type.value_or(""), ctx.env.SimpleServer);
        // A missing field reads as an empty string.
        auto whole = [&](std::string_view name) { return posted.field(name, NameMatch::Whole).value_or(""); };
        host = whole("hostname");
        userid = whole("userid");
        password = whole("password").substr(0, kPasswordCut);
        sealed = whole("sealed");
    }
    body.reset();
    // The binding is rebuilt from the posted host and user id and this request's client address,
    // and the expiry is checked against the current time.
    OpenedForm opened = open_form(sealed, binding(ctx, host, userid), std::time(nullptr), ctx.paths.KeyFile);
    // Expiry is tested before every other fault, so an old form gets its own message instead of
    // the altered-or-foreign one.
    if (opened.fault == SealedFormFault::Expired) error_page(kTooOld, s.CSSFile, s.RawCGI);
    if (opened.fault != SealedFormFault::None) error_page(kUnreadable, s.CSSFile, s.RawCGI);

    // On a refused password, the callback writes the password page again with the same sealed text
    // and the refusal as its heading. password_page ends the request, so the steps below run only
    // after a good password.
    verify_login(ctx, host, userid, password, [&](std::string_view message) {
        password_page(ctx, host, userid, sealed, message, "Your message is kept: enter your password to send it.");
    });
    // The sealed text is no longer needed once the login has succeeded, so its buffer is freed
    // before the send.
    std::string().swap(sealed);
    start_session(ctx, host, userid, password);
    // The opened body and its content type go through the same path as a fresh compose post.
    send_posted(ctx, std::move(opened.form.body), opened.form.content_type);
}

}  // namespace veskal
