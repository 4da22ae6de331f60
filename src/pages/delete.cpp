#include "pages/delete.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "app/eventlog.h"
#include "app/session.h"
#include "cgi/form.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/number.h"
#include "common/text.h"
#include "mime/header.h"
#include "pages/mailbox.h"

namespace veskal {

namespace {

constexpr const char* kUnknownError = "Unknown error deleting message(s)";
constexpr const char* kNoConnection = "Can't connect to remote server on specified port";
constexpr const char* kLocked = "Remote mailbox is locked busy - refresh/retry (F5) in a few seconds";
constexpr const char* kRefused = "Invalid userid/password or mailserver is busy - refresh or retry (F5)";

// The inbox posts its page size as the range; InboxRows is at most this.
constexpr int kMaxRange = 100;

// A query number: missing gives 0, negative 0.
int query_number(const char* name) {
    auto value = cgi_get(name);
    return value ? std::max(0, leading_int(*value)) : 0;
}

// Connects and logs in; a failed connection ends the request, and so does a
// refused or locked login after `closed`, when one is given.
void open_user_mailbox(const RequestContext& ctx, POP3Class& pop, std::function<void(MailboxLogin)> closed) {
    const Settings& s = ctx.settings;
    MailboxPages pages;
    pages.unreachable = [&] { error_page(kNoConnection, s.CSSFile, s.RawCGI); };
    pages.closed = std::move(closed);
    open_mailbox(pop, s, ctx.session.host, ctx.session.userid, ctx.session.password, pages);
}

// A browser posts "on" for a box without a value: the inbox wrote no id.
bool carries_uid(std::string_view value) { return !value.empty() && value != "on"; }

// The checked boxes of a posted inbox form, by message number.
class CheckedBoxes {
public:
    CheckedBoxes(const RequestContext& ctx, std::string body) : body_(std::move(body)), form_(read(ctx, body_)) {}
    CheckedBoxes(const CheckedBoxes&) = delete;
    CheckedBoxes& operator=(const CheckedBoxes&) = delete;

    // The value posted for box k; nullopt when it was not checked. Names
    // must match whole: box "1" is not box "10".
    std::optional<std::string> value(int k) const { return form_.field(std::to_string(k), NameMatch::Whole); }

private:
    // The URL-encoded type is looked at first, so it holds from SimpleServer
    // too; any other post is read as multipart.
    static PostedForm read(const RequestContext& ctx, std::string_view body) {
        const auto& type = ctx.env.cgi.content_type;
        if (type && istarts_with(*type, "application/x-www-form-urlencoded"))
            return PostedForm(FormKind::UrlEncoded, body, {});
        return PostedForm(FormKind::Multipart, body, form_boundary(body, type.value_or(""), ctx.env.SimpleServer));
    }

    std::string body_;
    PostedForm form_;  // looks into body_
};

// Single delete and confirmation read the same query values.
DeleteRequest read_request(int msg) {
    DeleteRequest r;
    r.msg = msg;
    r.start = query_number("start");
    r.top = query_number("top");
    if (auto uid = cgi_get("uid")) r.uid = urldecode(*uid);
    return r;
}

}  // namespace

int delete_target(const std::optional<std::map<int, std::string>>& ids, int msg, std::string_view uid) {
    if (uid.empty() || !ids) return msg;
    if (auto at = ids->find(msg); at != ids->end() && at->second == uid) return msg;
    for (const auto& [n, id] : *ids)
        if (id == uid) return n;
    return 0;
}

int delete_target(POP3Class& pop, int msg, std::string_view uid) {
    if (uid.empty()) return msg;
    std::optional<std::string> id = pop.uidl(msg);
    if (id && *id == uid) return msg;
    auto ids = pop.uidl_all();
    if (ids) return delete_target(ids, msg, uid);
    // No listing: a server that named another id for msg has UIDL, and msg is
    // not the message; one that named none has no UIDL at all.
    return id ? 0 : msg;
}

void delete_confirm_page(const RequestContext& ctx, const DeleteRequest& r) {
    const Settings& s = ctx.settings;
    POP3Class pop;
    open_user_mailbox(ctx, pop, [&](MailboxLogin verdict) {
        error_page(verdict == MailboxLogin::Locked ? kLocked : kRefused, s.CSSFile, s.RawCGI, ctx.env.ScriptURL,
                   ctx.sess);
    });

    int count = pop.stat();
    int n = r.msg;
    if (n > 0) n = delete_target(pop, n, r.uid);
    if (n <= 0 || n > count) error_page("Message delete out of range", s.CSSFile, s.RawCGI);

    HeaderCache headers(top_fetch(pop));
    // Built whole rather than in a fixed buffer: a cut could split a
    // character reference or the sender's link.
    std::string query = "action=delete&msg=" + std::to_string(n) + "&start=" + std::to_string(r.start) +
                        "&top=" + std::to_string(r.top) + "&sess=" + ctx.sess;
    if (!r.uid.empty()) query += "&uid=" + urlencode(r.uid);
    std::string what = "deletion of message " + std::to_string(n) + "</a><p>Subject: " +
                       html_escape(hdr_subject(headers, n, false)) +
                       "<p>Sender: " + hdr_addresslinks(headers, "From:", n, 0, "a").value_or("") +
                       "<p>Date: " + html_escape(hdr_date(headers, n, false).value_or(""));
    pop.quit();
    pop.close();
    confirm_page(what, "Delete Message", ctx.env.ScriptURL, query, ctx.sess, s.CSSFile, s.RawCGI);
}

void delete_single(const RequestContext& ctx, const DeleteRequest& r) {
    const Settings& s = ctx.settings;
    if (r.msg <= 0) error_page("Error deleting message \"" + std::to_string(r.msg) + "\"<br>\n", s.CSSFile, s.RawCGI);
    {
        POP3Class pop;
        open_user_mailbox(ctx, pop, [&](MailboxLogin verdict) {
            error_page(verdict == MailboxLogin::Locked ? kLocked : kRefused, s.CSSFile, s.RawCGI);
        });
        // A refused DELE is not reported: the inbox still lists the message.
        if (int n = delete_target(pop, r.msg, r.uid); n > 0) pop.dele(n);
        pop.quit();
        pop.close();
    }
    int top = std::max(r.top, r.msg - 1);
    int start = std::max(r.start, s.NewMessagesFirst == 2 ? 0 : 1);
    std::string token = session_renew(ctx);
    redirect_inbox(start, ctx.env.ScriptURL, token, s.RawCGI, top);
}

void delete_checked(const RequestContext& ctx, const DeleteRequest& r, int range) {
    const Settings& s = ctx.settings;
    CheckedBoxes boxes(ctx, post_read(ctx.env.cgi, ctx.env.method, s.CSSFile, s.RawCGI, true).value_or(""));
    {
        POP3Class pop;
        open_user_mailbox(ctx, pop, [&](MailboxLogin) {
            error_page("Can't access the mailbox - it may be busy", s.CSSFile, s.RawCGI);
        });
        pop.setlogger(event_logger(event_log(ctx)));
        pop.enablelog();

        // The ids are fetched once, and only when the page wrote them.
        std::optional<std::map<int, std::string>> ids;
        bool fetched = false;
        auto walk = [&](int k) {
            std::optional<std::string> value = boxes.value(k);
            if (!value) return;
            int n = k;
            if (carries_uid(*value)) {
                if (!fetched) ids = pop.uidl_all();
                fetched = true;
                n = delete_target(ids, k, *value);
            }
            if (n <= 0) return;
            pop.dele(n);
            pop.command("NOOP");
        };
        // The page's numbers, in the order the page lists them, and only
        // those the mailbox has: whatever msg and range say, the walk is at
        // most one page long.
        const long long count = pop.stat();
        const long long rows = std::min(range, kMaxRange);
        if (s.NewMessagesFirst == 2) {
            const long long first = std::min<long long>(r.msg, count);
            const long long last = std::max(static_cast<long long>(r.msg) - rows + 1, 1LL);
            for (long long k = first; k >= last; --k) walk(static_cast<int>(k));
        } else {
            const long long last = std::min(static_cast<long long>(r.msg) + rows - 1, count);
            for (long long k = r.msg; k <= last; ++k) walk(static_cast<int>(k));
        }

        pop.command("NOOP");
        pop.command("NOOP");
        pop.quit();
        pop.close();
    }
    std::string token = session_renew(ctx);
    redirect_inbox(r.start, ctx.env.ScriptURL, token, s.RawCGI, r.top);
}

void delete_action(RequestContext& ctx, Action, const ActionArgs& args) {
    const Settings& s = ctx.settings;
    DeleteRequest request = read_request(args.msg);
    if (cgi_has("range")) {
        int range = leading_int(cgi_get("range").value_or(""));
        if (range <= 0) error_page(kUnknownError, s.CSSFile, s.RawCGI);
        delete_checked(ctx, request, range);
    }
    if (!cgi_has("confirm")) delete_confirm_page(ctx, request);
    if (iequals(cgi_get("confirm").value_or(""), "yes")) delete_single(ctx, request);
    error_page(kUnknownError, s.CSSFile, s.RawCGI);
}

}  // namespace veskal
