#include "pages/reply.h"

#include <utility>
#include <vector>

#include "app/attachments.h"
#include "app/config.h"
#include "app/context.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mail/pop3.h"
#include "mime/encoded_words.h"
#include "mime/header.h"
#include "mime/reply.h"
#include "pages/compose.h"
#include "pages/delete.h"
#include "pages/fetched.h"
#include "pages/attach.h"
#include "pages/mailbox.h"
#include "pages/send.h"

namespace veskal {

namespace {

constexpr std::size_t kMaxUid = 70;
// Header text that a quote line carries, in bytes: enough for any honest
// field, and a hostile one cannot fill the page.
constexpr std::size_t kQuotedFieldCut = 998;
// Recipients a reply fills in per field; the send action takes no more.
constexpr std::size_t kMaxReplyAddresses = 100;

constexpr const char* kGone = "This message is no longer in the mailbox - it may have been deleted or moved";

// A field of the message decoded as a page shows header text, cut.
std::string field_text(HeaderCache& headers, std::string_view name, int n) {
    std::string text = page_header_text(hdr_unfolded(headers, name, n).value_or(""), kQuotedFieldCut);
    return std::string(utf8_cut(trimset_view(text, " \t"), kQuotedFieldCut));
}

// Who wrote the message, for "On <date>, <name> wrote:": the sender's name,
// else the address, else the field as it stands.
std::string writer_name(HeaderCache& headers, int n) {
    if (std::optional<MailAddress> from = hdr_firstmailbox(headers, "From:", n)) {
        std::string name = from->name.empty() ? from->mailbox : from->name;
        return std::string(utf8_cut(name, kQuotedFieldCut));
    }
    return field_text(headers, "From:", n);
}

// The user's own addresses, which a reply-all leaves out: the sender
// address and the user id when that is an address.
std::vector<std::string> own_addresses(const RequestContext& ctx) {
    std::vector<std::string> own{own_sender(ctx)};
    if (ctx.session.userid.find('@') != std::string::npos) own.push_back(ctx.session.userid);
    return own;
}

// The compose page's values for the message fetched as n.
ComposePrefill prefill_of(const RequestContext& ctx, HeaderCache& headers, int n, std::string_view body,
                          ReplyKind kind, std::optional<QuotedText>& quoted) {
    ComposePrefill p;
    p.kind = kind == ReplyKind::Forward ? ComposePrefill::Kind::Forward : ComposePrefill::Kind::Reply;
    // The address the message reached the user by is offered first as the
    // sender: the first of its To and Cc addresses that the send action takes
    // as the user's own. Another recipient's address would only be refused.
    for (std::string_view field : {"To:", "Cc:"})
        for (const MailAddress& address : hdr_mailboxes(headers, field, n, kMaxReplyAddresses))
            if (p.sent_to.empty() && from_allowed(address.mailbox, ctx.session.userid))
                p.sent_to = format_address(address);
    const std::string subject = field_text(headers, "Subject:", n);
    quoted = first_text_part(headers, n, body);
    const std::string text = quoted ? quoted->text : std::string();
    if (kind == ReplyKind::Forward) {
        p.subject = forward_subject(subject);
        p.text = forward_quote({field_text(headers, "From:", n), field_text(headers, "Date:", n), subject,
                                field_text(headers, "To:", n)},
                               text);
        return p;
    }
    p.subject = reply_subject(subject);
    OriginalAddresses original{hdr_mailboxes(headers, "Reply-To:", n, kMaxReplyAddresses),
                               hdr_mailboxes(headers, "From:", n, kMaxReplyAddresses),
                               hdr_mailboxes(headers, "To:", n, kMaxReplyAddresses),
                               hdr_mailboxes(headers, "Cc:", n, kMaxReplyAddresses)};
    const ReplyRecipients r =
        reply_recipients(original, own_addresses(ctx), kind == ReplyKind::ReplyAll, kMaxReplyAddresses);
    p.to = address_field(r.to);
    p.cc = address_field(r.cc);
    p.text = reply_quote(field_text(headers, "Date:", n), writer_name(headers, n), text);
    return p;
}

// Puts the parts a forward passes on into the user's attachment folder, all
// or none, beside what it holds already. "" when done, else the page's words.
std::string attach_forwarded(const RequestContext& ctx, HeaderCache& headers, int n, std::string_view body,
                             int quoted) {
    std::vector<std::pair<std::string, std::string>> parts;
    forwarded_parts(headers, n, body, quoted, [&](const std::string& name, const std::string& bytes) {
        parts.emplace_back(name, bytes);
        return parts.size() < kMaxAttachmentFiles;
    });
    if (parts.empty()) return {};
    std::unique_ptr<AttachmentStore> folder = user_attachments(ctx);
    if (!folder) return "Your attachment folder cannot be used; the message's attachments were not attached";
    std::vector<NewAttachment> files;
    for (const auto& [name, bytes] : parts) files.push_back({name, bytes});
    const int mb = ctx.settings.MaxAttachmentMB;
    switch (folder->store(files, attachment_limit_bytes(mb))) {
        case AttachResult::Stored: return {};
        case AttachResult::TooLarge:
            return "The attachments of a message may come to at most " + std::to_string(mb) +
                   " MB in all, and this message's attachments would pass that; they were not attached";
        case AttachResult::TooMany:
            return "A message carries at most " + std::to_string(kMaxAttachmentFiles) +
                   " attachments; this message's attachments were not attached";
        case AttachResult::Unreachable: store_unreachable_page(ctx);
        case AttachResult::FolderRefused:
        case AttachResult::WriteFailed: break;
    }
    return "The message's attachments could not be stored; they were not attached";
}

}  // namespace

std::string reply_query(ReplyKind kind, int msg, std::string_view uid) {
    std::string query = kind == ReplyKind::Forward ? "action=forward" : "action=reply";
    if (kind == ReplyKind::ReplyAll) query += "&all=1";
    query += "&msg=" + std::to_string(msg);
    if (!uid.empty()) query += "&uid=" + urlencode(uid);
    return query;
}

std::optional<std::string> valid_uid(std::string_view uid) {
    if (uid.empty() || uid.size() > kMaxUid) return std::nullopt;
    for (char c : uid)
        if (c < 0x21 || c > 0x7E) return std::nullopt;
    return std::string(uid);
}

void reply_action(RequestContext& ctx, Action action, const ActionArgs& args) {
    const Settings& s = ctx.settings;
    const ReplyKind kind = action == Action::Forward                ? ReplyKind::Forward
                           : cgi_get("all").value_or("") == "1"     ? ReplyKind::ReplyAll
                                                                    : ReplyKind::Reply;
    if (args.msg < 1) error_page("Invalid message number", s.CSSFile, s.RawCGI);
    // No id: a server without UIDL; the number alone names the message.
    std::string uid;
    if (auto raw = cgi_get("uid")) {
        std::optional<std::string> valid = valid_uid(urldecode(*raw));
        if (!valid) error_page("Invalid message id", s.CSSFile, s.RawCGI);
        uid = std::move(*valid);
    }
    std::string token = page_token(ctx);

    POP3Class pop;
    MailboxPages pages;
    pages.unreachable = [&] {
        error_page("Can't connect to server on port " + std::to_string(s.POPPort), s.CSSFile, s.RawCGI);
    };
    pages.closed = [&](MailboxLogin verdict) {
        error_page(verdict == MailboxLogin::Locked
                       ? "Remote mailbox is locked busy - refresh/retry (F5) in a few seconds"
                       : "Invalid userid/password or mailserver is busy - refresh or retry (F5)",
                   s.CSSFile, s.RawCGI, ctx.env.ScriptURL, token);
    };
    open_mailbox(pop, s, ctx.session.host, ctx.session.userid, ctx.session.password, pages);

    // The message may have moved to another number since the link was
    // written; an id that names no message means it has gone.
    const int count = pop.stat();
    const int n = args.msg <= count ? delete_target(pop, args.msg, uid) : delete_target(pop.uidl_all(), 0, uid);
    if (n < 1 || n > count) {
        pop.quit();
        pop.close();
        error_page(kGone, s.CSSFile, s.RawCGI, ctx.env.ScriptURL, token);
    }
    FetchedMessage message;
    message.fetch(pop, n, true);
    pop.quit();
    pop.close();
    if (!message.toolarge().empty()) error_page(message.toolarge(), s.CSSFile, s.RawCGI, ctx.env.ScriptURL, token);
    if (!message.header() || !message.body()) error_page(kGone, s.CSSFile, s.RawCGI, ctx.env.ScriptURL, token);

    HeaderCache headers([&](int msg) -> std::optional<std::string> {
        if (msg != n) return std::nullopt;
        return message.header();
    });
    std::optional<QuotedText> quoted;
    const ComposePrefill prefill = prefill_of(ctx, headers, n, *message.body(), kind, quoted);
    if (!ctx.message_cache.empty()) {
        make_private_dir(attach_folder(ctx.message_cache));
        if (kind == ReplyKind::Forward) {
            const std::string refused =
                attach_forwarded(ctx, headers, n, *message.body(), quoted ? quoted->number : -1);
            if (!refused.empty()) error_page(refused, s.CSSFile, s.RawCGI, ctx.env.ScriptURL, token);
        }
    }
    ComposePage(ctx, token, prefill);
}

}  // namespace veskal
