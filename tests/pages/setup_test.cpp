// The setup page, the settings form's two posting routes and the settings write.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config.h"
#include "app/context.h"
#include "app/workdir.h"
#include "cgi/response.h"
#include "pages/setup.h"
#include "support/scratch_dir.h"
#include "support/policy_line.h"
#include "support/capture.h"
#include "support/text_util.h"
#include "support/cgi_process.h"
#include "support/login.h"
#include "support/redis_server.h"

using namespace veskal;
using veskal::test::capture_output;

namespace {

using veskal::test::replace_all;

namespace fs = std::filesystem;

using veskal::test::contains;

class SetupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        // setup_page needs this key file to make the fresh token in its links.
        // NoTokenGivesTheExpiredPage points it into a missing directory to make that fail.
        ctx_.paths.KeyFile = (dir_ / "VESKAL-session.key").string();
        ctx_.paths.IniFile = (dir_ / "VESKAL.ini").string();
        ctx_.env.ScriptURL = "http://h/v.cgi";
        ctx_.env.client_addr = "127.0.0.1";
        ctx_.session = {"pop.example", "ann", "pw"};
        ctx_.settings.Admins = "ann@pop.example";
        ctx_.settings.IPBlockFile = "/srv/ip.txt";
        ctx_.settings.AddressBlockFile = "/srv/addr.txt";
        ctx_.settings.SpamBlockFile = "/srv/spam.txt";
        ctx_.env.cgi.server_software = "Apache/2.4";
    }
    // Removes SERVER_SOFTWARE from the process environment so no test sees one left behind.
    void TearDown() override {
        ::unsetenv("SERVER_SOFTWARE");
    }

    // The page with its fresh token replaced by "TOKEN".
    std::string page() {
        // captured.ended must be true: the setup page is a finished response.
        auto captured = capture_output([this] { setup_page(ctx_); });
        EXPECT_TRUE(captured.ended);
        // Every link on the page carries the same fresh token. It is read from after the first
        // "update&sess=" up to the closing quote and replaced everywhere, so expected pages need
        // not know it. Without the mark, as on the expired page, the text is returned as it came.
        const std::string mark = "update&sess=";
        auto at = captured.text.find(mark);
        if (at == std::string::npos) return captured.text;
        at += mark.size();
        std::string token = captured.text.substr(at, captured.text.find('"', at) - at);
        EXPECT_FALSE(token.empty());
        return replace_all(captured.text, token, "TOKEN");
    }

    // Constructed first, so the directory exists before SetUp reads its path.
    veskal::test::ScratchDir scratch_{"veskal-setup"};
    fs::path dir_;
    RequestContext ctx_;
};

// The whole response for the default settings plus the fixture's values: headers with the CSP and
// no-store caching, every field in order with its current value and hint, the three list editor
// links, and the inbox and logout links.
TEST_F(SetupTest, WholePage) {
    // The opening of each table cell, up to its width.
    const std::string cell = "<td class=\"setup-cellback\" width=\"";
    std::string expected =
        "Content-type: text/html; charset=utf-8\n" + kCsp + "Cache-Control: max-age=60, must-revalidate, no-store\n\n<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<link TYPE=\"text/css\" HREF=\"/css/VESKAL.css\" REL=\"stylesheet\" TITLE=\"standard\">\n"
        "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
        "<title>VESKAL v0.32 - VESKAL - Setup Page</title>\n<meta name=\"GENERATOR\" content=\"VESKAL v0.32\">\n"
        "<script language=\"JavaScript\">\n//<!--\n"
        "function setFocus()\n{\n  document.forms[0].elements[0].focus();\n}\n//-->\n</SCRIPT>\n</head>\n"
        "<body class=\"pagebody\"  data-focus=\"first\"><main>\n<h1 class=\"vh\">Setup Page</h1>\n<span class=\"css\">\n"
        "<form action=\"http://h/v.cgi?admin&action=update&sess=TOKEN\" name=\"form\" method=\"POST\" "
        "enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n<div align=\"center\"><center>\n"
        "<table class=\"setup\" border=\"1\" cellspacing=\"0\"cellpadding=\"2\" width=\"640px\" bordercolor=\"#808080\">\n"
        "<tr>\n@180px\"><big><b>VESKAL - Setup</b></big></td>\n@460px\"><b>Running on: Apache/2.4</b></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"aif\">Access IP Filter</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"aif\" id=\"aif\" SIZE=\"60\" value=\"127.0.0.1\" />"
        "<br><small class=\"hint\">Addresses such as 127.0.0.1, 192.168.*.* or 10.0.0.0/8, separated by spaces; empty admits everybody</small></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"ibf\">IP Blockfile</label></td>\n"
        "@460px\"><input TYPE=\"input\" NAME=\"ibf\" id=\"ibf\" SIZE=\"60\" value=\"/srv/ip.txt\"/></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"abf\">Address Blockfile</label></td>\n"
        "@460px\"><input TYPE=\"input\" NAME=\"abf\" id=\"abf\" SIZE=\"60\" value=\"/srv/addr.txt\"/></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"sbf\">SPAM Blockfile</label></td>\n"
        "@460px\"><input TYPE=\"input\" NAME=\"sbf\" id=\"sbf\" SIZE=\"60\" value=\"/srv/spam.txt\"/></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"pop\">POP Port (110)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"pop\" id=\"pop\" SIZE=\"60\" value=\"110\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"inr\">Inbox Rows</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"inr\" id=\"inr\" SIZE=\"60\" value=\"17\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"mll\">Wordwrap Length</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"mll\" id=\"mll\" SIZE=\"60\" value=\"120\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"mam\">Attachments per Message (MB)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"mam\" id=\"mam\" SIZE=\"60\" value=\"25\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"mmm\">Largest Message Read (MB)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"mmm\" id=\"mmm\" SIZE=\"60\" value=\"64\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"ars\">Auto-Refresh Seconds</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"ars\" id=\"ars\" SIZE=\"60\" value=\"300\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"sts\">Session Timeout Seconds</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"sts\" id=\"sts\" SIZE=\"60\" value=\"300\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"css\">CSS File URL</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"css\" id=\"css\" SIZE=\"60\" value=\"/css/VESKAL.css\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"amh\">Allowed Mail Hosts</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"amh\" id=\"amh\" SIZE=\"60\" value=\"\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"adm\">Administrators</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"adm\" id=\"adm\" SIZE=\"60\" value=\"ADMINS\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"bur\">Public Address (BaseURL)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"bur\" id=\"bur\" SIZE=\"60\" value=\"\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"pse\">POP3 Security</label></td>\n@460px\"><select name=\"pse\" id=\"pse\">\n"
        "<option value=\"\" selected=\"selected\">Automatic (TLS on 995 and 465, else STARTTLS)\n"
        "<option value=\"tls\">TLS\n<option value=\"starttls\">STARTTLS\n"
        "<option value=\"none\">None (password in the clear)\n</select></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"sse\">SMTP Security</label></td>\n@460px\"><select name=\"sse\" id=\"sse\">\n"
        "<option value=\"\" selected=\"selected\">Automatic (TLS on 995 and 465, else STARTTLS)\n"
        "<option value=\"tls\">TLS\n<option value=\"starttls\">STARTTLS\n"
        "<option value=\"none\">None (password in the clear)\n</select></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"tca\">Extra CA File (TLSCAFile)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"tca\" id=\"tca\" SIZE=\"60\" value=\"\" /></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"sau\">SMTP Login (SMTPAuth)</label></td>\n@460px\"><select name=\"sau\" id=\"sau\">\n"
        "<option value=\"yes\" selected=\"selected\">Yes\n<option value=\"no\">No\n</select></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"lgt\">Event Log (LogTarget)</label></td>\n@460px\"><select name=\"lgt\" id=\"lgt\">\n"
        "<option value=\"file\" selected=\"selected\">CSV file beside the program\n"
        "<option value=\"syslog\">syslog (mail facility)\n</select></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"mdm\">Sender Mail Domain</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"mdm\" id=\"mdm\" SIZE=\"60\" value=\"\" /></td>\n</tr>\n"
        // The settings added to the page, each with its one-line hint.
        "<tr>\n@180px\"><label for=\"smf\">Send IP Filter (SMTPFilter)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"smf\" id=\"smf\" SIZE=\"60\" value=\"127.0.0.1\" /><br><small class=\"hint\">"
        "Clients allowed to send mail, in the same form; the Write link shows only to those it names</small></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"adf\">Admin IP Filter (AdminFilter)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"adf\" id=\"adf\" SIZE=\"60\" value=\"127.0.0.1\" /><br><small class=\"hint\">"
        "Addresses such as 127.0.0.1, 192.168.*.* or 10.0.0.0/8, separated by spaces; empty admits everybody</small></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"sms\">SMTP Server</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"sms\" id=\"sms\" SIZE=\"60\" value=\"localhost\" /><br><small class=\"hint\">"
        "The host that takes outgoing mail, e.g. smtp.example.org</small></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"smp\">SMTP Port (25)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"smp\" id=\"smp\" SIZE=\"60\" value=\"25\" /><br><small class=\"hint\">"
        "1 to 65535: 25 for a relay, 587 with STARTTLS, 465 with TLS</small></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"dmh\">Default Mail Host</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"dmh\" id=\"dmh\" SIZE=\"60\" value=\"\" /><br><small class=\"hint\">"
        "Shown in the login page's mail host field; users may still type another</small></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"sst\">State Store (StateStore)</label></td>\n"
        "@460px\"><input TYPE=\"text\" NAME=\"sst\" id=\"sst\" SIZE=\"60\" value=\"files\" /><br><small class=\"hint\">"
        "files, or redis://host:port/db to share logouts and attachments between web hosts (the README says how "
        "to give a password); left empty, the setting stays as it is</small></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"scr\">Screen Resolution</label></td>\n@460px\"><select name=\"scr\" id=\"scr\">\n"
        "<option value=\"0\">640 x 480<option value=\"1\">800 x 600"
        "<option value=\"2\" selected=\"selected\">1024 x 768</select>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"aps\">Auto-Purge SPAM</label></td>\n@460px\"><input type=\"checkbox\" name=\"aps\" id=\"aps\"></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"spt\">Remove SPAM Tags</label></td>\n@460px\"><input type=\"checkbox\" name=\"spt\" id=\"spt\"></td>\n</tr>\n"
        "<tr>\n@180px\"><label for=\"nmf\">Newest Messages First</label></td>\n"
        "@460px\"><input type=\"checkbox\" name=\"nmf\" id=\"nmf\" checked></td>\n</tr>\n"
        "<tr>\n@180px\">IP Blockfile</td>\n@460px\"><a href=\"http://h/v.cgi?action=eif&sess=TOKEN\""
        ">Edit IP Block File</a></td>\n</tr>\n"
        "<tr>\n@180px\">Address Filter</td>\n@460px\"><a href=\"http://h/v.cgi?action=eaf&sess=TOKEN\""
        ">Edit Address Filter</a></td>\n</tr>\n"
        "<tr>\n@180px\">Spam Filter</td>\n@460px\"><a href=\"http://h/v.cgi?action=esf&sess=TOKEN\""
        ">Edit Spam Filter</a></td>\n</tr>\n"
        "<tr>\n@180px\" valign=\"middle\" align=\"center\"><input TYPE=\"submit\" VALUE=\" Submit \"/></td>\n"
        "@460px\"><a href=\"http://h/v.cgi?action=inbox&start=0&sess=TOKEN\""
        ">Inbox</a>&nbsp;&nbsp;&nbsp;"
        "<a href=\"http://h/v.cgi?action=logout&sess=TOKEN\">Logout</a></td>\n</table><p>\n"
        "<div class=\"menu\"><small>VESKAL v0.32&nbsp;&nbsp;&nbsp;<a href=\"https://veskal.example.org/\">"
        "VESKAL Website</a></small></div></center></div>\n</form>\n</span>\n</main></body>\n</html>\n";
    // Each "@" in expected becomes that cell opening and ADMINS becomes the fixture's admin list.
    // The captured page must then match byte for byte.
    EXPECT_EQ(page(), replace_all(replace_all(expected, "@", cell), "ADMINS", "ann@pop.example"));
}

// Values reach the page HTML-escaped inside their attributes. A fractional timeout is rounded:
// 90.6 shows as 91. The stored resolution picks its option, and true booleans tick their boxes.
TEST_F(SetupTest, ValuesInForceEscapedAndTicked) {
    Settings& s = ctx_.settings;
    s.IPFilter = "10.* \"><script>";
    s.CSSFile = "/a&b.css";
    s.SessionTimeout = 90.6;
    s.ScreenResolution = 0;
    s.AutoPurge = true;
    s.RemoveSPAMTags = true;
    // NewMessagesFirst takes 1 for unticked and 2 for ticked, as the form tests below show.
    s.NewMessagesFirst = 1;
    std::string text = page();
    EXPECT_TRUE(contains(text, "NAME=\"aif\" id=\"aif\" SIZE=\"60\" value=\"10.* &quot;&gt;&lt;script&gt;\" />"));
    // The page's own script element is written "<script language=...", so this exact text could
    // only come from an unescaped IPFilter.
    EXPECT_FALSE(contains(text, "<script>"));
    EXPECT_TRUE(contains(text, "NAME=\"css\" id=\"css\" SIZE=\"60\" value=\"/a&amp;b.css\" />"));
    EXPECT_TRUE(contains(text, "NAME=\"sts\" id=\"sts\" SIZE=\"60\" value=\"91\" />"));
    EXPECT_TRUE(contains(text, "<option value=\"0\" selected=\"selected\">640 x 480<option value=\"1\">800 x 600"
                               "<option value=\"2\">1024 x 768"));
    EXPECT_TRUE(contains(text, "name=\"aps\" id=\"aps\" checked>"));
    EXPECT_TRUE(contains(text, "name=\"spt\" id=\"spt\" checked>"));
    EXPECT_TRUE(contains(text, "name=\"nmf\" id=\"nmf\"></td>"));  // oldest first: not ticked
}

// A plain browser gets its colours set in the body and table attributes.
TEST_F(SetupTest, PlainBrowserLayout) {
    ctx_.env.PlainBrowser = true;
    std::string text = page();
    EXPECT_TRUE(contains(text, "</head>\n<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\"\n"
                               " data-focus=\"first\"><main>\n<h1 class=\"vh\">Setup Page</h1>\n<span class=\"css\">\n"));
    EXPECT_TRUE(contains(text, "<table bgcolor=\"darkblue\" border=\"0\" cellspacing=\"1\" cellpadding=\"2\" "
                               "width=\"640px\""));
}

// With the key file in a directory that does not exist, no token can be made. The page is then the
// expired-session page, not the setup form.
TEST_F(SetupTest, NoTokenGivesTheExpiredPage) {
    ctx_.paths.KeyFile = (dir_ / "missing-dir" / "key").string();
    auto captured = capture_output([this] { setup_page(ctx_); });
    EXPECT_TRUE(captured.ended);
    EXPECT_TRUE(contains(captured.text, "Your session has expired or is no longer valid"));
    EXPECT_FALSE(contains(captured.text, "Setup Page"));
}

// ---- The form ----------------------------------------------------------------

const std::string kBoundary = "----B7";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;
const std::string kUrlEncoded = "application/x-www-form-urlencoded";

// Each field becomes its own part with a name and no filename, followed by the closing boundary
// with its two trailing dashes.
std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields)
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
    return body + "--" + kBoundary + "--\r\n";
}

// apply_setup_form clamps numbers into their bounds, and both routes must store the same value. 0
// rows becomes 1 and 500 becomes 100. "5 rows" keeps its leading 5. "x" for a port becomes the
// lower bound 1. Attachments stop at 1024 MB. The whole program refuses several of the same values
// instead, in RefusalsNameTheFieldAndStoreNothing.
TEST(SetupForm, NumbersKeptWithinTheirBoundsByBothRoutes) {
    struct Case {
        const char* field;
        const char* posted;
        // A pointer to member lets one table check a different int setting on each row.
        int Settings::*setting;
        int stored;
    } cases[] = {
        {"inr", "0", &Settings::InboxRows, 1},        {"inr", "500", &Settings::InboxRows, 100},
        {"inr", "5 rows", &Settings::InboxRows, 5},   {"mll", "5", &Settings::MaxLineLength, 11},
        {"ars", "-1", &Settings::AutoRefreshSecs, 0}, {"pop", "0", &Settings::POPPort, 1},
        {"pop", "x", &Settings::POPPort, 1},          {"scr", "7", &Settings::ScreenResolution, 2},
        {"scr", "-3", &Settings::ScreenResolution, 0}, {"mam", "0", &Settings::MaxAttachmentMB, 1},
        {"mam", "4", &Settings::MaxAttachmentMB, 4},  {"mmm", "0", &Settings::MaxMessageMB, 1},
        {"mmm", "200", &Settings::MaxMessageMB, 200},  {"mam", "5000", &Settings::MaxAttachmentMB, 1024},
    };
    for (const auto& c : cases) {
        Settings multi;
        EXPECT_EQ(apply_setup_form(multi, multipart({{c.field, c.posted}}), kMultipart, kBoundary, false),
                  SetupForm::Applied);
        EXPECT_EQ(multi.*c.setting, c.stored) << c.field << "=" << c.posted << " multipart";
        Settings url;
        // "&x=1" gives the url-encoded body a second field, since a body of a single field is
        // refused (RefusedAndUnchangedBodies).
        std::string body = std::string(c.field) + "=" + c.posted + "&x=1";
        EXPECT_EQ(apply_setup_form(url, body, kUrlEncoded, "", false), SetupForm::Applied);
        EXPECT_EQ(url.*c.setting, c.stored) << c.field << "=" << c.posted << " url-encoded";
    }
    // The timeout has a floor of 10 seconds, so 3 becomes 10. In "sts=600&x" the bare "x" is
    // enough to count as a second field.
    Settings timeout;
    apply_setup_form(timeout, multipart({{"sts", "3"}}), kMultipart, kBoundary, false);
    EXPECT_EQ(timeout.SessionTimeout, 10);
    apply_setup_form(timeout, "sts=600&x", kUrlEncoded, "", false);
    EXPECT_EQ(timeout.SessionTimeout, 600);
}

// A multipart post replaces only the fields it holds and takes their values as posted, with no "+"
// or percent decoding. A checkbox is ticked by being present, whatever its value, and unticked by
// being absent.
TEST(SetupForm, MultipartReplacesOnlyWhatIsPostedAndTicksPresentBoxes) {
    Settings s;
    s.IPFilter = "10.0.0.1";
    s.AutoPurge = true;
    s.NewMessagesFirst = 2;
    std::string body = multipart({{"css", "/c 1+%41.css"}, {"aps", ""}, {"spt", "anything"}, {"inr", "9"}});
    EXPECT_EQ(apply_setup_form(s, body, kMultipart, kBoundary, false), SetupForm::Applied);
    EXPECT_EQ(s.IPFilter, "10.0.0.1");      // not posted: kept
    EXPECT_EQ(s.CSSFile, "/c 1+%41.css");    // exactly as posted
    EXPECT_EQ(s.InboxRows, 9);
    EXPECT_EQ(s.POPPort, 110);
    EXPECT_TRUE(s.AutoPurge);       // present, even empty
    EXPECT_TRUE(s.RemoveSPAMTags);  // present, any value
    EXPECT_EQ(s.NewMessagesFirst, 1);  // absent: unticked

    // Text values are cut to 260 characters on this route too.
    std::string long_path(300, 'p');
    apply_setup_form(s, multipart({{"ibf", long_path}}), kMultipart, kBoundary, false);
    EXPECT_EQ(s.IPBlockFile, std::string(260, 'p'));

    // No boundary: nothing changes. A server that gives none has it from the body.
    Settings before = s;
    // Here the boundary is passed with its leading dashes and the last argument is true. The body
    // is then applied although the type is text/plain.
    EXPECT_EQ(apply_setup_form(s, multipart({{"inr", "3"}}), "multipart/form-data", "", false), SetupForm::Unchanged);
    EXPECT_EQ(s.InboxRows, before.InboxRows);
    EXPECT_EQ(apply_setup_form(s, multipart({{"inr", "3"}}), "text/plain", "--" + kBoundary, true),
              SetupForm::Applied);
    EXPECT_EQ(s.InboxRows, 3);
}

// The url-encoded route decodes "+" and %XX and empties every text field missing from the body. It
// ticks a box only for "on", in any case, so "off" and an empty value untick it. It leaves a
// number alone when the number is empty or missing.
TEST(SetupForm, UrlEncodedEmptiesMissingTextAndDecodesValues) {
    Settings s;
    s.AutoPurge = true;
    std::string body = "css=%2Fcss%2Fa+b.css&nmf=ON&aps=off&spt=&inr=4&scr=";
    EXPECT_EQ(apply_setup_form(s, body, kUrlEncoded, "", false), SetupForm::Applied);
    EXPECT_EQ(s.CSSFile, "/css/a b.css");
    for (const std::string* text : {&s.IPFilter, &s.IPBlockFile, &s.SpamBlockFile, &s.AddressBlockFile})
        EXPECT_EQ(*text, "");  // missing text fields are emptied
    EXPECT_EQ(s.NewMessagesFirst, 2);  // "on" in any case
    EXPECT_FALSE(s.AutoPurge);
    EXPECT_FALSE(s.RemoveSPAMTags);
    EXPECT_EQ(s.InboxRows, 4);
    EXPECT_EQ(s.ScreenResolution, 2);  // empty: unchanged
    EXPECT_EQ(s.POPPort, 110);         // missing number: unchanged
}

// Admins and AllowedMailHosts are not among the text fields a url-encoded post empties. A body
// without them keeps them, while a posted empty amh does clear it.
TEST(SetupForm, AccessSettingsChangeOnlyWhenPosted) {
    Settings s;
    s.Admins = "demo@127.0.0.1";
    s.AllowedMailHosts = "127.0.0.1";
    apply_setup_form(s, "inr=4&css=x", kUrlEncoded, "", false);
    EXPECT_EQ(s.Admins, "demo@127.0.0.1");
    EXPECT_EQ(s.AllowedMailHosts, "127.0.0.1");
    apply_setup_form(s, "adm=demo%40127.0.0.1+ann%40h&amh=", kUrlEncoded, "", false);
    EXPECT_EQ(s.Admins, "demo@127.0.0.1 ann@h");
    EXPECT_EQ(s.AllowedMailHosts, "");
}

// A connection's security changes only to a known choice and only when posted,
// so an older form or a forged value cannot turn TLS off.
TEST(SetupForm, SecurityChoicesTakeOnlyKnownWords) {
    // Both routes get the same fields. The url-encoded body always ends in "x=1" so it is never a
    // refused single field.
    for (bool url : {false, true}) {
        auto apply = [&](Settings& s, std::vector<std::pair<std::string, std::string>> fields) {
            std::string body;
            for (const auto& [name, value] : fields) body += name + "=" + value + "&";
            body += "x=1";
            if (url) return apply_setup_form(s, body, kUrlEncoded, "", false);
            return apply_setup_form(s, multipart(fields), kMultipart, kBoundary, false);
        };
        Settings s;
        s.POPSecurity = "tls";
        s.TLSCAFile = "/etc/private-ca.pem";
        s.MailDomain = "example.org";
        // POPSecurity, TLSCAFile and MailDomain are not posted here and must survive on both
        // routes, although the url-encoded route empties other missing text fields.
        apply(s, {{"inr", "4"}});
        EXPECT_EQ(s.POPSecurity, "tls");
        EXPECT_EQ(s.TLSCAFile, "/etc/private-ca.pem");
        EXPECT_EQ(s.MailDomain, "example.org");
        EXPECT_TRUE(s.SMTPAuth);
        // "plain", "maybe" and "/dev/null" are not known words and change nothing, while "none" is
        // one and turns SMTP security off.
        apply(s, {{"pse", "plain"}, {"sse", "none"}, {"sau", "maybe"}, {"lgt", "/dev/null"}});
        EXPECT_EQ(s.POPSecurity, "tls");
        EXPECT_EQ(s.LogTarget, EventLogTarget::File);
        EXPECT_EQ(s.SMTPSecurity, "none");
        EXPECT_TRUE(s.SMTPAuth);
        // An empty pse is a known choice, the automatic one, and clears POPSecurity. "no" turns
        // SMTP login off, and "syslog" selects the syslog target.
        apply(s, {{"pse", ""}, {"sau", "no"}, {"mdm", "example.net"}, {"lgt", "syslog"}});
        EXPECT_EQ(s.POPSecurity, "") << (url ? "url-encoded" : "multipart");
        EXPECT_EQ(s.LogTarget, EventLogTarget::Syslog);
        EXPECT_FALSE(s.SMTPAuth);
        EXPECT_EQ(s.MailDomain, "example.net");
    }
}

TEST(SetupForm, RefusedAndUnchangedBodies) {
    struct Case {
        const char* content_type;
        const char* body;
        SetupForm result;
    } cases[] = {
        {"text/plain", "inr=3&x=1", SetupForm::Refused},
        {"application/x-www-form-urlencoded", "inr=3", SetupForm::Refused},  // a single field
        {"APPLICATION/X-WWW-FORM-URLENCODED; charset=utf-8", "", SetupForm::Unchanged},
    };
    for (const auto& c : cases) {
        Settings s;
        EXPECT_EQ(apply_setup_form(s, c.body, c.content_type, "", false), c.result) << c.content_type << " " << c.body;
        EXPECT_EQ(s.InboxRows, 17);
        EXPECT_EQ(s.IPFilter, "127.0.0.1");
    }
}

// write_setup_settings keeps the keys already in the file in their place, writes the rest after
// them in a fixed order with CRLF endings, and leaves out a key whose value is empty, so IPFilter
// is not written. SessionTimeout 45.9 is truncated to 45, where the page rounded 90.6 to 91.
// ScreenResolution 1 is written as 800x600, and NewMessagesFirst 1 as False.
TEST_F(SetupTest, WritesItsKeysInOrder) {
    write_file(ctx_.paths.IniFile, "[Config]\r\nSMTPServer=mail.example\r\nCSSFile=/old.css\r\n", true);
    Settings s;
    s.IPFilter = "";  // removed from the file
    s.SMTPServer = "mail.example";
    s.CSSFile = "/new.css";
    s.IPBlockFile = "/srv/ip.txt";
    s.SpamBlockFile = "/srv/spam.txt";
    s.AddressBlockFile = "/srv/addr.txt";
    s.SessionTimeout = 45.9;
    s.ScreenResolution = 1;
    s.NewMessagesFirst = 1;
    s.RemoveSPAMTags = true;
    write_setup_settings(ctx_.paths.IniFile, s);
    EXPECT_EQ(read_file(ctx_.paths.IniFile),
              "[Config]\r\nSMTPServer=mail.example\r\nCSSFile=/new.css\r\nPOPPort=110\r\nIPBlockFile=/srv/ip.txt\r\n"
              "SpamBlockFile=/srv/spam.txt\r\nAddressBlockFile=/srv/addr.txt\r\nInboxRows=17\r\n"
              "AutoRefreshSecs=300\r\nMaxLineLength=120\r\nMaxAttachmentMB=25\r\nMaxMessageMB=64\r\nSessionTimeout=45\r\nAutoPurge=False\r\n"
              "NewMessagesFirst=False\r\nScreenResolution=800x600\r\nRemoveSPAMTags=True\r\nSMTPAuth=yes\r\n"
              "SMTPPort=25\r\nSMTPFilter=127.0.0.1\r\nAdminFilter=127.0.0.1\r\nLogTarget=file\r\nStateStore=files\r\n");

    // The file reads back as the values written.
    Settings loaded;
    // Loading turns "800x600" back into 1 and "False" into 1 for NewMessagesFirst. The missing
    // IPFilter key gives the default, so a filter saved empty reads back as 127.0.0.1.
    load_settings(loaded, ctx_.paths.IniFile);
    EXPECT_EQ(loaded.ScreenResolution, 1);
    EXPECT_EQ(loaded.SessionTimeout, 45);
    EXPECT_EQ(loaded.NewMessagesFirst, 1);
    EXPECT_EQ(loaded.IPFilter, "127.0.0.1");  // key gone: the default again

    // A value with a line break is refused by the writer; the key keeps its value.
    s.CSSFile = "/x.css\r\nAdminFilter=*";
    // The CRLF inside the value would start an AdminFilter line of its own. The checks look for
    // the old CSSFile line and for no such AdminFilter line.
    write_setup_settings(ctx_.paths.IniFile, s);
    std::string ini = read_file(ctx_.paths.IniFile);
    EXPECT_TRUE(contains(ini, "CSSFile=/new.css\r\n"));
    EXPECT_FALSE(contains(ini, "AdminFilter=*"));
}

// ---- Through the whole program ---------------------------------------------------

namespace program {

using namespace veskal::test;

// The text after the first occurrence of mark, or empty when there is none.
std::string after(const std::string& text, const std::string& mark) {
    auto at = text.find(mark);
    return at == std::string::npos ? std::string() : text.substr(at + mark.size());
}

class SetupProgram : public ::testing::Test {
protected:
    void SetUp() override {
        set_config(cgi_, "Admins", "ann@127.0.0.1");
        token_ = login_token(cgi_, "ann");
        ASSERT_FALSE(token_.empty());
    }

    // Extra entries are added to the environment built for the request, or override its entries.
    CgiResult get(const std::string& action, Env extra = {}) const {
        Env env = cgi_env("action=" + action + "&sess=" + token_);
        for (const auto& [k, v] : extra) env[k] = v;
        return cgi_.run(env);
    }
    // The session token is appended to every posted query.
    CgiResult post(const std::string& query, const std::string& type, const std::string& body, Env extra = {}) const {
        Env env = post_env(query + "&sess=" + token_, type, body.size());
        for (const auto& [k, v] : extra) env[k] = v;
        return cgi_.run(env, body);
    }
    std::string ini() const { return cgi_.read_file("VESKAL.ini"); }

    CgiProcess cgi_;
    std::string token_;
};

// The setup page's update link carries a fresh token, not the session's.
TEST_F(SetupProgram, PageUpdateAndRedirect) {
    CgiResult page = get("setup");
    EXPECT_TRUE(contains(page.out, "<title>VESKAL v0.32 - VESKAL - Setup Page</title>"));
    EXPECT_TRUE(contains(page.out, "<b>Running on: Apache/2.4</b>"));
    std::string fresh = after(page.out, "?admin&action=update&sess=");
    fresh = fresh.substr(0, fresh.find('"'));
    EXPECT_FALSE(fresh.empty());
    EXPECT_NE(fresh, token_);

    std::string body = multipart_body(kBoundary, {{"pop", "1"}, {"inr", "100"}, {"mll", "11"}, {"ars", "0"},
                                                  {"sts", "10"}, {"scr", "2"}, {"css", "/x.css"}, {"spt", "on"},
                                                  {"sms", "smtp.example.org"}, {"smp", "587"}, {"smf", "10.0.0.0/8"},
                                                  {"adf", "127.0.0.1 10.*"}, {"dmh", "pop.example.org"}});
    // The multipart update stores each posted field and answers with the setup page again and a
    // saved note, with no Location header.
    CgiResult update = post("admin&action=update&top=-4", kMultipart, body);
    // Saved: the administrator stays on the page, which says so and shows the new values.
    EXPECT_EQ(header_value(update.out, "Location"), "");
    EXPECT_TRUE(contains(update.out, "<p class=\"saved\" role=\"status\"><b>Settings saved</b></p>")) << update.out;
    EXPECT_TRUE(contains(update.out, "NAME=\"smp\" id=\"smp\" SIZE=\"60\" value=\"587\""));
    // aif was not posted, so IPFilter keeps 127.0.0.1. The unposted boxes aps and nmf are stored
    // as False, and scr 2 is stored as 1024x768.
    std::string stored = ini();
    for (const char* line : {"IPFilter=127.0.0.1\r\n", "POPPort=1\r\n", "CSSFile=/x.css\r\n", "InboxRows=100\r\n",
                             "AutoRefreshSecs=0\r\n", "MaxLineLength=11\r\n", "SessionTimeout=10\r\n",
                             "AutoPurge=False\r\n", "NewMessagesFirst=False\r\n", "ScreenResolution=1024x768\r\n",
                             "RemoveSPAMTags=True\r\n", "SMTPServer=smtp.example.org\r\n", "SMTPPort=587\r\n",
                             "SMTPFilter=10.0.0.0/8\r\n", "AdminFilter=127.0.0.1 10.*\r\n",
                             "DefaultMailHost=pop.example.org\r\n"})
        EXPECT_TRUE(contains(stored, line)) << line << "\n" << stored;

    // The login page offers the default mail host.
    EXPECT_TRUE(contains(cgi_.run(cgi_env("")).out, "NAME=\"hostname\" id=\"hostname\" SIZE=\"45\" VALUE=\"pop.example.org\""));

    // The next request works with the stored values.
    CgiResult again = get("setup");
    // The stored values reach the next request's page: 100 rows, nmf unticked.
    EXPECT_TRUE(contains(again.out, "NAME=\"inr\" id=\"inr\" SIZE=\"60\" value=\"100\""));
    EXPECT_TRUE(contains(again.out, "name=\"nmf\" id=\"nmf\"></td>"));

    // Form-encoded without aif: the filter is emptied and its key goes.
    CgiResult url = post("action=update&top=7", kUrlEncoded, "inr=1&nmf=on");
    EXPECT_TRUE(contains(url.out, "Settings saved"));
    stored = ini();
    EXPECT_FALSE(contains(stored, "IPFilter=")) << stored;
    EXPECT_TRUE(contains(stored, "InboxRows=1\r\n"));
    EXPECT_TRUE(contains(stored, "NewMessagesFirst=True\r\n"));
}

TEST_F(SetupProgram, EmptyOrForeignBodiesChangeNothing) {
    std::string before = ini();
    // An empty multipart body changes nothing and redirects to the inbox with top=0 and the same
    // session token.
    CgiResult empty = post("action=update", kMultipart, "");
    EXPECT_EQ(header_value(empty.out, "Location"),
              "/cgi-bin/veskal.cgi?action=inbox&start=0&top=0&sess=" + token_);
    // text/plain and a single url-encoded field get the non-standard-format page, as
    // apply_setup_form's Refused cases did.
    CgiResult text = post("action=update", "text/plain", "inr=3&x=1");
    EXPECT_TRUE(contains(text.out, "<b>Data was posted in non-standard format</b>"));
    CgiResult single = post("action=update", kUrlEncoded, "inr=3");
    EXPECT_TRUE(contains(single.out, "<b>Data was posted in non-standard format</b>"));
    EXPECT_EQ(ini(), before);
}

// Numbers out of range, filters that do not parse and filters that would shut
// out the administrator's own address are refused by name; nothing is stored.
TEST_F(SetupProgram, RefusalsNameTheFieldAndStoreNothing) {
    // Each case is posted alone as multipart. The page names the field's label and the posted
    // value in quotes, with a Redis password shown as "***", and VESKAL.ini must stay as it was.
    const struct {
        const char* field;
        const char* value;
        const char* page;
    } cases[] = {
        {"pop", "0", "POP Port (110): \"0\" is refused - it must be a whole number from 1 to 65535"},
        {"pop", "1100000", "POP Port (110): \"1100000\" is refused"},
        {"smp", "25x", "SMTP Port (25): \"25x\" is refused"},
        {"inr", "500", "Inbox Rows: \"500\" is refused - it must be a whole number from 1 to 100"},
        {"ars", "-1", "Auto-Refresh Seconds: \"-1\" is refused"},
        {"sts", "3", "Session Timeout Seconds: \"3\" is refused"},
        {"sts", "", "Session Timeout Seconds: \"\" is refused"},
        {"aif", "10.0.0.0.0/8", "Access IP Filter: \"10.0.0.0.0/8\" is refused - it is not a list of addresses"},
        {"smf", "everybody", "Send IP Filter (SMTPFilter): \"everybody\" is refused"},
        {"aif", "10.0.0.1", "Access IP Filter: \"10.0.0.1\" is refused - it would refuse your own address 127.0.0.1"},
        {"adf", "192.168.*.*", "Admin IP Filter (AdminFilter): \"192.168.*.*\" is refused - it would refuse your own address"},
        {"sst", "redis://127.0.0.1:65536/0", "State Store (StateStore): \"redis://127.0.0.1:65536/0\" is refused"},
        {"sst", "redis://:s3cret@h/0", "State Store (StateStore): \"redis://:***@h/0\" is refused"},
    };
    const std::string before = ini();
    for (const auto& c : cases) {
        CgiResult r = post("action=update", kMultipart, multipart_body(kBoundary, {{c.field, c.value}}));
        EXPECT_TRUE(contains(r.out, c.page)) << c.field << "=" << c.value << "\n" << r.out;
        EXPECT_TRUE(contains(r.out, "nothing was saved")) << c.field;
        EXPECT_EQ(ini(), before) << c.field;
    }
}

// A Redis password is kept in VESKAL.ini and nowhere else: the page after the
// update, the next page's form and a store that cannot be reached all show the
// setting without it, and an empty field keeps it.
TEST_F(SetupProgram, TheStoresPasswordNeverComesBack) {
    // A loopback port with nothing listening, so the saved store cannot be reached by the requests
    // that follow.
    const std::string endpoint = "127.0.0.1:" + std::to_string(free_loopback_port());
    const std::string setting = "redis://:s3cret@" + endpoint + "/0";
    // After saving, the sst field is shown empty and the stored value is echoed with its password
    // as ***, while VESKAL.ini keeps the full setting.
    CgiResult saved = post("action=update", kMultipart, multipart_body(kBoundary, {{"sst", setting}}));
    EXPECT_TRUE(contains(saved.out, "<b>Settings saved. The other web hosts need this same VESKAL.ini and the same "
                                    "session key file (VESKAL-session.key).</b>"))
        << saved.out;
    EXPECT_TRUE(contains(saved.out, "NAME=\"sst\" id=\"sst\" SIZE=\"60\" value=\"\" />"));
    EXPECT_TRUE(contains(saved.out, "(now redis://:***@" + endpoint + "/0)"));
    EXPECT_FALSE(contains(saved.out, "s3cret"));
    EXPECT_TRUE(contains(ini(), "StateStore=" + setting + "\r\n"));

    // Nothing listens there: every page that needs the state says so, and
    // the login page, which needs none, is served as ever.
    CgiResult unreachable = get("setup");
    // A page that needs the session state names the endpoint it could not reach, without the
    // password.
    EXPECT_TRUE(contains(unreachable.out, "the session store at " + endpoint + " cannot be reached")) << unreachable.out;
    EXPECT_FALSE(contains(unreachable.out, "s3cret"));
    EXPECT_TRUE(contains(cgi_.run(cgi_env("")).out, "NAME=\"password\""));

    // An empty field keeps the stored value; a new one replaces it.
    Settings s;
    // apply_setup_form is run on a fresh copy each time. An empty or blank sst keeps the stored
    // setting, and a real value such as "files" replaces it.
    s.StateStore = setting;
    for (const auto& [posted, kept] : {std::pair<std::string, std::string>{"", setting}, {"  ", setting},
                                       {"files", "files"}}) {
        const std::string body = multipart_body(kBoundary, {{"sst", posted}});
        Settings applied = s;
        apply_setup_form(applied, body, kMultipart, kBoundary, false);
        EXPECT_EQ(applied.StateStore, kept) << "[" << posted << "]";
    }
}

// Values every link or every sender would carry are checked before anything is stored.
TEST_F(SetupProgram, UnusableAddressesAreRefusedWhole) {
    // Each refused value is posted beside a valid inr=5 and the file still does not change, so one
    // bad field refuses the whole form. The ">" in the mail domain is escaped where the page
    // quotes it.
    const struct {
        const char* field;
        const char* value;
        const char* page;
    } cases[] = {
        {"bur", "javascript:alert(1)", "Public Address (BaseURL): \"javascript:alert(1)\" is refused"},
        {"mdm", "example.org>", "Sender Mail Domain: \"example.org&gt;\" is refused"},
        {"mdm", "two words", "Sender Mail Domain: \"two words\" is refused"},
    };
    const std::string before = ini();
    for (const auto& c : cases) {
        CgiResult r = post("action=update", kMultipart, multipart_body(kBoundary, {{"inr", "5"}, {c.field, c.value}}));
        EXPECT_TRUE(contains(r.out, c.page)) << c.value << "\n" << r.out;
        EXPECT_EQ(ini(), before) << c.value;
    }
    CgiResult good = post("action=update", kMultipart, multipart_body(kBoundary, {{"mdm", "mail.example.org"}}));
    EXPECT_TRUE(contains(ini(), "MailDomain=mail.example.org\r\n")) << good.out;
}

// The editor names the full path of the default IP block file in the program's directory. Saving
// the spam list writes the posted text byte for byte, with "+", "%" and "<" kept, and redirects to
// setup.
TEST_F(SetupProgram, ListEditorRoundTrip) {
    CgiResult page = get("eif");
    EXPECT_TRUE(contains(page.out, "<legend><b>Edit IP Blockfile (" + cgi_.dir() + "/VESKAL-ip-block.txt)</b></legend>"));

    const std::string list = "a+b\r\n100%\r\n<x>\r\n";
    std::string body = multipart_body(kBoundary, {{"text", list}});
    CgiResult save = post("action=esf", kMultipart, body);
    EXPECT_EQ(header_value(save.out, "Location"), "/cgi-bin/veskal.cgi?action=setup&sess=" + token_);
    EXPECT_EQ(cgi_.read_file("VESKALkeywords-block.txt"), list);
    // Read back in the editor, the angle brackets are escaped and "+" and "%" are left alone.
    EXPECT_TRUE(contains(get("esf").out, ">a+b\r\n100%\r\n&lt;x&gt;\r\n</TEXTAREA>"));
}

TEST_F(SetupProgram, ClientNotAdmittedIsRefusedEverything) {
    cgi_.write_file("VESKAL.ini", "[Config]\r\nAdminFilter=10.9.9.9\r\nAdmins=ann@127.0.0.1\r\n");
    const std::string refused = "IP address \"127.0.0.1\" is not permitted to access this page";
    for (const char* action : {"setup", "eif", "eaf", "esf"})
        EXPECT_TRUE(contains(get(action).out, refused)) << action;
    std::string list = multipart_body(kBoundary, {{"text", "x"}});
    for (const char* action : {"action=eif", "action=eaf", "action=esf"})
        EXPECT_TRUE(contains(post(action, kMultipart, list).out, refused)) << action;
    std::string form = multipart_body(kBoundary, {{"inr", "5"}});
    EXPECT_TRUE(contains(post("admin&action=update", kMultipart, form).out, refused));

    EXPECT_EQ(ini(), "[Config]\r\nAdminFilter=10.9.9.9\r\nAdmins=ann@127.0.0.1\r\n");
    for (const char* f : {"VESKAL-ip-block.txt", "VESKALaddress-block.txt", "VESKALkeywords-block.txt"})
        EXPECT_FALSE(std::filesystem::exists(cgi_.dir() + "/" + f)) << f;
}

// A list file that is a FIFO or a device must not hold up any request: not the
// block check of every request, not the editor.
TEST_F(SetupProgram, ListFileThatIsNotAPlainFileDoesNotHang) {
    // Kind 0 makes the IP block file a FIFO and kind 1 a symlink to /dev/zero. Each run gets a
    // limit of 5000 and must not time out. The login page, which still runs the block check, must
    // be served, and the editor and its save must report the file as not regular.
    const std::string block = cgi_.dir() + "/VESKAL-ip-block.txt";
    for (int kind = 0; kind < 2; ++kind) {
        // The previous kind's file is removed first, since mkfifo and create_symlink fail on a
        // name that exists.
        std::filesystem::remove(block);
        if (kind == 0)
            ASSERT_EQ(::mkfifo(block.c_str(), 0600), 0);
        else
            std::filesystem::create_symlink("/dev/zero", block);
        CgiResult login_page = cgi_.run(cgi_env(), {}, 5000);
        EXPECT_FALSE(login_page.timed_out) << kind;
        EXPECT_TRUE(contains(login_page.out, "POP Login Details</title>")) << kind;
        CgiResult editor = cgi_.run(cgi_env("action=eif&sess=" + token_), {}, 5000);
        EXPECT_FALSE(editor.timed_out) << kind;
        EXPECT_TRUE(contains(editor.out, "is not a regular file")) << kind << "\n" << editor.out;
        std::string list = multipart_body(kBoundary, {{"text", "10.0.0.1"}});
        CgiResult save = cgi_.run(post_env("action=eif&sess=" + token_, kMultipart, list.size()), list, 5000);
        EXPECT_FALSE(save.timed_out) << kind;
        EXPECT_TRUE(contains(save.out, "is not a regular file")) << kind;
    }
    // The save left the symlink in place, not writing through or over it. The event log records
    // the refusal as ListFile-NotRegular.
    EXPECT_TRUE(std::filesystem::is_symlink(block));
    EXPECT_TRUE(contains(cgi_.read_file("VESKAL.csv"), "ListFile-NotRegular"));
}

// A stranger's way from the login form to the administration pages is closed
// at every step: no token without the mail server's word, no administration
// without a name on the list.
TEST(AdminChain, RefusedAtEveryStep) {
    CgiProcess cgi;
    set_config(cgi, "Admins", "demo@127.0.0.1");
    // Tries the four administration pages and three posts with the given token: two list saves,
    // and an update whose ibf names /etc/passwd. Each must show the expected text, and neither the
    // setup page nor a list editor.
    auto admin_pages = [&](const std::string& token, const std::string& shown) {
        std::string list = multipart_body(kBoundary, {{"text", "x"}});
        std::string form = multipart_body(kBoundary, {{"ibf", "/etc/passwd"}, {"inr", "5"}});
        std::vector<CgiResult> results;
        for (const char* action : {"setup", "eif", "eaf", "esf"})
            results.push_back(cgi.run(cgi_env(std::string("action=") + action + "&sess=" + token)));
        for (const char* action : {"eif", "esf"}) {
            Env env = post_env(std::string("action=") + action + "&sess=" + token, kMultipart, list.size());
            results.push_back(cgi.run(env, list));
        }
        results.push_back(cgi.run(post_env("admin&action=update&sess=" + token, kMultipart, form.size()), form));
        for (const auto& r : results) {
            EXPECT_TRUE(contains(r.out, shown)) << shown << "\n" << r.out;
            EXPECT_FALSE(contains(r.out, "Setup Page"));
            EXPECT_FALSE(contains(r.out, "<TEXTAREA"));
        }
    };
    // No refused request may have changed VESKAL.ini or created a list file.
    auto untouched = [&] {
        std::string stored = cgi.read_file("VESKAL.ini");
        EXPECT_FALSE(contains(stored, "InboxRows=5")) << stored;
        EXPECT_FALSE(contains(stored, "passwd"));
        for (const char* f : {"VESKAL-ip-block.txt", "VESKALkeywords-block.txt"})
            EXPECT_FALSE(std::filesystem::exists(cgi.dir() + "/" + f)) << f;
    };

    // A fake login gets no token.
    CgiResult fake = post_login(cgi, "demo", "guess", kRefused);
    EXPECT_TRUE(token_of(fake).empty()) << fake.out;
    // A real user who is not named is refused everything.
    std::string alice = login_token(cgi, "alice");
    ASSERT_FALSE(alice.empty());
    admin_pages(alice, "This login is not an administrator of VESKAL");
    untouched();
    // With nobody named, every administration page says how to name one.
    set_config(cgi, "Admins", "");
    // With Admins empty, a real login gets a token, but every administration page answers with how
    // to name an administrator.
    std::string demo = login_token(cgi, "demo");
    admin_pages(demo, "<b>Admins=user@mailhost</b>");
    untouched();
    // A named administrator from an address AdminFilter does not admit.
    set_config(cgi, "Admins", "alice@x DEMO@127.0.0.1");
    set_config(cgi, "AdminFilter", "10.9.9.9");
    admin_pages(demo, "IP address \"127.0.0.1\" is not permitted to access this page");
    untouched();
    // Admitted at last, but no list file may leave the program's directory.
    set_config(cgi, "AdminFilter", "127.0.0.1");
    EXPECT_TRUE(contains(cgi.run(cgi_env("action=setup&sess=" + demo)).out, "Setup Page"));
    struct Case {
        const char* field;
        const char* label;
    } fields[] = {{"ibf", "IP Blockfile"}, {"abf", "Address Blockfile"}, {"sbf", "SPAM Blockfile"}};
    // Each list field refuses a path outside the program's directory and the names of the
    // program's own files: the binary, the session key, the ini and veskal.INI.lock. inr=5 is
    // posted beside each, and nothing is stored.
    for (const auto& f : fields) {
        for (const char* value : {"/etc/passwd", "../x", "veskal.cgi", "VESKAL-session.key", "VESKAL.ini", "veskal.INI.lock"}) {
            std::string before = cgi.read_file("VESKAL.ini");
            std::string form = multipart_body(kBoundary, {{f.field, value}, {"inr", "5"}});
            CgiResult r = cgi.run(post_env("admin&action=update&sess=" + demo, kMultipart, form.size()), form);
            EXPECT_TRUE(contains(r.out, std::string("<b>") + f.label + ": \"")) << value << "\n" << r.out;
            EXPECT_EQ(cgi.read_file("VESKAL.ini"), before) << value;
        }
    }
    // The defaults' absolute paths in the program's directory are stored as plain names.
    std::string form = multipart_body(kBoundary, {{"ibf", cgi.dir() + "/VESKAL-ip-block.txt"}, {"sbf", "words.txt"}});
    // An absolute path inside the program's directory is stored as its bare name, and a plain name
    // is stored as posted.
    CgiResult ok = cgi.run(post_env("admin&action=update&sess=" + demo, kMultipart, form.size()), form);
    EXPECT_TRUE(contains(ok.out, "Settings saved")) << ok.out;
    EXPECT_TRUE(contains(cgi.read_file("VESKAL.ini"), "IPBlockFile=VESKAL-ip-block.txt\r\n"));
    EXPECT_TRUE(contains(cgi.read_file("VESKAL.ini"), "SpamBlockFile=words.txt\r\n"));

    // The public address is an http(s) address or a path, or every link would break.
    for (const char* value : {"javascript:alert(1)", "mail.example/v.cgi", "\"><b>x"}) {
        // A javascript: address, a host without a scheme, and markup are each refused, and the
        // markup never reaches the page unescaped.
        std::string before = cgi.read_file("VESKAL.ini");
        std::string bad = multipart_body(kBoundary, {{"bur", value}});
        CgiResult r = cgi.run(post_env("admin&action=update&sess=" + demo, kMultipart, bad.size()), bad);
        EXPECT_TRUE(contains(r.out, "<b>Public Address (BaseURL): \"")) << value << "\n" << r.out;
        EXPECT_FALSE(contains(r.out, "<b>x")) << value;
        EXPECT_EQ(cgi.read_file("VESKAL.ini"), before) << value;
    }
    std::string base = multipart_body(kBoundary, {{"bur", "https://mail.example/webmail/v.cgi"}});
    // A valid https address is stored and becomes the form action of the next setup page.
    CgiResult stored = cgi.run(post_env("admin&action=update&sess=" + demo, kMultipart, base.size()), base);
    EXPECT_TRUE(contains(stored.out, "Settings saved")) << stored.out;
    EXPECT_TRUE(contains(cgi.run(cgi_env("action=setup&sess=" + demo)).out,
                         "<form action=\"https://mail.example/webmail/v.cgi?admin&action=update"));
}

}  // namespace program

}  // namespace
