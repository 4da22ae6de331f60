/*
 * Checks the HTML that login_page writes by running it inside capture_output and inspecting the
 * captured text. The first test pins the whole default page byte for byte, including the
 * Content-type and policy header lines, so any markup change must be mirrored there. The second
 * passes hostile user and host values and checks that they are escaped. The third flips the shared
 * PlainBrowser option to check the alternate layout.
 */
#include <gtest/gtest.h>

#include "cgi/response.h"
#include "pages/login.h"
#include "support/capture.h"
#include "support/policy_line.h"

using namespace veskal;
using veskal::test::capture_output;

namespace {

TEST(LoginPage, WholePage) {
    auto page = capture_output([] {
        login_page("ann", "secret", "pop.example", "Enter Email Login Details", "http://h/v.cgi", 0, "/c.css", 1004,
                   "http://site/", false);
    });
    EXPECT_TRUE(page.ended);
    // The password argument "secret" is not echoed here, since the password input carries an empty
    // VALUE, while the user and host come back as field values. The form action is the script URL
    // with ?action=login appended.
    EXPECT_EQ(page.text,
              "Content-type: text/html; charset=utf-8\n" + kCsp + "\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
              "<link TYPE=\"text/css\" HREF=\"/c.css\" REL=\"stylesheet\" TITLE=\"standard\">\n"
              "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
              "<title>VESKAL v0.32 - Enter Email Login Details - POP Login Details</title>\n"
              "<meta name=\"GENERATOR\" content=\"VESKAL v0.32\">\n"
              "<SCRIPT LANGUAGE=\"JavaScript\">\n//<!--\n"
              "function setFocus()\n{\n  document.forms[0].elements[0].focus();\n}\n//-->\n</SCRIPT>\n</head>\n"
              "<body class=\"pagebody\" data-focus=\"first\"><main>\n<h1 class=\"vh\">POP Login Details</h1>\n<span class=\"css\">\n"
              "<table width=\"100%\" height=\"70%\" border=0><tr><td align=\"center\" valign=\"middle\">\n"
              "<form action=\"http://h/v.cgi?action=login\" name=\"form\" method=\"post\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n"
              "<div align=\"center\"><center>\n"
              "<table class=\"login\" cellspacing=\"0\" width=\"500px\" bordercolor=\"#808080\">\n"
              "<tr>\n<td class=\"cellback\" colspan=2><center><b>VESKAL:</b> Enter Email Login Details</center></td>\n</tr>\n"
              "<tr>\n<td class=\"cellback\" width=\"120px\">&nbsp;<label for=\"hostname\">Mail Sever Name</label></td>\n"
              "<td class=\"cellback\"><input TYPE=\"text\" NAME=\"hostname\" id=\"hostname\" SIZE=\"45\" VALUE=\"pop.example\"/></td>\n</tr>\n"
              "<tr>\n<td class=\"cellback\" width=\"120px\">&nbsp;<label for=\"userid\">UserName</label></td>\n"
              "<td class=\"cellback\"><input TYPE=\"text\" NAME=\"userid\" id=\"userid\" SIZE=\"45\" VALUE=\"ann\"/></td>\n</tr>\n"
              "<tr>\n<td class=\"cellback\" width=\"120px\">&nbsp;<label for=\"password\">Password</label></td>\n"
              "<td class=\"cellback\"><input TYPE=\"password\" NAME=\"password\" id=\"password\" SIZE=\"45\" VALUE=\"\"/></td>\n</tr>\n"
              "<tr><td colspan=2 class=\"cellback\"><center><input TYPE=\"submit\" VALUE=\" Login \" />\n"
              "&nbsp;&nbsp;<small>VESKAL v0.32&nbsp;&nbsp;&nbsp;<a href=\"http://site/\">VESKAL Website</a></small></center>\n"
              "</td></tr>\n</div>\n</form>\n</table>\n</td></tr></table>\n</span></main></body>\n</html>\n");
}

TEST(LoginPage, OutsideTextIsEscapedAndThePasswordNeverShown) {
    auto page = capture_output([] {
        login_page("a\"><script>", "p4ss\"word", "h&<x>", "Enter Email Login Details", "u", 2, "", 620, "w", false);
    });
    EXPECT_NE(page.text.find("VALUE=\"a&quot;&gt;&lt;script&gt;\""), std::string::npos);
    EXPECT_NE(page.text.find("VALUE=\"h&amp;&lt;x&gt;\""), std::string::npos);
    // Searching the whole page for a raw <script> proves the injected tag survived nowhere, not
    // only inside the input value.
    EXPECT_EQ(page.text.find("<script>"), std::string::npos);
    // The password also holds a quote, so this checks that it is absent in any form rather than
    // merely escaped.
    EXPECT_EQ(page.text.find("p4ss"), std::string::npos);
}

TEST(LoginPage, PlainBrowserLayout) {
    // PlainBrowser lives in the shared response options, so it is reset right after the capture to
    // keep later tests on the default layout.
    response_options().PlainBrowser = true;
    auto page = capture_output([] { login_page("", "", "", "H", "u", 0, "", 0, "w", true); });
    response_options().PlainBrowser = false;
    // rfind at position 0 is a starts-with test: this layout opens with a status line, whereas the
    // default page begins with Content-type.
    EXPECT_EQ(page.text.rfind("HTTP/1.0 200 OK\n", 0), 0u);
    // Here the colours come as body attributes instead of the pagebody class.
    EXPECT_NE(page.text.find("<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\"\n"
                             " data-focus=\"first\">"),
              std::string::npos);
    EXPECT_NE(page.text.find("<table bgcolor=\"darkblue\" border=0 cellspacing=3 cellpadding=2 width=\"500px\""),
              std::string::npos);
}

}  // namespace
