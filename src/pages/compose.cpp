#include "pages/compose.h"

#include "app/config.h"
#include "app/context.h"
#include "app/session.h"
#include "app/workdir.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/output.h"
#include "common/text.h"
#include "common/utf8.h"
#include "mime/header.h"
#include "mime/mime.h"
#include "mime/part_text.h"
#include "mime/render.h"
#include "pages/attach.h"

namespace veskal {

namespace {

constexpr int kFormWidth = 700;
constexpr int kLabelWidth = 70;
constexpr int kInputWidth = 630;
constexpr int kInputSize = 60;
constexpr int kTextColumns = 82;
constexpr int kSubjectCut = 256;

constexpr std::string_view kCell = "<td class=\"email-cellback\" width=\"";

// The subject a reply or forward offers: decoded, with one "Re: " in front.
std::string reply_subject(std::string_view prefill) {
    // Cut once decoded, between two characters: the subject is UTF-8.
    std::string subject(prefill);
    urlunescape(subject, true, ' ');
    subject.resize(utf8_cut(subject, static_cast<std::size_t>(kSubjectCut)).size());
    if (subject.size() > 4 && istarts_with(subject, "re: ")) subject.erase(0, 4);
    return "Re: " + subject;
}

void write_scripts(Output& o) {
    o << "<script language=\"JavaScript\">\n//<!--\n"
      << "function setToFocus()\n{\n  document.forms[0].elements['emto'].focus();\n}\n"
      << "function setTextFocus()\n{\n  document.forms[0].elements['text'].focus();\n}\n"
      << "//-->\n</script>\n";
    o << "<script language=\"JavaScript\">\n//<!--\n"
      << "function setSelectionRange(input, selectionStart, selectionEnd)\n{\n"
      << "if(input.setSelectionRange)\n{\n"
      << "input.focus();\n"
      << "input.setSelectionRange(selectionStart, selectionEnd);}\n"
      << "else if(input.createTextRange)\n{\n"
      << "var range=input.createTextRange();\n"
      << "range.collapse(true);\n"
      << "range.moveEnd('character', selectionEnd);\n"
      << "range.moveStart('character', selectionStart);\n"
      << "range.select();\n}\n}\n"
      << "//-->\n</script>\n";
}

void table_start(Output& o, bool plain) {
    o << "<table ";
    o << (plain ? "bgcolor=\"darkblue\" border=0 cellspacing=1 " : "class=\"email\" border=\"1\" ");
    o << "cellspacing=\"0\" bordercolor=\"#808080\">\n";
}

void label_row_start(Output& o, std::string_view label) {
    o << "<tr>\n" << kCell << kLabelWidth << "px\">" << label << ":</td>\n";
}

void text_input(Output& o, std::string_view name, std::optional<std::string_view> value) {
    o << kCell << kInputWidth << "px\"><input TYPE=\"text\" NAME=\"" << name << "\" SIZE=\"" << kInputSize << "\"";
    if (value) o << " value=\"" << html_escape(*value) << "\"";
    o << " /></td>\n";
}

}  // namespace

std::optional<std::string> quoted_part(const std::string& message_cache) {
    if (message_cache.empty()) return std::nullopt;
    for (int n : {0, 1}) {
        std::string path = part_file_name(message_cache, n);
        if (fileexists(path)) return read_file(path);
    }
    return std::nullopt;
}

void print_quoted_part(std::string_view text, int max_line_length) {
    // Inside the text area: escaped text only, no comments or links.
    constexpr TextTarget area = TextTarget::TextArea;
    const std::optional<std::string> type = hdr_param(text, "content-type: ");
    if (type && iequals(*type, "text/plain")) {
        // The text behind the labels, read as they say: the view writes its
        // text parts decoded and in UTF-8, and says so.
        const std::size_t blank = text.find("\r\n\r\n");
        if (blank == std::string_view::npos) return;
        const std::string encoding = part_field(text, "Content-transfer-encoding:").value_or("");
        print_text(part_text_utf8(text.substr(blank + 4), encoding, content_charset(text), TextKind::Plain), true,
                   max_line_length, area);
        return;
    }
    // Anything else is quoted whole, its labels too, as text in the charset
    // its label names (none: UTF-8, else Windows-1252).
    const std::string charset = type ? content_charset(text) : std::string();
    print_plaintext(part_text_utf8(text, "", charset, TextKind::Plain), true, max_line_length, area);
}

void ComposePage(const RequestContext& ctx, std::string_view token, const ComposePrefill& prefill,
                 const ComposeDraft* draft) {
    const Settings& s = ctx.settings;
    const std::string& url = ctx.env.ScriptURL;
    const bool plain = ctx.env.PlainBrowser;

    const bool reply = !prefill.to.empty();
    std::string_view subtitle = reply ? "Reply to Message" : !prefill.from.empty() ? "Forward Message" : "Compose Message";
    page_head(0, s.CacheControl, s.CSSFile, kProductName, subtitle, s.RawCGI);
    Output& o = out();
    write_scripts(o);
    o << "</head>\n";
    o << (plain ? "<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\"\n"
                : "<body class=\"pagebody\" ");
    o << (reply ? " onLoad=\"setTimeout('setTextFocus()',2)\">\n" : " onLoad=\"setTimeout('setToFocus()',2)\">\n");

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
    o << "<center>\n";
    table_start(o, plain);

    // Navigation row.
    o << "<tr><td class=\"email-cellback\" colspan=\"" << columns << "\">\n";
    o << "<b><a href=\"" << kWebsiteLink << "\">" << kProductName << ":</a></b>\n";
    o << kSep3 << "<a href=\"javascript:history.back()\" onMouseover=\"window.status='Previous page'; return true\" "
                  "onMouseout=\"window.status=' ';return true\">Go Back</a>\n";
    o << kSep3 << "<a href=\"" << url << "?action=inbox&start=0&sess=" << token
      << "\" onMouseover=\"window.status='Inbox'; return true\" onMouseout=\"window.status=' ';return true\">Inbox</a>\n";
    o << kSep3 << "<a href=\"" << url << "?action=logout&sess=" << token
      << "\" onMouseover=\"window.status='Log out'; return true\" onMouseout=\"window.status=' ';return true\">Logout</a>\n";
    o << "</td></tr>\n";

    // From: the decoded prefill first (the address a replied-to message was
    // sent to), then the user's own sender address. The prefills come from
    // message headers by way of the links; they lose control characters as
    // header text does.
    const std::string own = own_sender(ctx);
    std::string first = draft && !draft->from.empty() ? draft->from : prefill.from.empty() ? own : urldecode(prefill.from);
    dropcontrols(first);
    label_row_start(o, "From");
    o << kCell << kInputWidth << "px\">\n" << "<select name=\"emfr\">\n";
    o << "<option value=\"" << html_escape(first) << "\" selected=\"selected\">" << html_escape(first) << "\n";
    o << "<option value=\"" << html_escape(own) << "\">" << html_escape(own) << "\n";
    o << "</select>\n</td>\n" << "<td class=\"email-cellback\" rowspan=\"4\">\n";
    if (!attached.empty()) write_attachment_list(o, attached, url, token);
    o << "</td>\n" << "</tr>\n";

    label_row_start(o, "To");
    std::string to = draft ? draft->to : urldecode(prefill.to);
    dropcontrols(to);
    text_input(o, "emto", reply || draft ? std::optional<std::string_view>(to) : std::nullopt);
    o << "</tr>\n";
    label_row_start(o, "CC");
    text_input(o, "emcc", draft ? draft->cc : "");
    o << "</tr>\n";
    label_row_start(o, "BCC");
    text_input(o, "embc", draft ? draft->bcc : "");
    o << "</tr>\n";

    label_row_start(o, "Subject");
    std::string subject = draft ? draft->subject : prefill.subject.empty() ? std::string() : reply_subject(prefill.subject);
    dropcontrols(subject);
    o << kCell << kInputWidth << "px\"><input TYPE=\"text\" NAME=\"emsu\" SIZE=\"" << kInputSize << "\"";
    if (!prefill.subject.empty() || draft) o << " value=\"" << html_escape(subject) << "\"";
    o << " /></td>\n";
    if (columns == 3) o << "<td class=\"email-cellback\" width=\"315\">" << "</td>\n";
    o << "</tr>\n";

    // The text, quoting the message last viewed.
    o << "<tr>\n" << kCell << kInputWidth << "px\" align=center colspan=\"" << columns << "\">\n";
    o << "<textarea wrap=OFF name=\"text\" rows=\"12\" cols=\"" << kTextColumns
      << "\" OnFocus=\"javascript:setSelectionRange(document.forms[0].elements['text'],0,0);\">";
    // The parser drops one line end right after the tag: the draft's own first line end stays.
    if (draft) o << "\n" << html_escape(draft->text);
    if (prefill.quoted && !draft) {
        o << "\n--- Original Message ---\n";
        print_quoted_part(*prefill.quoted, s.MaxLineLength);
    }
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
      << "</body></html>\n";
    finish_request();
}

void compose_action(RequestContext& ctx, Action action, const ActionArgs& args) {
    std::string token = page_token(ctx);
    ComposePrefill prefill;
    if (action == Action::Reply || action == Action::Forward) {
        if (action == Action::Reply) prefill.to = args.to;
        prefill.from = args.from;
        prefill.subject = args.subj;
        prefill.quoted = quoted_part(ctx.message_cache);
    }
    if (!ctx.message_cache.empty()) make_private_dir(attach_folder(ctx.message_cache));
    ComposePage(ctx, token, prefill);
}

}  // namespace veskal
