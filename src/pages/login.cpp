#include "pages/login.h"

#include "app/context.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/output.h"

namespace veskal {

void login_page(std::string_view userid, std::string_view /*password*/, std::string_view host,
                std::string_view heading, std::string_view script_url, int cache_control,
                std::string_view css, int /*page_width*/, std::string_view website_link, bool rawcgi) {
    const bool plain = response_options().PlainBrowser;
    page_head(0, cache_control, css, heading, "POP Login Details", rawcgi);
    Output& o = out();
    o << "</head>\n" << "<SCRIPT LANGUAGE=\"JavaScript\">\n//<!--\n"
      << "function setFocus()\n{\n  document.forms[0].elements[0].focus();\n}\n//-->\n</SCRIPT>\n"
      << "</head>\n";
    if (plain)
        o << "<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\"\n";
    else
        o << "<body class=\"pagebody\"";
    o << " onLoad=\"setTimeout('setFocus()',1)\">";
    o << "<span class=\"css\">\n"
      << "<table width=\"100%\" height=\"70%\" border=0><tr><td align=\"center\" valign=\"middle\">\n";
    o << "<form action=\"" << script_url
      << "?action=login\" name=\"form\" method=\"post\" enctype=\"multipart/form-data\">\n";
    o << "<div align=\"center\"><center>\n" << "<table ";
    if (plain)
        o << "bgcolor=\"darkblue\" border=0 cellspacing=3 cellpadding=2";
    else
        o << "class=\"login\" cellspacing=\"0\"";
    o << " width=\"500px\" bordercolor=\"#808080\">\n";
    o << "<tr>\n" << "<td class=\"cellback\" colspan=2><center><b>" << kProductName << ":</b> "
      << heading << "</center></td>\n" << "</tr>\n";

    auto field_row = [&o](std::string_view label, std::string_view type, std::string_view name,
                          std::string_view value) {
        o << "<tr>\n" << "<td class=\"cellback\" width=\"120px\">&nbsp;" << label << "</td>\n"
          << "<td class=\"cellback\"><input TYPE=\"" << type << "\" NAME=\"" << name
          << "\" SIZE=\"45\" VALUE=\"" << html_escape(value) << "\"/></td>\n" << "</tr>\n";
    };
    field_row("Mail Sever Name", "text", "hostname", host);
    field_row("UserName", "text", "userid", userid);
    field_row("Password", "password", "password", "");

    o << "<tr><td colspan=2 class=\"cellback\">" << "<center><input TYPE=\"submit\" VALUE=\" Login \" />\n";
    o << "&nbsp;&nbsp;<small>" << kProductVersion << kSep3 << "<a href=\"" << website_link
      << "\">VESKAL Website</a>" << "</small></center>\n";
    o << "</td></tr>\n" << "</div>\n</form>\n" << "</table>\n" << "</td></tr></table>\n"
      << "</span></body>\n</html>\n";
    finish_request();
}

void login_page(const RequestContext& ctx) {
    login_page(ctx.session.userid, "", ctx.session.host, kLoginHeading, ctx.env.ScriptURL,
               ctx.settings.CacheControl, ctx.settings.CSSFile, ctx.settings.PageWidth, kWebsiteLink,
               ctx.settings.RawCGI);
}

}  // namespace veskal
