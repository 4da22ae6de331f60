#include "pages/inbox.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/session.h"
#include "app/workdir.h"
#include "cgi/response.h"
#include "common/date.h"
#include "common/address.h"
#include "common/html.h"
#include "common/output.h"
#include "common/text.h"
#include "mail/pop3.h"
#include "pages/mailbox.h"
#include "pages/reply.h"
#include "mime/header.h"

namespace veskal {

namespace {

// Column widths in pixels; subject, To and From take theirs from the settings.
constexpr int kNumberWidth = 30;
constexpr int kDateWidth = 70;
constexpr int kSizeWidth = 30;
constexpr int kDeleteWidth = 50;
constexpr int kCheckWidth = 20;
constexpr int kColumns = 8;
constexpr int kReplyTextCut = 24;
constexpr int kDateCut = 25;
constexpr std::size_t kErrorCut = 256;


void script_block() { out() << "<script LANGUAGE=\"JavaScript\">" << kInboxScript << "</script>\n"; }

// What one row shows of its message, fetched before the page is written.
struct RowData {
    std::optional<std::string> header;  // the TOP reply
    double kb = 0.0;
};

// Whether one LIST of the whole mailbox costs fewer bytes on the wire than
// a LIST n (command and reply) for each of the page's rows. Counted against
// Dovecot (bench/inbox/list-bytes.sh): the listing costs about 29 bytes and
// then "n size" per message; a LIST n costs "LIST n" and "+OK n size", 14
// bytes and two numbers more per row. The sizes are taken to have the
// digits of the mailbox's mean size (STAT's octets over its count), five
// where STAT gave none. With 4-digit sizes the 17 rows of a 38-message
// mailbox cost 377 bytes and its listing 371; of 39 messages 377 and 380.
bool listing_is_shorter(std::size_t rows, int count, long octets) {
    if (rows == 0 || count < 1) return false;
    const std::size_t digits = std::to_string(count).size();
    const std::size_t size_digits = octets > 0 ? std::to_string(octets / count).size() : 5;
    const std::size_t per_row = rows * (14 + 2 * digits + size_digits);
    const std::size_t listing = 29 + static_cast<std::size_t>(count) * (digits + 3 + size_digits);
    return listing < per_row;
}

// One page of the mailbox: everything it shows is fetched over the logged-in
// connection first (fetch), so that the caller can quit, unlocking the
// mailbox, before the page is written (write).
class InboxWriter {
public:
    InboxWriter(const RequestContext& ctx, const InboxRequest& request)
        : ctx_(ctx), s_(ctx.settings), req_(request), url_(ctx.env.ScriptURL),
          headers_([this](int msg) -> std::optional<std::string> {
              auto row = rows_.find(msg);
              return row == rows_.end() ? std::nullopt : row->second.header;
          }) {}

    // False when the server's listing was too large to take.
    bool fetch(POP3Class& pop) {
        pop.sendahead({"STAT", "UIDL"});
        count_ = pop.stat();
        newest_first_ = s_.NewMessagesFirst == 2;
        window_ = inbox_window(req_.start, s_.InboxRows, count_, newest_first_, req_.top);
        if (count_ <= 0) return true;
        // Message numbers shift when mail is deleted elsewhere; the ids let a
        // later delete find the message that was shown.
        uids_ = pop.uidl_all();
        if (pop.toolarge()) return false;
        // Each row costs one TOP and one LIST n, as the page lists them; in
        // a batch the sizes may come from one listing instead.
        std::vector<int> numbers;
        for_each_row([&](int n) { numbers.push_back(n); });
        const bool listing = pop.pipelining() && listing_is_shorter(numbers.size(), count_, pop.stat_octets());
        std::vector<std::string> batch;
        if (listing) batch.push_back("LIST");
        for (int n : numbers) {
            batch.push_back("TOP " + std::to_string(n) + " 0");
            if (!listing) batch.push_back("LIST " + std::to_string(n));
        }
        pop.sendahead(batch);
        std::map<int, long> sizes;
        if (listing) sizes = pop.sizes().value_or(std::map<int, long>{});
        for (int n : numbers) {
            RowData& row = rows_[n];
            if (auto reply = pop.top(n)) row.header = std::string(*reply);
            if (!listing) {
                row.kb = pop.msgsizekb(n);
            } else if (auto size = sizes.find(n); size != sizes.end() && size->second > 0) {
                row.kb = static_cast<double>(size->second) / 1024.0;
            }
        }
        return true;
    }

    void write() {
        Output& o = out();
        o.printf("<form width=\"100%%\" name=inbox method=\"post\" enctype=\"multipart/form-data\" "
                 "accept-charset=\"UTF-8\" action=\"%s?action=delete&msg=%i&range=%i&start=%i&top=%i&sess=%s\">\n",
                 url_.c_str(), window_.first, s_.InboxRows, window_.first, req_.top, req_.token.c_str());
        o << "<table ";
        if (ctx_.env.PlainBrowser)
            o << "bgcolor=\"darkblue\" border=0 cellpadding=1 cellspacing=1 bordercolor=\"#000000\"";
        else
            o << " class=\"inbox\" border=\"1\" cellpadding=\"2\"";
        o << " width=\"100%\" align=\"center\" cellspacing=\"0\" bordercolor=\"#808080\">\n";

        navigation_row();
        status_row();
        headings();
        if (count_ <= 0) {
            o.printf("<tr><td class=\"cellback\" colspan=\"%i\"><br><center><b>No Messages</b></center><br></td></tr>\n",
                     kColumns);
        } else {
            for_each_row([this](int n) { message_row(n); });
            o.flush();
            o << "<script language=\"javascript\">" << kInboxResetScript << "</script>\n";
        }
        footer();
    }

private:
    // The page's message numbers in the order it lists them; the window lies
    // within 1 and the message count.
    template <typename F>
    void for_each_row(F&& row) const {
        if (newest_first_)
            for (int n = window_.first; n > window_.limit && n > 0; --n) row(n);
        else
            for (int n = window_.first; n <= window_.limit; ++n) row(n);
    }

    void paging_link(const char* title, const char* name, const char* text, int start) {
        out().printf("%s<a title=\"%s\" aria-label=\"%s\" href=\"%s?action=inbox&start=%i&top=%i&sess=%s\">%s</a>\n",
                     kSep4.data(), title, name, url_.c_str(), start, window_.top, req_.token.c_str(), text);
    }

    void action_link(const char* title, const char* action, const char* text) {
        out().printf("%s<a title=\"%s\" href=\"%s?action=%s&sess=%s\">%s</a>\n", kSep4.data(), title, url_.c_str(),
                     action, req_.token.c_str(), text);
    }

    void navigation_row() {
        Output& o = out();
        o << "<tr>\n";
        o.printf("<td class=\"cellback\" colspan=\"1\"><b><a href=\"%s\">%s</a></b></td> ", kWebsiteLink,
                 kProductName);
        o.printf("<td class=\"cellback\" colspan=\"%i\"><b>%s", kColumns - 1, kSep4.data());
        InboxPaging p = inbox_paging(window_, s_.InboxRows, count_, newest_first_);
        paging_link("Inbox start", "First page", "|\xC2\xAB", p.start);
        paging_link("Previous page", "Previous page", "\xC2\xAB" "Prev", p.previous);
        paging_link("Inbox middle", "Middle page", "\xC2\xAB|\xC2\xBB", p.middle);
        paging_link("Next page", "Next page", "Next\xC2\xBB", p.next);
        paging_link("Inbox end", "Last page", "\xC2\xBB|", p.end);
        if (req_.send) action_link("Send a New Email", "send", "Write");
        action_link("Run SpamFilter", "purge", "Purge");
        if (req_.admin) action_link("Administrator Setup", "setup", "Setup");
        action_link("Log out", "logout", "Logout");
        o.printf("%s<a href=\"/\">Home</a>\n", kSep4.data());
        o << "</b>\n" << "</tr>\n";
        o.flush();
    }

    void status_row() {
        Output& o = out();
        o << "<tr>\n" << "<td class=\"cellback\" colspan=\"1\"><b>Inbox:</td>\n";
        o.printf("<td class=\"cellback\" colspan=\"%i\">%s on %s:", kColumns - 1,
                 html_escape(ctx_.session.userid).c_str(), html_escape(ctx_.session.host).c_str());
        if (window_.top > 0 && count_ > window_.top)
            o.printf("<i><a class=\"newmsg\" href=\"%s?action=inbox&start=%i&sess=%s\">*%i messages</a></i>", url_.c_str(),
                     count_, req_.token.c_str(), count_);
        else
            o.printf("&nbsp;%i messages", count_);
        std::time_t now = req_.now ? req_.now : date_clock();
        o.printf(":&nbsp;Last update: %s</b></td>\n", date_string("D, jS F Y H:i:s", date_now(now)).c_str());
        o << "</tr>\n";
    }

    void heading(int width, std::string_view text) {
        out().printf("<th scope=\"col\" class=\"cellback\" width=\"%ipx\">", width);
        out() << text << "</th>\n";
    }

    void headings() {
        heading(kNumberWidth, "Msg#");
        heading(s_.SubjectWidth, "Subject");
        heading(s_.ColumnWidth, "To");
        heading(s_.ColumnWidth, "From");
        heading(kDateWidth, "Date");
        heading(kSizeWidth, "Kb");
        heading(kDeleteWidth,
                "<a title=\"Delete all selected\" aria-label=\"Delete checked messages\" class=\"a\" href=\"javascript: submitform()\">Checked</a>");
        heading(kCheckWidth, "<input type=\"checkbox\" name=chkall aria-label=\"Check all\" data-check-all>");
        out().flush();
    }

    // The sender cell: a reply link when the client may send, else the
    // sender's address link. Either shows the sender's name when it has one,
    // with the address in the title.
    void from_cell(int n) {
        Output& o = out();
        if (!req_.send) {
            o << hdr_addresslinks(headers_, "From:", n, kReplyTextCut, "a").value_or("");
            return;
        }
        const std::optional<MailAddress> sender = hdr_firstmailbox(headers_, "From:", n);
        std::string reply = hdr_firstaddress(headers_, "Reply-To:", n).value_or("");
        const std::string from = hdr_fromaddress(headers_, n).value_or("");
        if (reply.empty()) reply = from;
        if (reply.empty()) return;
        // The reply fetches the message by number and id and takes its
        // addresses, subject and text from there.
        o << "<a title=\"Reply to this message\" class=\"a\" href=\"" << url_ << "?"
          << reply_query(ReplyKind::Reply, n, uid_of(n));
        o << "&sess=" << req_.token << "\">";
        if (sender && !sender->name.empty())
            o << "<span title=\"" << html_escape(sender->mailbox) << "\">"
              << html_escape(display_text(sender->name, kReplyTextCut)) << "</span>";
        else
            o << html_escape(brief_address(reply, kReplyTextCut));
        o << "</a>\n";
    }

    void message_row(int n) {
        Output& o = out();
        o << "<tr data-highlight>\n";
        o.printf("<td class=\"cellback\" width=\"%ipx\" align=\"right\">", kNumberWidth);
        if (hdr_ismultipart(headers_, n)) o << "<a title=\"Attachment or multi-part message\">\xC2\xBB</a>\n";
        o.printf("&nbsp;&nbsp;%i ", n);
        o << "</td>\n";

        const std::string subject = hdr_subject(headers_, n, s_.RemoveSPAMTags);
        o.printf("<td class=\"cellback\" width=\"%ipx\">", s_.SubjectWidth);
        o.printf("<a class=\"a\" href=\"%s?action=read&msg=%i&top=%i&sess=%s\">", url_.c_str(), n, window_.top,
                 req_.token.c_str());
        o << html_escape(subject) << "</a></td>\n";

        o.printf("<td class=\"cellback\" width=\"%ipx\">", s_.ColumnWidth);
        o << hdr_addresslinks(headers_, "To: ", n, -kReplyTextCut, "a").value_or("") << "</td>\n";

        o.printf("<td class=\"cellback\" width=\"%ipx\">", s_.ColumnWidth);
        from_cell(n);
        o << "</td>\n";

        // hdr_shortdate writes its comments into the page before the cell.
        const std::string date = hdr_shortdate(headers_, n, req_.now ? req_.now : date_clock()).value_or("");
        o.printf("<td class=\"cellback\" width=\"%ipx\">", kDateWidth);
        o << html_escape(std::string_view(date).substr(0, std::min<std::size_t>(date.size(), kDateCut))) << "</td>\n";
        o.printf("<td class=\"cellback\" width=\"%ipx\" align=\"right\">%.1f</td>\n", kSizeWidth, rows_[n].kb);

        const std::string uid = uid_of(n);
        o.printf("<td class=\"cellback\" width=\"%ipx\" align=\"center\"><a title=\"Delete this message\" "
                 "aria-label=\"Delete message %i\" class=\"a\" href=\"%s?action=delete&msg=%i&start=%i&top=%i&sess=%s",
                 kDeleteWidth, n, url_.c_str(), n, window_.first, window_.top, req_.token.c_str());
        if (!uid.empty()) o << "&uid=" << urlencode(uid);
        o << "\">Delete</a></td>\n";
        o.printf("<td class=\"cellback\" width=\"%ipx\"><input type=\"checkbox\" name=\"%i\" aria-label=\"Check message %i\"",
                 kCheckWidth, n, n);
        if (!uid.empty()) o << " value=\"" << html_escape(uid) << "\"";
        o << "></td>\n";
        o << "</tr>\n";
        o.flush();
    }

    std::string uid_of(int n) const {
        if (!uids_) return {};
        auto found = uids_->find(n);
        return found == uids_->end() ? std::string() : found->second;
    }

    void footer() {
        Output& o = out();
        o.flush();
        o << "<tr>\n";
        o.printf("<td class=\"cellback\" colspan=\"%i\"><small><center>", kColumns);
        o << "<a href=\"" << kWebsiteLink << "\">" << kProductVersion << "</a>" << kSep3;
        o << "</center></small></span></td></tr>\n" << "</table>\n" << "</form>\n";
        refresh_note(s_.AutoRefreshSecs, url_ + "?action=inbox&start=" + std::to_string(req_.start) +
                                             "&top=" + std::to_string(req_.top) + "&sess=" + req_.token);
        o << "</main></body>\n" << "</html>\n";
        o.flush();
    }

    const RequestContext& ctx_;
    const Settings& s_;
    const InboxRequest& req_;
    const std::string& url_;
    std::map<int, RowData> rows_;
    HeaderCache headers_;
    int count_ = 0;
    bool newest_first_ = true;
    InboxWindow window_;
    std::optional<std::map<int, std::string>> uids_;
};

}  // namespace

InboxWindow inbox_window(int start, int rows, int count, bool newest_first, int top) {
    InboxWindow w;
    int s = std::min(start, count);
    if (newest_first) {
        if (s == 0) s = count;
        if (s < rows) {
            w.first = std::min(count, rows);
            w.limit = 0;
        } else {
            w.first = s;
            w.limit = s - rows;
        }
    } else {
        if (s == 0) s = 1;
        w.first = s;
        // In 64 bits: a hostile server may count INT_MAX messages.
        w.limit = static_cast<int>(std::min<long long>(static_cast<long long>(s) + rows - 1, count));
    }
    int highest = std::max(w.first, w.limit);
    w.top = top > highest ? top : highest;
    return w;
}

InboxPaging inbox_paging(const InboxWindow& w, int rows, int count, bool newest_first) {
    InboxPaging p;
    p.middle = std::max(count / 2, 1);
    if (newest_first) {
        p.start = count;
        p.previous = static_cast<int>(w.first > rows ? std::min<long long>(count, static_cast<long long>(w.first) + rows)
                                                     : std::min<long long>(count, 2LL * rows));
        p.next = static_cast<int>(std::max<long long>(static_cast<long long>(w.first) - rows, 1));
        p.end = 1;
    } else {
        p.start = 1;
        p.previous = static_cast<int>(std::max<long long>(static_cast<long long>(w.first) - rows, 1));
        p.next = static_cast<int>(std::min<long long>(static_cast<long long>(w.first) + rows, count));
        p.end = static_cast<int>(std::max<long long>(static_cast<long long>(count) - rows + 1, 1));
    }
    return p;
}

void inbox_page(const RequestContext& ctx, const InboxRequest& request) {
    const Settings& s = ctx.settings;
    const std::string& url = ctx.env.ScriptURL;
    const std::string& host = ctx.session.host;
    if (host.empty()) error_page("No host was specified", s.CSSFile, s.RawCGI);

    POP3Class pop;
    MailboxPages pages;
    pages.unreachable = [&] {
        std::string message = "Can't connect to remote server " + host + " on port " + std::to_string(s.POPPort);
        error_page(html_escape(message.substr(0, std::min(message.size(), kErrorCut))), s.CSSFile, s.RawCGI);
    };
    pages.connected = [&] {
        // The user id and host are the user's own typing: escaped like any other text.
        page_head(s.CacheControl, s.CSSFile, "Inbox",
                  html_escape(ctx.session.userid) + " on " + html_escape(host), s.RawCGI);
        script_block();
        Output& o = out();
        o << "</head>\n";
        if (ctx.env.PlainBrowser)
            o << "<body bgcolor=\"#000000\" text=\"#FFFFFF\" vlink=\"silver\" link=\"#9999ff\">\n";
        else
            o << "<body topmargin=\"0\" leftmargin=\"0\">\n";
        open_main("Inbox");
        o << "<span class=\"css\">\n";
    };
    pages.closed = [&](MailboxLogin verdict) {
        message_block(verdict == MailboxLogin::Locked
                          ? "Remote mailbox is locked busy - refresh/retry (F5) in a few seconds"
                          : "Invalid userid/password or mailserver is busy - refresh or retry (F5)",
                      url, request.token);
        finish_request();
    };
    pages.pipelined = true;
    open_mailbox(pop, s, host, ctx.session.userid, ctx.session.password, pages);

    InboxWriter writer(ctx, request);
    const bool fetched = writer.fetch(pop);
    // The mailbox is unlocked before the rows are written.
    pop.quit();
    pop.close();
    if (!fetched) {
        message_block("The mailbox listing from the server is too large", url, request.token);
        finish_request();
    }
    writer.write();
    finish_request();
}

void inbox_action(RequestContext& ctx, Action, const ActionArgs& args) {
    InboxRequest request;
    request.token = page_token(ctx);
    clear_message_cache(ctx.message_cache);
    request.start = args.startpos;
    request.top = args.top;
    request.admin = args.admin;
    request.send = args.send;
    inbox_page(ctx, request);
}

}  // namespace veskal
