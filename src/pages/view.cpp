/*
 * Shows one POP3 message as a page in read, source or headers mode. view_action turns the action
 * and its arguments into a ViewRequest. display_message then opens the mailbox, sends the TOP,
 * RETR and UIDL commands ahead, fetches the message and quits the server, and only after that
 * writes the page. MessagePage draws the navigation bar, the address summary and the body for the
 * mode, reading header fields through a HeaderCache that answers only for the shown message
 * number. A message over its size cap gets a notice instead, with download links for those of its
 * parts that arrived whole.
 */
#include "pages/view.h"


#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/eventlog.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/address.h"
#include "common/html.h"
#include "common/limits.h"
#include "common/number.h"
#include "common/output.h"
#include "common/text.h"
#include "mail/pop3.h"
#include "pages/fetched.h"
#include "pages/mailbox.h"
#include "pages/reply.h"
#include "mime/charset.h"
#include "mime/header.h"
#include "mime/mime.h"
#include "mime/parameters.h"
#include "mime/part_text.h"
#include "mime/render.h"

namespace veskal {

namespace {

// The column count given to the body rendering; it matches the colspan of 3 used by the table's
// full-width rows.
constexpr int kColumns = 3;
constexpr int kTextAreaColumns = 120;
constexpr int kAddressWidth = 40;
constexpr int kCcWidth = 100;
// Longest From text shown inside the reply link, passed to brief_address.
constexpr std::size_t kFromCut = 40;
// Log level set on the POP3 connection, and only when a log file is configured.
constexpr int kLogLevel = 3;

// Each mode's page subtitle and the action that shows a message in it again.
struct ModeNames {
    std::string_view subtitle;
    std::string_view action;
};

// Read, and any value without a case, falls out of the switch to the read names.
ModeNames mode_names(ViewMode mode) {
    switch (mode) {
        case ViewMode::Source: return {"Message Source", "source"};
        case ViewMode::Headers: return {"Message Headers", "headers"};
        case ViewMode::Read: break;
    }
    return {"Message", "read"};
}

std::string_view subtitle(ViewMode mode) { return mode_names(mode).subtitle; }

// Message text inside a text area: "<", ">" and "&" as references; CR and the
// other control characters but tab and line feed left out, as header text
// loses them everywhere in a page.
void write_textarea_text(Output& o, std::string_view text) {
    // Copies each run of plain characters in one piece, then handles the one character that
    // stopped the run: the three markup characters become references, and any other stopper (a
    // control character or DEL) is written as nothing. For example "a<b\rc" goes out as "a",
    // "&lt;", "b", then "c".
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t at = from;
        while (at < text.size()) {
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c == '<' || c == '>' || c == '&' || (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) break;
            ++at;
        }
        o << text.substr(from, at - from);
        // Stops after the last run, so at is never used to index past the end.
        if (at == text.size()) break;
        if (text[at] == '<') o << "&lt;";
        else if (text[at] == '>') o << "&gt;";
        else if (text[at] == '&') o << "&amp;";
        from = at + 1;
    }
}

// One message's page from what was fetched.
class MessagePage {
public:
    // url_ and token_ refer into ctx and request, and message_ refers to the caller's message, so
    // the page must not outlive them. The header cache's source returns nullopt for any number but
    // n_ and otherwise the header held by message_.
    MessagePage(const RequestContext& ctx, const ViewRequest& request, const FetchedMessage& message, int n,
                std::string uid)
        : ctx_(ctx), req_(request), url_(ctx.env.ScriptURL), token_(request.token), message_(message), n_(n),
          uid_(std::move(uid)),
          headers_([this](int msg) -> std::optional<std::string> {
              if (msg != n_) return std::nullopt;
              return message_.header();
          }) {}

    // The order matters: navigation runs reply_and_forward, which fills reply_to_ and anchor_, and
    // summary then reads both for the From cell.
    void write() {
        Output& o = out();
        o << "<table align=\"center\" border=\"1\" bgcolor=\"#ffffff\">\n"
          << "<tr><td colspan=\"3\" class=\"cellheader\">" << kSep4 << kSep4 << "<b><span class=\"navigation\">\n";
        navigation();
        summary();
        body();
        o << "<tr><td colspan=\"3\" class=\"cellheader\"><small><center>"
          << "<a href=\"" << kWebsiteLink << "\">" << kProductVersion << "</a>" << kSep3
          << "</center></small></td></tr></table>\n";
        o.flush();
    }

private:
    void link(std::string_view title, std::string_view action, std::string_view text) {
        Output& o = out();
        o << kSep4 << "<a ";
        if (!title.empty()) o << "title=\"" << title << "\" ";
        // The link always names the message by the number n_.
        o << "href=\"" << url_ << "?action=" << action << "&msg=" << n_;
        // A delete finds the message by its id when the numbers have moved.
        if (action == "delete" && !uid_.empty()) o << "&uid=" << urlencode(uid_);
        o << "&sess=" << token_ << "\">" << text << "</a>\n";
    }

    void navigation() {
        Output& o = out();
        o << kSep4 << "<a href=\"" << url_ << "?action=inbox&start=" << n_ << "&top=" << req_.top
          << "&sess=" << token_ << "\">Inbox</a>\n";
        if (req_.mode != ViewMode::Read) link("", "read", "Message");
        if (req_.mode != ViewMode::Source) link("View message source", "source", "Source");
        if (req_.mode != ViewMode::Headers) link("View message headers", "headers", "Headers");
        // Delete is offered in every mode; the other view links leave out only the mode being
        // shown.
        link("Delete this message", "delete", "Delete");
        if (req_.send) reply_and_forward();
        if (req_.admin) o << kSep4 << "<a href=\"" << url_ << "?action=setup&sess=" << token_ << "\">Setup</a>\n";
        o << kSep4 << "<a href=\"" << url_ << "?action=logout&sess=" << token_ << "\">Logout</a>\n";
        o << kSep4 << "<a href=\"javascript:history.back()\">Back</a>\n";
        o << kSep4 << "<a href=\"/\">Home</a>\n";
        o << "</span>" << "</b>\n" << "</td></tr>\n";
    }

    // Reply, Reply all and Forward name the message by number and unique id:
    // the action fetches it again and quotes that message, whatever else was
    // viewed since.
    void reply_and_forward() {
        Output& o = out();
        o << kSep4;
        // Reply-To wins over From. When neither gives an address, Reply is shown as plain text,
        // Reply all is left out and anchor_ stays empty, while Forward is linked in every case.
        reply_to_ = hdr_firstaddress(headers_, "Reply-To:", n_).value_or("");
        if (reply_to_.empty()) reply_to_ = hdr_firstaddress(headers_, "From:", n_).value_or("");
        const auto anchor = [&](std::string_view title, ReplyKind kind) {
            return "<a title=\"" + std::string(title) + "\" href=\"" + url_ + "?" + reply_query(kind, n_, uid_) +
                   "&sess=" + token_ + "\">";
        };
        if (!reply_to_.empty()) {
            anchor_ = anchor("Reply to this message", ReplyKind::Reply);
            o << anchor_ << "Reply</a>\n";
            o << kSep4 << anchor("Reply to the sender and every recipient", ReplyKind::ReplyAll) << "Reply all</a>\n";
        } else {
            o << "Reply\n";
        }
        o << kSep4 << "<a href=\"" << url_ << "?" << reply_query(ReplyKind::Forward, n_, uid_) << "&sess=" << token_
          << "\">Forward</a>\n";
    }

    void summary() {
        Output& o = out();
        o << "<tr><td colspan=\"3\" class=\"cellheader\"><b>Message " << n_ << ":</b> "
          << html_escape(hdr_subject(headers_, n_, false)) << "</font></td></tr>\n";
        o << "<tr>\n<td class=\"cellheader\"><b>To: </b>"
          << hdr_addresslinks(headers_, "To: ", n_, kAddressWidth, "a").value_or("") << "</td>\n";
        o << "<td class=\"cellheader\"><b>From: </b>";
        if (req_.send && !anchor_.empty() && !reply_to_.empty()) {
            o << anchor_ << html_escape(brief_address(reply_to_, kFromCut)) << "</a>\n";
        } else {
            o << hdr_addresslinks(headers_, "From:", n_, kAddressWidth, "a").value_or("") << "</td>\n";
        }
        o << "<td class=\"cellheader\"><b>Date: </b>" << html_escape(hdr_date(headers_, n_, false).value_or(""))
          << "</td>\n" << "</tr>\n";
        // A Cc list that renders as "* No Address *" (in any case) counts as none, so no Cc row is
        // drawn.
        const std::string cc = hdr_addresslinks(headers_, "Cc: ", n_, kCcWidth, "a").value_or("");
        if (!cc.empty() && !iequals(cc, "* No Address *"))
            o << "<tr>\n<td class=\"cellheader\" colspan=\"3\" ><b>Cc: </b>" << cc << "</td>\n";
    }

    void body() {
        Output& o = out();
        switch (req_.mode) {
            case ViewMode::Source: {
                o << "<tr><td colspan=\"3\">\n";
                // The whole message: its header as header text (as the Headers
                // view shows it), then the raw body in the charset the message
                // declares; a multipart message declares none and is read as
                // UTF-8, else Windows-1252.
                const std::string_view text = message_.message().value_or("");
                // blank is the offset of the first empty line, or the whole length when there is
                // none. A message without one is therefore all header, and the CRLF pair that ends
                // the header goes with the body part.
                const std::size_t blank = std::min(text.size(), text.find("\r\n\r\n"));
                o << "<pre>" << "<TEXTAREA wrap=OFF name=\"text\" aria-label=\"Message source\" rows=\"25\" cols=\"" << kTextAreaColumns << "\">\n";
                // The charset comes from the fetched header alone; the header part itself is read
                // by raw_to_utf8 without it.
                const std::string charset = content_charset(message_.header().value_or(""));
                write_textarea_text(o, raw_to_utf8(text.substr(0, blank), kMaxPageText));
                // Both halves are cut to kMaxPageText on their own.
                write_textarea_text(o, to_utf8(text.substr(blank), charset, kMaxPageText));
                o << "</TEXTAREA>\n" << "</pre>" << "</td></tr>\n";
                break;
            }
            case ViewMode::Headers: {
                o << "<tr><td colspan=\"3\">\n";
                const std::optional<std::string_view> text =
                    message_.header() ? skipstatusline(std::string_view(*message_.header())) : std::nullopt;
                o << "<pre>" << "<textarea wrap=off name=\"text\" aria-label=\"Message headers\" rows=\"25\" cols=\"" << kTextAreaColumns << "\">";
                write_textarea_text(o, raw_to_utf8(text.value_or(""), kMaxPageText));
                o << "</textarea>\n" << "</pre>" << "</td></tr>\n";
                break;
            }
            case ViewMode::Read: {
                const std::string content_type = hdr_unfolded(headers_, "Content-Type:", n_).value_or("");
                std::string_view text = message_.body().value_or("");
                // A body made only of blanks gets a placeholder text; an empty body stays empty.
                if (!text.empty() && isblankstr(text)) text = "* This email contained no message *";
                const Settings& s = ctx_.settings;
                // The rendering takes the line-length limit and debug flag from the settings, and
                // the alternative choice and the remote-image flag from the request.
                const BodyView view{n_, kColumns, url_, token_, s.MaxLineLength, s.Debug, req_.alt, req_.remote};
                print_mime(view, headers_, text, content_type);
                break;
            }
        }
    }

    const RequestContext& ctx_;
    const ViewRequest& req_;
    const std::string& url_;
    const std::string& token_;
    const FetchedMessage& message_;
    int n_;
    std::string uid_;  // the message's unique id; empty when the server has none
    HeaderCache headers_;
    std::string reply_to_;  // R: where a reply goes
    std::string anchor_;    // the opening of the reply link, shared by the bar and the From cell
};

// Under the too-large notice: a download link for each part of a message cut
// at its cap that arrived whole, numbered as the view and the download walk it.
void parts_that_fit(const RequestContext& ctx, const ViewRequest& request, const FetchedMessage& message, int n) {
    // The same header source as MessagePage: only message n answers.
    HeaderCache headers([&](int msg) -> std::optional<std::string> {
        if (msg != n) return std::nullopt;
        return message.header();
    });
    const std::string content_type = hdr_unfolded(headers, "Content-Type:", n).value_or("");
    const std::string_view body = message.body().value_or("");
    Output& o = out();
    bool any = false;
    mime_walk(body, content_type, [&](const MimeChunk& c) {
        // Only leaf parts for which part_whole holds get a link; returning true keeps the walk
        // going through every chunk.
        if (c.kind != MimeChunk::Kind::Leaf || !part_whole(c.text, body)) return true;
        // The heading goes out once, before the first link, and the closing center tag only if
        // some link was written.
        if (!any) o << "<center><p>Parts that can be downloaded:</p>\n";
        any = true;
        const std::string name = part_filename(c.text);
        o << "<p><a href=\"" << ctx.env.ScriptURL << "?action=att&msg=" << n;
        // A known file name travels quoted, as %22name%22.
        if (!name.empty()) o << "&name=%22" << urlencode(name) << "%22";
        o << "&seq=" << c.number << "&sess=" << request.token << "\" target=\"_blank\">"
          << html_escape(name.empty() ? "part " + std::to_string(c.number) : name) << "</a> ("
          << html_escape(part_type(c.text)) << ")</p>\n";
        return true;
    });
    if (any) o << "</center>\n";
}

// The page start: head, then the body tag.
void page_start(const RequestContext& ctx, ViewMode mode) {
    const Settings& s = ctx.settings;
    page_head(s.CacheControl, s.CSSFile,
              html_escape(ctx.session.userid) + " on " + html_escape(ctx.session.host), subtitle(mode), s.RawCGI);
    Output& o = out();
    o << "</head>\n";
    // The head is flushed before the body tag is written.
    o.flush();
    if (ctx.env.PlainBrowser)
        o << "<body bgcolor=\"#000000\" text=\"#000000\" vlink=\"silver\" link=\"#9999ff\">\n";
    else
        o << "<body>\n";
    open_main(subtitle(mode));
}

// What the fetch below sends, in its order, in one batch where the server
// takes batches.
void send_fetch_ahead(POP3Class& pop, int n, bool with_body, bool with_uid) {
    // A number below 1, such as 0 from an empty mailbox, sends nothing.
    if (n < 1) return;
    const std::string number = std::to_string(n);
    // TOP n 0 comes first in every batch; RETR only when the body is wanted and UIDL only when the
    // uid is wanted, the same order in which the fetch below reads the replies.
    std::vector<std::string> batch{"TOP " + number + " 0"};
    if (with_body) batch.push_back("RETR " + number);
    if (with_uid) batch.push_back("UIDL " + number);
    pop.sendahead(batch);
}

}  // namespace

void display_message(const RequestContext& ctx, const ViewRequest& request) {
    const Settings& s = ctx.settings;
    // A message number below 1 gets an error page.
    if (request.msg < 1) error_page("Invalid message number", s.CSSFile, s.RawCGI);

    POP3Class pop;
    // Logging is set up only when a log file path is configured.
    if (!ctx.paths.LogFile.empty()) {
        pop.setlogger(event_logger(event_log(ctx)));
        pop.enablelog();
        pop.setloglevel(kLogLevel);
    }
    MailboxPages pages;
    // The callbacks open_mailbox uses for a server it cannot reach and for a login that fails; a
    // locked mailbox gets its own message.
    pages.unreachable = [&] {
        error_page("Can't connect to server on port " + std::to_string(s.POPPort), s.CSSFile, s.RawCGI);
    };
    pages.closed = [&](MailboxLogin verdict) {
        page_start(ctx, request.mode);
        message_block(verdict == MailboxLogin::Locked
                          ? "Remote mailbox is locked busy - refresh/retry (F5) in a few seconds"
                          : "Invalid userid/password or mailserver is busy - refresh or retry (F5)",
                      ctx.env.ScriptURL, request.token);
        finish_request();
    };
    pages.pipelined = true;
    open_mailbox(pop, s, ctx.session.host, ctx.session.userid, ctx.session.password, pages);

    // A message deleted elsewhere since the inbox was drawn: show the last one.
    const int n = std::min(request.msg, pop.stat());
    // The headers mode needs only TOP, so RETR is sent for the other two modes; UIDL only when the
    // reply links will be drawn.
    send_fetch_ahead(pop, n, request.mode != ViewMode::Headers, request.send);
    FetchedMessage message;
    message.fetch(pop, n, request.mode != ViewMode::Headers);
    // The id that the reply and forward links (and then the delete link) carry.
    const std::string uid = request.send && n > 0 ? pop.uidl(n).value_or("") : std::string();
    // The mailbox is unlocked before a page of any size is rendered.
    pop.quit();
    pop.close();

    page_start(ctx, request.mode);
    // A message over its cap gets the notice in place of the page; parts_that_fit adds download
    // links only when the message was cut.
    if (!message.toolarge().empty()) {
        message_block(message.toolarge(), ctx.env.ScriptURL, request.token);
        if (message.cut()) parts_that_fit(ctx, request, message, n);
        finish_request();
    }
    MessagePage(ctx, request, message, n, uid).write();

    Output& o = out();
    // The refresh reloads the same mode, message number and inbox top.
    refresh_note(s.AutoRefreshSecs, ctx.env.ScriptURL + "?action=" + std::string(mode_names(request.mode).action) +
                                         "&msg=" + std::to_string(n) + "&top=" +
                                         std::to_string(request.top) + "&sess=" + request.token);
    o << "</main></body>\n" << "</html>";
    o.flush();
    finish_request();
}

void view_action(RequestContext& ctx, Action action, const ActionArgs& args) {
    ViewRequest request;
    request.token = page_token(ctx);
    request.msg = args.msg;
    // A negative top is taken as 0.
    request.top = args.top < 0 ? 0 : args.top;
    request.mode = action == Action::Source ? ViewMode::Source : action == Action::Headers ? ViewMode::Headers
                                                                                           : ViewMode::Read;
    request.admin = args.admin;
    request.send = args.send;
    if (request.mode == ViewMode::Read) {
        // A negative or unreadable alt becomes 0; remote images are turned on only by the exact
        // value "1".
        request.alt = std::max(0, leading_int(cgi_get("alt").value_or("")));
        request.remote = cgi_get("remote").value_or("") == "1";
        // The page's policy lets images from other servers in only when asked.
        response_options().remote_images = request.remote;
    }
    // The message cache is cleared only for the read mode.
    if (request.mode == ViewMode::Read) clear_message_cache(ctx.message_cache);
    display_message(ctx, request);
}

}  // namespace veskal
