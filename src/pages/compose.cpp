#include "pages/compose.h"

#include <algorithm>
#include <vector>

#include "app/config.h"
#include "app/context.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/output.h"
#include "common/text.h"
#include "mime/reply.h"
#include "pages/attach.h"

namespace veskal {

namespace {

constexpr int kFormWidth = 700;
constexpr int kLabelWidth = 70;
constexpr int kInputWidth = 630;
constexpr int kInputSize = 60;
constexpr int kTextColumns = 82;

constexpr std::string_view kCell = "<td class=\"email-cellback\" width=\"";

void write_scripts(Output& o) {
    o << "<script language=\"JavaScript\">" << kComposeFocusScript << "</script>\n";
    o << "<script language=\"JavaScript\">" << kSelectionScript << "</script>\n";
}

void table_start(Output& o, bool plain) {
    o << "<table ";
    o << (plain ? "bgcolor=\"darkblue\" border=0 cellspacing=1 " : "class=\"email\" border=\"1\" ");
    o << "cellspacing=\"0\" bordercolor=\"#808080\">\n";
}

// The row's label cell names the field whose id is its name.
void label_row_start(Output& o, std::string_view label, std::string_view field) {
    o << "<tr>\n" << kCell << kLabelWidth << "px\"><label for=\"" << field << "\">" << label << ":</label></td>\n";
}

void text_input(Output& o, std::string_view name, std::optional<std::string_view> value) {
    o << kCell << kInputWidth << "px\"><input TYPE=\"text\" NAME=\"" << name << "\" id=\"" << name << "\" SIZE=\"" << kInputSize << "\"";
    if (value) o << " value=\"" << html_escape(*value) << "\"";
    o << " /></td>\n";
}

// Enter in a one-line field submits a form through its first submit button
// (HTML's implicit submission), and does nothing when that button is
// disabled: this hidden one keeps Enter in To, Cc, Bcc or Subject from
// sending a half-written message, without script. Send and the text area's
// new lines are untouched. A button, so that "the submit input" stays Send.
void enter_guard(Output& o) {
    o << "<button type=\"submit\" disabled hidden aria-hidden=\"true\" tabindex=\"-1\"></button>\n";
}

// The From row's label and list: first (when given), then the user's own
// sender address; one option per mailbox (mailbox_key), the first selected.
// Header text loses its control characters here too. The row stays open.
void write_from_row(Output& o, const std::string& first, const std::string& own) {
    std::vector<std::string> options;
    std::vector<std::string> keys;
    for (std::string option : {first, own}) {
        dropcontrols(option);
        if (option.empty()) continue;
        std::string key = address_key(option);
        if (key.empty()) key = option;
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
        keys.push_back(std::move(key));
        options.push_back(std::move(option));
    }
    label_row_start(o, "From", "emfr");
    o << kCell << kInputWidth << "px\">\n" << "<select name=\"emfr\" id=\"emfr\">\n";
    for (std::size_t i = 0; i < options.size(); ++i) {
        o << "<option value=\"" << html_escape(options[i]) << "\"" << (i == 0 ? " selected=\"selected\"" : "") << ">"
          << html_escape(options[i]) << "\n";
    }
    o << "</select>\n</td>\n";
}

}  // namespace

void ComposePage(const RequestContext& ctx, std::string_view token, const ComposePrefill& prefill,
                 const ComposeDraft* draft) {
    const Settings& s = ctx.settings;
    const std::string& url = ctx.env.ScriptURL;
    const bool plain = ctx.env.PlainBrowser;

    const bool reply = prefill.kind == ComposePrefill::Kind::Reply;
    std::string_view subtitle = reply                                            ? "Reply to Message"
                                : prefill.kind == ComposePrefill::Kind::Forward ? "Forward Message"
                                                                                : "Compose Message";
    page_head(s.CacheControl, s.CSSFile, kProductName, subtitle, s.RawCGI);
    Output& o = out();
    write_scripts(o);
    o << "</head>\n";
    o << (plain ? "<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\"\n"
                : "<body class=\"pagebody\" ");
    o << (reply ? " data-focus=\"text\">\n" : " data-focus=\"emto\">\n");
    open_main(subtitle);

    std::string folder = attach_folder(ctx.message_cache);
    const std::vector<Attachment> attached = listed_attachments(ctx);
    const int columns = attached.empty() ? 2 : 3;
    if (attached.empty())
        o << "<!-- DEBUG: NO attachments exist in [" << html_escape(folder) << kPathSep << "*.*]-->\n";

    o << "<span class=\"css\">\n";
    o << "<table align=\"center\" height=\"70%\" width=\"" << kFormWidth
      << "px\" border=0>\n<tr>\n<td align=\"center\" valign=\"middle\">\n";
    o << "<form action=\"" << url << "?admin&action=sendmail&sess=" << token
      << "\" name=\"form\" method=\"POST\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n";
    enter_guard(o);
    o << "<center>\n";
    table_start(o, plain);

    // Navigation row.
    o << "<tr><td class=\"email-cellback\" colspan=\"" << columns << "\">\n";
    o << "<b><a href=\"" << kWebsiteLink << "\">" << kProductName << ":</a></b>\n";
    o << kSep3 << "<a href=\"javascript:history.back()\">Go Back</a>\n";
    o << kSep3 << "<a href=\"" << url << "?action=inbox&start=0&sess=" << token
      << "\">Inbox</a>\n";
    o << kSep3 << "<a href=\"" << url << "?action=logout&sess=" << token
      << "\">Logout</a>\n";
    o << "</td></tr>\n";

    // From: a draft's choice, else the address the answered message was sent
    // to, then the user's own; the third column's cell beside the rows.
    write_from_row(o, draft ? draft->from : prefill.sent_to, own_sender(ctx));
    o << "<td class=\"email-cellback\" rowspan=\"4\">\n";
    if (!attached.empty()) write_attachment_list(o, attached, url, token);
    o << "</td>\n" << "</tr>\n";

    label_row_start(o, "To", "emto");
    std::string to = draft ? draft->to : prefill.to;
    dropcontrols(to);
    text_input(o, "emto", reply || draft ? std::optional<std::string_view>(to) : std::nullopt);
    o << "</tr>\n";
    label_row_start(o, "CC", "emcc");
    std::string cc = draft ? draft->cc : prefill.cc;
    dropcontrols(cc);
    text_input(o, "emcc", cc);
    o << "</tr>\n";
    label_row_start(o, "BCC", "embc");
    text_input(o, "embc", draft ? draft->bcc : "");
    o << "</tr>\n";

    label_row_start(o, "Subject", "emsu");
    std::string subject = draft ? draft->subject : prefill.subject;
    dropcontrols(subject);
    o << kCell << kInputWidth << "px\"><input TYPE=\"text\" NAME=\"emsu\" id=\"emsu\" SIZE=\"" << kInputSize << "\"";
    if (draft || !subject.empty()) o << " value=\"" << html_escape(subject) << "\"";
    o << " /></td>\n";
    if (columns == 3) o << "<td class=\"email-cellback\" width=\"315\">" << "</td>\n";
    o << "</tr>\n";

    // The text, quoting the message answered; a first empty line to write in
    // (the line feed right after the tag is not part of the text).
    o << "<tr>\n" << kCell << kInputWidth << "px\" align=center colspan=\"" << columns << "\">\n";
    o << "<textarea wrap=soft name=\"text\" aria-label=\"Message text\" rows=\"12\" cols=\"" << kTextColumns
      << "\" data-caret-start>";
    // The parser drops one line end right after the tag: the draft's own first line end stays.
    if (draft) o << "\n" << html_escape(draft->text);
    else if (!prefill.text.empty()) o << "\n\n" << html_escape(prefill.text);
    o << "</textarea>\n" << "</td>\n" << "</tr>\n";

    o << "<tr>\n" << kCell << kLabelWidth << "px\" colspan=\"" << columns - 1
      << "\" valign=\"middle\" align=\"left\">\n";
    o << "<input type=\"hidden\" name=\"action\" value=\"sendmail\">" << "<input type=\"submit\" value=\" Send \"/></td>\n";
    o << kCell << kInputWidth << "px\">";
    write_attach_input(o, url, token);
    o << "</td></form>\n" << "</tr>\n";

    o << "<tr>\n" << "<td class=\"email-cellback\" colspan=\"" << columns << "\">";
    o << "<small><center><a href=\"" << kWebsiteLink << "\">" << kProductVersion << "</a>" << kSep3;
    o << "</center></small></span></td></tr>\n" << "</table></center>\n" << "</td></tr></table>\n"
      << "</main></body></html>\n";
    finish_request();
}

void compose_action(RequestContext& ctx, Action, const ActionArgs&) {
    std::string token = page_token(ctx);
    if (!ctx.message_cache.empty()) make_private_dir(attach_folder(ctx.message_cache));
    ComposePage(ctx, token, {});
}

}  // namespace veskal
