#include "pages/listedit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "app/listfile.h"
#include "app/workdir.h"
#include "cgi/form.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/output.h"
#include "common/text.h"

namespace veskal {

namespace {

constexpr const char* kFieldName = "text";

struct ListEditor {
    std::string Settings::*file;
    const char* title;
    const char* label;  // the setting's label on the setup page
    const char* format;  // what one line of the list may hold, shown above the text area
};

ListEditor editor_for(Action action) {
    switch (action) {
        case Action::EditAddressBlock:
            return {&Settings::AddressBlockFile, "Edit Spam Addresses", "Address Blockfile",
                    "One sender address per line, such as spammer@example.com"};
        case Action::EditSpamBlock:
            return {&Settings::SpamBlockFile, "Edit Spamfilter", "SPAM Blockfile",
                    "One spam keyword or phrase per line"};
        default:
            return {&Settings::IPBlockFile, "Edit IP Blockfile", "IP Blockfile",
                    "One entry per line: an address (192.168.1.7), a pattern (192.168.*.*), a network "
                    "(10.0.0.0/8) or NAME=value for a request variable (HTTP_USER_AGENT=badbot)"};
    }
}

// The whole value of the first URL-encoded field whose name the form lookup
// would match. Unlike the shared form table, a long value is not cut: the
// field carries a whole list.
std::optional<std::string_view> whole_field(std::string_view body, std::string_view name) {
    std::size_t start = 0;
    for (std::size_t entries = 0; start <= body.size() && entries < kFormTableCapacity; ++entries) {
        std::size_t amp = body.find('&', start);
        std::string_view entry = body.substr(start, amp == std::string_view::npos ? amp : amp - start);
        std::size_t eq = entry.find('=');
        if (eq != std::string_view::npos && eq > 0 && istarts_with(name, entry.substr(0, eq)))
            return entry.substr(eq + 1);
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return std::nullopt;
}

[[noreturn]] void refuse(const std::string& message, const Settings& s) {
    error_page(message, s.CSSFile, s.RawCGI);
}

[[noreturn]] void refuse_not_regular(const std::string& file, const Settings& s) {
    refuse("The list file " + html_escape(file) + " is not a regular file: it is neither shown nor saved", s);
}

// The list as posted: a C string ends at its first NUL. Saved private (0600)
// whatever mode the old file had, so a list can never carry an execute bit.
bool write_list(const std::string& file, std::string_view value, const Settings& s) {
    if (read_list_file(file, 0).status == ListStatus::NotRegular) refuse_not_regular(file, s);
    if (!replace_file_atomically(file, value.substr(0, value.find('\0')), FileMode::Private))
        refuse("Error updating keyword file", s);
    return true;
}

}  // namespace

void list_editor_page(const RequestContext& ctx, const std::string& file, std::string_view title,
                      std::string_view format) {
    const Settings& s = ctx.settings;
    Output& o = out();
    // Read before the page starts, so a refusal is a page of its own.
    ListContent list = read_list_file(file);
    if (list.status == ListStatus::NotRegular) refuse_not_regular(file, s);
    if (list.status == ListStatus::TooLarge)
        refuse("The list file " + html_escape(file) + " is larger than " + std::to_string(kListFileLimit) +
                   " bytes: edit it on the server",
               s);
    page_head(s.CacheControl, s.CSSFile, html_escape(file), title, s.RawCGI);
    o << "</head>\n";
    open_main(title);
    o << "<span class=css>\n";
    o << "<fieldset width=\"100%\"><legend><b>" << title << " (" << html_escape(file) << ")</b></legend>\n";
    // The query is the client's own text: escaped, the browser still posts to exactly that URL.
    o << "<form action=\"" << ctx.env.ScriptURL << "?" << html_escape(ctx.env.query)
      << "\" name=\"form\" method=\"post\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n";
    o << "<div align=\"center\"><center>\n"
      << "<table class=htmledit border=\"1\" cellspacing=\"0\" width=\"100%\" bordercolor=\"#808080\">\n"
      << "<tr>\n" << "<td class=cellback width=\"100%\" valign=\"middle\" align=\"center\">\n";
    o << "<p class=\"format\">" << format << "</p>\n";
    o << "<TEXTAREA wrap=OFF name=\"text\" aria-label=\"" << title << "\"";
    o.printf(" rows=\"20\" cols=\"%i\">",
             static_cast<int>(static_cast<double>(s.PageWidth) * 0.098));
    // Escaped, the text area gives back exactly the file: "&amp;" stays
    // "&amp;" and a line "</textarea>" cannot end the area.
    o << html_escape(list.text);
    o << "</TEXTAREA>\n" << "</td>\n" << "</tr>\n" << "<tr>\n"
      << "<td class=cellback width=\"100%\" valign=\"middle\" align=\"center\">"
      << "<a href=\"javascript:history.back()\">Go Back</a>" << kSep3
      << "<input TYPE=\"submit\" VALUE=\" Save \"/>" << "</td>\n" << "</tr>\n" << "</table><p>\n";
    o << "<div class=menu>" << "<small>" << kProductVersion << kSep3 << "<a href=\"" << kWebsiteLink
      << "\">VESKAL Website</a>" << "</small>" << "</div>" << "</center></div>\n</form>\n" << "</fieldset></span>\n"
      << "</main></body>\n</html>\n";
    finish_request();
}

bool save_list_file(const RequestContext& ctx, const std::string& file) {
    const Settings& s = ctx.settings;
    if (!iequals(ctx.env.method, "post") || file.empty()) return true;

    PostReadTexts texts;
    texts.negative_length = "Submitted content length was zero";
    texts.no_buffer = " bytes for CGI POST buffer";
    // A short body is refused as a whole: saving the part that came would cut the list.
    texts.short_read = " bytes of CGI input from STDIN (no data?)\t";
    const std::string body = post_read(ctx.env.cgi, ctx.env.method, s.CSSFile, s.RawCGI, true, texts).value_or("");
    const std::string_view content_type = *ctx.env.cgi.content_type;

    const FormKind kind = form_kind(content_type, ctx.env.SimpleServer);
    if (kind == FormKind::Multipart) {
        const PostedForm form(kind, body, form_boundary(body, content_type, ctx.env.SimpleServer));
        if (form.boundary().empty()) refuse("Empty MIME boundary in POST", s);
        // Multipart values are sent as they are: saved without any decoding.
        auto text = form.field(kFieldName);
        if (!text) refuse("Error submitting updated keyword data", s);
        return write_list(file, *text, s);
    }
    if (kind == FormKind::UrlEncoded) {
        // Only the field is decoded, after the split, so an encoded "&" or
        // line end in the list stays part of it.
        if (auto text = whole_field(body, kFieldName)) return write_list(file, urldecode(*text), s);
        return true;
    }
    refuse("Data was POSTed in non-standard format", s);
}

void list_editor_action(RequestContext& ctx, Action action, const ActionArgs&) {
    ListEditor editor = editor_for(action);
    const std::string& value = ctx.settings.*editor.file;
    // The setting names a file in the program's directory; anything else is not edited.
    const std::string file = list_file_path(value, ctx.paths);
    if (!value.empty() && file.empty())
        refuse(std::string(editor.label) + ": \"" + html_escape(value) +
                   "\" is not a list file name in the program's directory - correct it on the setup page",
               ctx.settings);
    if (!iequals(ctx.env.method, "post")) list_editor_page(ctx, file, editor.title, editor.format);
    if (!save_list_file(ctx, file))
        error_page("Your browser hasn't submitted the data in a way I could understand", ctx.settings.CSSFile,
                   ctx.settings.RawCGI);
    redirect(ctx.env.ScriptURL + "?action=setup&sess=" + ctx.sess, ctx.settings.RawCGI);
    finish_request();
}

}  // namespace veskal
