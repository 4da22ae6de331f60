#include "pages/send.h"

#include <cstdlib>
#include <utility>

#include "app/config.h"
#include "app/context.h"
#include "app/session.h"
#include "cgi/form.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/address.h"
#include "common/html.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mime/charset.h"
#include "pages/attach.h"
#include "pages/tls_failure.h"

namespace veskal {

namespace {

constexpr std::size_t kFieldCut = 260;
// Characters of an outside text (a typed address, a server's reply) shown on a page.
constexpr std::size_t kShownCut = 160;
// Entries that are not addresses listed on a page; a longer list ends in "...".
constexpr std::size_t kShownEntries = 20;

constexpr std::string_view kNotUnderstood = "Your browser hasn't submitted the data in a way I could understand";
constexpr std::string_view kNonStandard = "Data was posted in non-standard format";

// A posted value as UTF-8. The compose page posts UTF-8; a page of an older
// version posted in the browser's guess, Windows-1252 mostly, which is how
// text that is not valid UTF-8 is read. The "&#NNNN;" that such a browser
// made of a character it could not post stays as it came.
std::string posted_text(std::string_view value) { return raw_to_utf8(value, value.size() * 3); }

// Text from outside for a page: UTF-8, one line without control characters,
// cut, escaped.
std::string shown(std::string_view text) {
    std::string line;
    for (const std::string& word : splitstr(posted_text(text), " \t\r\n"))
        line.append(line.empty() ? "" : " ").append(word);
    dropcontrols(line);
    return html_escape(utf8_prefix(line, kShownCut));
}

[[noreturn]] void refuse(const RequestContext& ctx, std::string_view message, bool with_suffix = false) {
    std::string text(message);
    if (with_suffix) text += kCheckAndRetry;
    error_page(text, ctx.settings.CSSFile, ctx.settings.RawCGI);
}

// The posted From, or the user's sender address when none was posted. The
// bare user id, which older forms offered, is qualified the same way: servers
// refuse an unqualified sender.
std::string sender_from(const RequestContext& ctx, std::optional<std::string> posted) {
    if (!posted || (iequals(*posted, ctx.session.userid) && posted->find('@') == std::string::npos)) return own_sender(ctx);
    return std::move(*posted);
}

OutgoingMessage base_message(const RequestContext& ctx) {
    const Settings& s = ctx.settings;
    OutgoingMessage m;
    m.server = s.SMTPServer;
    m.port = s.SMTPPort;
    m.trailer = true;
    m.security = effective_security(s.SMTPSecurity, s.SMTPPort);
    m.tls = tls_options(s);
    // The session's own login: the submission server knows the same account.
    m.authenticate = s.SMTPAuth;
    m.auth_user = ctx.session.userid;
    m.auth_password = ctx.session.password;
    return m;
}

// Why a dialogue that never reached DATA failed, in words naming the server;
// empty for the failures the SMTP code tells.
std::string dialogue_failure(const OutgoingMessage& m, const SendReport& report, const std::string& reply) {
    const std::string server = "The SMTP server " + html_escape(m.server) + " on port " + std::to_string(m.port);
    const std::string said = shown(reply.substr(0, reply.find_first_of("\r\n")));
    switch (report.failure) {
    case SmtpFailure::Tls: return html_escape(tls_failure_text(report.tls, "SMTP", m.server, m.port));
    case SmtpFailure::AuthRefused: return server + " refused the login" + (said.empty() ? "" : " (" + said + ")");
    case SmtpFailure::RecipientsRefused: {
        std::string text = server + " refused these recipients, so the message was sent to nobody:";
        for (const RefusedRecipient& r : report.refused) text += "<br>" + shown(r.address) + " - " + shown(r.reply);
        return text;
    }
    case SmtpFailure::AuthUnavailable:
        return server + " offers no login by AUTH PLAIN or LOGIN (set SMTPAuth=no if it needs none)";
    default: return {};
    }
}

// The address fields as the message's recipients, one entry per address,
// each address once. A field that names no mailbox counts as empty; an entry
// that is not an address, or too many of them, ends the request with a page
// that says so, before anything is sent.
void set_recipients(const RequestContext& ctx, OutgoingMessage& m, const std::string& to, const std::string& cc,
                    const std::string& bcc) {
    const Recipients r = read_recipients({to}, {cc}, {bcc});
    if (!r.unreadable.empty()) {
        std::string text = "These are not mail addresses:";
        for (std::size_t i = 0; i < r.unreadable.size() && i < kShownEntries; ++i)
            text += "<br>" + shown(r.unreadable[i]);
        if (r.unreadable.size() > kShownEntries) text += "<br>...";
        refuse(ctx, text + "<br>Nothing was sent" + std::string(kCheckAndRetry));
    }
    if (r.too_many)
        refuse(ctx, "A message goes to at most " + std::to_string(kMaxRecipients) + " recipients", true);
    if (r.to.empty() && r.cc.empty()) refuse(ctx, "To: or Cc: is required", true);
    auto entries = [](const std::vector<MailAddress>& list) {
        std::vector<std::string> out;
        for (const MailAddress& address : list) out.push_back(format_address(address));
        return out;
    };
    m.to = entries(r.to);
    m.cc = entries(r.cc);
    m.bcc = entries(r.bcc);
}

SendForm read_multipart(const RequestContext& ctx, const PostedForm& posted) {
    if (posted.boundary().empty()) refuse(ctx, kNotUnderstood);

    auto field = [&](std::string_view name) {
        auto value = posted.field(name);
        if (!value) return std::optional<std::string>();
        // Counted in characters, so a cut never leaves half of one.
        const std::string text = posted_text(*value);
        return std::optional<std::string>(utf8_prefix(text, kFieldCut));
    };
    // Address lists are not cut: a cut address could still read as another
    // one. The body read is capped, and so is the number of recipients.
    auto address_field = [&](std::string_view name) {
        auto value = posted.field(name);
        return value ? posted_text(*value) : std::string();
    };
    SendForm form{base_message(ctx), false, {}};
    OutgoingMessage& m = form.message;
    m.from = sender_from(ctx, field("emfr"));
    const std::string to = address_field("emto");
    const std::string cc = address_field("emcc");
    m.subject = field("emsu").value_or("");
    auto text = posted.field("text");
    if (!text) refuse(ctx, "No message was entered", true);
    if (to.empty() && cc.empty()) refuse(ctx, "To: or Cc: is required", true);
    set_recipients(ctx, m, to, cc, address_field("embc"));
    if (m.subject.empty()) m.subject = "No Subject";
    m.body = posted_text(*text);
    return form;
}

// Form-encoded values arrive decoded: "bob%40example.org" is the address bob@example.org.
SendForm read_url_encoded(const RequestContext& ctx, const PostedForm& posted) {
    if (posted.entries().size() == 1) refuse(ctx, kNonStandard);
    if (posted.entries().empty()) refuse(ctx, "One or more fields were blank", true);

    auto field = [&posted](std::string_view name) {
        auto value = posted.field(name);
        return value ? std::optional<std::string>(posted_text(*value)) : std::nullopt;
    };
    auto to = field("emto");
    auto cc = field("emcc");
    if ((!to || to->empty()) && (!cc || cc->empty())) refuse(ctx, "To: or Cc: is required", true);

    SendForm form{base_message(ctx), true, {}};
    OutgoingMessage& m = form.message;
    m.from = sender_from(ctx, field("emfr"));
    set_recipients(ctx, m, to.value_or(""), cc.value_or(""), field("embc").value_or(""));
    m.subject = field("emsu").value_or("");
    m.body = field("text").value_or("");
    return form;
}

}  // namespace

SendForm read_send_form(const RequestContext& ctx, std::string_view body, std::string_view content_type) {
    const PostedForm posted(body, content_type, ctx.env.SimpleServer);
    switch (posted.kind()) {
    case FormKind::Multipart: return read_multipart(ctx, posted);
    case FormKind::UrlEncoded: return read_url_encoded(ctx, posted);
    case FormKind::Other: break;
    }
    refuse(ctx, kNonStandard);
}

bool from_allowed(std::string_view from, std::string_view userid) {
    auto local_part = [](std::string_view address) { return address.substr(0, address.rfind('@')); };
    if (userid.empty()) return false;
    if (iequals(from, userid)) return true;
    // One mailbox of the user's own name at any domain, with or without a
    // display name: the compose page offers the address a message was sent to,
    // which is the user's own. The envelope sender is that mailbox's address.
    std::optional<MailAddress> one = single_address(from);
    return one && iequals(local_part(one->mailbox), local_part(userid));
}

void send_form(const RequestContext& ctx, const SendForm& form) {
    const Settings& s = ctx.settings;
    auto folder = user_attachments(ctx);
    // Files put there by this post go again when the message does not.
    auto restore_folder = [&] {
        if (folder)
            for (const std::string& name : form.uploaded) folder->remove(name);
    };

    if (!from_allowed(form.message.from, ctx.session.userid)) {
        restore_folder();
        refuse(ctx, "The From address must be your own user id or an address of your user name");
    }
    // A folder that cannot be opened may hold what the user attached: no
    // message goes without it.
    if (!folder && !ctx.message_cache.empty())
        refuse(ctx, "Your attachment folder cannot be used, so the message was not sent");
    OutgoingMessage message = form.message;
    if (folder) {
        // What the user attached goes with the message or no message goes.
        switch (folder->message_files(message.attachments)) {
        case AttachResult::Stored: break;
        case AttachResult::Unreachable:
            restore_folder();
            store_unreachable_page(ctx);
        default:
            restore_folder();
            refuse(ctx, "Your attachments could not be read, so the message was not sent");
        }
    }
    std::string reply;
    SendReport report;
    int code = SendMessage(message, &reply, &report);
    if (code == 250 || code == 221) {
        // The message has gone; a store lost meanwhile keeps the files a day at most.
        if (folder) folder->clear();
        alert_page("The message was sent successfully", "Send Success", ctx.env.ScriptURL, session_renew(ctx),
                   s.CSSFile, s.RawCGI);
    }
    restore_folder();
    if (std::string why = dialogue_failure(form.message, report, reply); !why.empty())
        refuse(ctx, "Message send failed: " + why);
    if (form.url_encoded) refuse(ctx, "Message send failed", true);
    refuse(ctx, "Message send failed (SMTP Code " + std::to_string(code) + ")", true);
}

void send_posted(const RequestContext& ctx, std::string body, std::string_view content_type) {
    if (body.empty()) refuse(ctx, kNotUnderstood);
    SendForm form = read_send_form(ctx, body, content_type);
    if (!form.url_encoded) form.uploaded = store_uploads(ctx, read_posted_parts(ctx, body, content_type), true);
    std::string().swap(body);
    send_form(ctx, form);
}

void sendmail_action(RequestContext& ctx, Action, const ActionArgs&) {
    const Settings& s = ctx.settings;
    auto body = post_read(ctx.env.cgi, ctx.env.method, s.CSSFile, s.RawCGI, true);
    if (!body || body->empty()) refuse(ctx, kNotUnderstood);
    send_posted(ctx, std::move(*body), ctx.env.cgi.content_type.value_or(""));
}

}  // namespace veskal
