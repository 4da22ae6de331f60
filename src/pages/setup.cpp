/*
 * Shows the administrator's setup page and stores what it posts. update_settings reads the body
 * and applies it to a copy of the current settings, using tables of text, number, choice and
 * checkbox fields. It then checks the copy in turn: list file names, BaseURL, MailDomain, the raw
 * number texts and address filters, then the state store. The first problem ends the request with
 * an error page. Only a copy that passes every check is written to the ini file, put into
 * ctx.settings and shown again with a notice. setup_body writes the page rows in its own fixed
 * order, separately from the field tables.
 */
#include "pages/setup.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <optional>
#include <span>

#include "app/access.h"
#include "app/config.h"
#include "app/listfile.h"
#include "app/session.h"
#include "common/address.h"
#include "cgi/form.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/number.h"
#include "common/output.h"
#include "common/text.h"

namespace veskal {

namespace {

// The left and right cells add up to the table width: 180 + 460 = 640 pixels.
constexpr int kLeftWidth = 180;
constexpr int kRightWidth = 460;
constexpr int kTableWidth = 640;
// SIZE attribute of every text input on the page.
constexpr int kFieldSize = 60;
// Bytes kept of a posted text setting. substr cuts by byte, not by character.
constexpr std::size_t kTextSettingCut = 260;
// Opening of a cell up to its width value. Callers append the width and px">, giving for example
// <td class="setup-cellback" width="180px">.
constexpr const char* kCell = "<td class=\"setup-cellback\" width=\"";
// Page text for a post that is neither multipart nor URL-encoded, or is URL-encoded with a single
// entry.
constexpr const char* kNonStandard = "Data was posted in non-standard format";
// Bytes kept of a posted StateStore value after trimming.
constexpr std::size_t kStateStoreCut = 300;

// ---- The form's fields -----------------------------------------------------

struct TextField {
    // Name of the posted field; the page rows use the same string as the input's name and id.
    const char* name;
    std::string Settings::*setting;
    // A URL-encoded post empties the older settings when their field is
    // missing; the access settings change only when posted, so a post without
    // them cannot open the mail hosts or lock every administrator out.
    bool kept_unless_posted = false;
};
// Of these, aif, ibf, sbf, abf and css are emptied by a URL-encoded post that lacks them. The
// others keep their value when absent.
constexpr TextField kTextFields[] = {
    {"aif", &Settings::IPFilter},      {"ibf", &Settings::IPBlockFile}, {"sbf", &Settings::SpamBlockFile},
    {"abf", &Settings::AddressBlockFile}, {"css", &Settings::CSSFile},
    {"amh", &Settings::AllowedMailHosts, true}, {"adm", &Settings::Admins, true},
    {"bur", &Settings::BaseURL, true},
    {"tca", &Settings::TLSCAFile, true}, {"mdm", &Settings::MailDomain, true},
    {"sms", &Settings::SMTPServer, true}, {"smf", &Settings::SMTPFilter, true},
    {"adf", &Settings::AdminFilter, true}, {"dmh", &Settings::DefaultMailHost, true},
};

// The address filters, by field, with their labels; each must parse as an
// address list (an empty one is allowed: it admits everybody at a gate).
struct FilterField {
    const char* name;
    const char* label;
    std::string Settings::*setting;
    bool guards_admin;  // refusing the administrator's own address would lock the page
};
// setup_refusal reads each filter from the settings already applied, not from the raw body, and
// checks the entries in this order.
constexpr FilterField kFilterFields[] = {
    {"aif", "Access IP Filter", &Settings::IPFilter, true},
    {"smf", "Send IP Filter (SMTPFilter)", &Settings::SMTPFilter, false},
    {"adf", "Admin IP Filter (AdminFilter)", &Settings::AdminFilter, true},
};

// The settings chosen from a list. Each changes only when a known choice is
// posted, so an older form or a forged value cannot switch TLS off.
struct Choice {
    // The value that is posted and stored. An empty value is a real choice, the automatic one for
    // the security settings.
    const char* value;
    const char* label;
};
// The empty value is the automatic choice, so a POPSecurity or SMTPSecurity stored as an empty
// string shows this option selected.
constexpr Choice kSecurityChoices[] = {
    {"", "Automatic (TLS on 995 and 465, else STARTTLS)"},
    {"tls", "TLS"},
    {"starttls", "STARTTLS"},
    {"none", "None (password in the clear)"},
};
constexpr Choice kYesNo[] = {{"yes", "Yes"}, {"no", "No"}};
constexpr Choice kLogTargets[] = {{"file", "CSV file beside the program"}, {"syslog", "syslog (mail facility)"}};

// get gives the stored setting as a string to compare with each choice's value; set stores a
// choice's value into the setting.
struct ChoiceField {
    const char* name;
    std::span<const Choice> choices;
    std::string (*get)(const Settings&);
    void (*set)(Settings&, std::string_view);
};
// setup_body reaches these entries by index: 0 is POP3 security, 1 SMTP security, 2 SMTPAuth, 3
// LogTarget. Reordering them changes which setting each select row shows. SMTPAuth is kept as a
// bool and LogTarget as an enum; get turns them back into "yes"/"no" and "syslog"/"file".
constexpr ChoiceField kChoiceFields[] = {
    {"pse", kSecurityChoices, [](const Settings& s) { return s.POPSecurity; },
     [](Settings& s, std::string_view v) { s.POPSecurity = v; }},
    {"sse", kSecurityChoices, [](const Settings& s) { return s.SMTPSecurity; },
     [](Settings& s, std::string_view v) { s.SMTPSecurity = v; }},
    {"sau", kYesNo, [](const Settings& s) { return std::string(s.SMTPAuth ? "yes" : "no"); },
     [](Settings& s, std::string_view v) { s.SMTPAuth = v == "yes"; }},
    {"lgt", kLogTargets,
     [](const Settings& s) { return std::string(s.LogTarget == EventLogTarget::Syslog ? "syslog" : "file"); },
     [](Settings& s, std::string_view v) { s.LogTarget = v == "syslog" ? EventLogTarget::Syslog : EventLogTarget::File; }},
};

// Stores only an exact match with one of the field's choices. Any other posted value, including a
// case variant such as "TLS", leaves the setting unchanged.
void set_choice(Settings& s, const ChoiceField& f, std::string_view posted) {
    for (const Choice& c : f.choices)
        if (posted == c.value) return f.set(s, c.value);
}

// The list file settings with their labels on the page.
struct ListField {
    const char* label;
    std::string Settings::*setting;
};
constexpr ListField kListFields[] = {
    {"IP Blockfile", &Settings::IPBlockFile},
    {"Address Blockfile", &Settings::AddressBlockFile},
    {"SPAM Blockfile", &Settings::SpamBlockFile},
};

// A list file setting as the page shows it: the plain name where it is one.
std::string list_shown(const std::string& value, const ProgramPaths& paths) {
    // Where the stored value resolves through list_file_name, the plain name is shown; otherwise
    // the stored value is shown unchanged.
    return list_file_name(value, paths).value_or(value);
}

// Each number field stores the posted leading integer within its bounds.
struct NumberField {
    const char* name;
    const char* label;
    int low;
    int high;
    // Receives a value already clamped by set_number.
    void (*store)(Settings&, int);
};
constexpr int kMaxPort = 65535;
// setup_refusal checks posted numbers against these same bounds and labels, so changing a bound
// here changes both the clamp and the refusal.
constexpr NumberField kNumberFields[] = {
    {"pop", "POP Port (110)", 1, kMaxPort, [](Settings& s, int v) { s.POPPort = v; }},
    {"smp", "SMTP Port (25)", 1, kMaxPort, [](Settings& s, int v) { s.SMTPPort = v; }},
    {"inr", "Inbox Rows", 1, 100, [](Settings& s, int v) { s.InboxRows = v; }},
    {"mll", "Wordwrap Length", 11, INT_MAX, [](Settings& s, int v) { s.MaxLineLength = v; }},
    {"mam", "Attachments per Message (MB)", 1, kMaxAttachmentMBCap, [](Settings& s, int v) { s.MaxAttachmentMB = v; }},
    {"mmm", "Largest Message Read (MB)", 1, kMaxMessageMBCap, [](Settings& s, int v) { s.MaxMessageMB = v; }},
    {"ars", "Auto-Refresh Seconds", 0, INT_MAX, [](Settings& s, int v) { s.AutoRefreshSecs = v; }},
    {"sts", "Session Timeout Seconds", 10, INT_MAX, [](Settings& s, int v) { s.SessionTimeout = v; }},
    {"scr", "Screen Resolution", 0, 2, [](Settings& s, int v) { s.ScreenResolution = v; }},
};

// Clamps the parsed leading integer into low..high. For inr, a parsed 250 becomes 100 and a parsed
// 0 becomes 1.
void set_number(Settings& s, const NumberField& f, std::string_view posted) {
    f.store(s, std::clamp(leading_int(posted), f.low, f.high));
}

// NewMessagesFirst holds 2 for newest first and 1 otherwise. setup_body ticks its box only for 2.
void set_flags(Settings& s, bool purge, bool remove_tags, bool newest_first) {
    s.AutoPurge = purge;
    s.RemoveSPAMTags = remove_tags;
    s.NewMessagesFirst = newest_first ? 2 : 1;
}

// The StateStore field: a value replaces the setting, an empty or missing
// field keeps it, since the page never writes a stored password back into
// the form (see state_store_row).
void set_state_store(Settings& s, std::optional<std::string_view> posted) {
    if (!posted) return;
    const std::string_view value = trimset_view(*posted, " \t");
    // Spaces and tabs are trimmed before the empty test, so a field of blanks also keeps the
    // setting. A longer value is cut to 300 bytes.
    if (!value.empty()) s.StateStore = std::string(value.substr(0, kStateStoreCut));
}

// Multipart: a field that is present replaces its setting, a missing one
// leaves it; a checkbox is ticked when its field is there at all, since
// browsers send only ticked boxes.
void apply_multipart(Settings& s, const PostedForm& form) {
    auto field = [&](const char* name) { return form.field(name); };
    for (const TextField& f : kTextFields)
        if (auto v = field(f.name)) s.*f.setting = v->substr(0, kTextSettingCut);
    for (const NumberField& f : kNumberFields)
        if (auto v = field(f.name)) set_number(s, f, *v);
    for (const ChoiceField& f : kChoiceFields)
        if (auto v = field(f.name)) set_choice(s, f, *v);
    set_state_store(s, field("sst"));
    // All three flags are rewritten on every multipart post. An absent box means unticked, so a
    // post without these fields turns them off.
    set_flags(s, field("aps").has_value(), field("spt").has_value(), field("nmf").has_value());
}

// URL-encoded: text settings are emptied unless posted, numbers change only
// when posted, a checkbox is ticked by a value beginning with "on". Values are
// form-encoded, so they are decoded before use ("%2Fcss%2Fa.css" is "/css/a.css").
void apply_urlencoded(Settings& s, const PostedForm& form) {
    auto field = [&](const char* name) { return form.field(name); };
    for (const TextField& f : kTextFields) {
        std::string& setting = s.*f.setting;
        auto v = field(f.name);
        // Only fields marked kept_unless_posted survive being absent; the others become empty.
        if (!v && f.kept_unless_posted) continue;
        setting = v ? v->substr(0, kTextSettingCut) : std::string();
    }
    for (const NumberField& f : kNumberFields) {
        auto v = field(f.name);
        // An empty scr value is passed over. For any other number field an empty value still goes
        // to set_number, and setup_refusal refuses it afterwards.
        if (v && (std::string_view(f.name) != "scr" || !v->empty())) set_number(s, f, *v);
    }
    for (const ChoiceField& f : kChoiceFields)
        if (auto v = field(f.name)) set_choice(s, f, *v);
    set_state_store(s, field("sst"));
    // The test ignores case, so "on" or "ON" ticks the box; any other value, or no field, leaves
    // it unticked.
    auto ticked = [&](const char* name) {
        auto v = field(name);
        return v && istarts_with(*v, "on");
    };
    set_flags(s, ticked("aps"), ticked("spt"), ticked("nmf"));
}

// ---- The page ----------------------------------------------------------------

// The left cell; with a field name its text labels that field (whose id is its name).
void label_cell(std::string_view label, std::string_view field = {}) {
    // Writes kCell, the left width and px">, then the label as given, without escaping.
    out().printf("%s%ipx\">", kCell, kLeftWidth);
    if (field.empty())
        out() << label << "</td>\n";
    else
        out() << "<label for=\"" << field << "\">" << label << "</label></td>\n";
}

// A one-line hint under a field, for the settings that need saying what they hold.
constexpr const char* kFilterHint =
    "Addresses such as 127.0.0.1, 192.168.*.* or 10.0.0.0/8, separated by spaces; empty admits everybody";

// The hint text is written as markup without escaping.
void hint(std::string_view text) { out() << "<br><small class=\"hint\">" << text << "</small>"; }

// A text row with its hint in the field's cell.
void hinted_text_row(std::string_view label, const char* name, std::string_view value, std::string_view help) {
    Output& o = out();
    o << "<tr>\n";
    label_cell(label, name);
    // Only the value is HTML-escaped; the label, name and hint are written as given.
    o.printf("%s%ipx\"><input TYPE=\"text\" NAME=\"%s\" id=\"%s\" SIZE=\"%i\" value=\"%s\" />", kCell,
             kRightWidth, name, name, kFieldSize, html_escape(value).c_str());
    hint(help);
    o << "</td>\n</tr>\n";
}

// input_type chooses TYPE="input" over TYPE="text". The list file rows use it, and the two markups
// differ only in that attribute and the space before />.
void text_row(std::string_view label, const char* name, std::string_view value, bool input_type) {
    Output& o = out();
    o << "<tr>\n";
    label_cell(label, name);
    std::string escaped = html_escape(value);
    if (input_type)
        o.printf("%s%ipx\"><input TYPE=\"input\" NAME=\"%s\" id=\"%s\" SIZE=\"%i\" value=\"%s\"/></td>\n", kCell,
                 kRightWidth, name, name, kFieldSize, escaped.c_str());
    else
        o.printf("%s%ipx\"><input TYPE=\"text\" NAME=\"%s\" id=\"%s\" SIZE=\"%i\" value=\"%s\" /></td>\n", kCell,
                 kRightWidth, name, name, kFieldSize, escaped.c_str());
    o << "</tr>\n";
}

// A stored password never goes back into the page: a setting with one
// leaves the field empty and shows in the hint without it; an empty field
// keeps the setting as it is.
void state_store_row(const std::string& setting) {
    const std::string shown = state_store_shown(setting);
    // state_store_shown gives the setting in the form it may be displayed. When that differs from
    // the trimmed setting, something was left out, and the setting is treated as holding a secret.
    const bool secret = shown != trimset_view(setting, " \t");
    std::string help = "files, or redis://host:port/db to share logouts and attachments between web hosts (the "
                       "README says how to give a password); left empty, the setting stays as it is";
    if (secret) help += " (now " + html_escape(shown) + ")";
    // With a secret, the field is written empty. Posting it back empty keeps the setting through
    // set_state_store, so saving the page leaves the stored value in place.
    hinted_text_row("State Store (StateStore)", "sst", secret ? std::string() : setting, help);
}

void number_row(std::string_view label, const char* name, int value) {
    Output& o = out();
    o << "<tr>\n";
    label_cell(label, name);
    o.printf("%s%ipx\"><input TYPE=\"text\" NAME=\"%s\" id=\"%s\" SIZE=\"%i\" value=\"%i\" /></td>\n", kCell,
             kRightWidth, name, name, kFieldSize, value);
    o << "</tr>\n";
}

void checkbox_row(std::string_view label, const char* name, bool checked) {
    Output& o = out();
    o << "<tr>\n";
    label_cell(label, name);
    o.printf("%s%ipx\"><input type=\"checkbox\" name=\"%s\" id=\"%s\"", kCell, kRightWidth, name, name);
    // Only ticked boxes carry checked. The field name is what apply_multipart and apply_urlencoded
    // read back.
    if (checked) o << " checked";
    o << "></td>\n" << "</tr>\n";
}

void select_row(std::string_view label, const ChoiceField& f, const Settings& s) {
    Output& o = out();
    o << "<tr>\n";
    label_cell(label, f.name);
    o.printf("%s%ipx\"><select name=\"%s\" id=\"%s\">\n", kCell, kRightWidth, f.name, f.name);
    const std::string current = f.get(s);
    for (const Choice& c : f.choices) {
        o << "<option value=\"" << c.value << '"';
        // The option equal to get's result is selected. A stored value that matches no choice
        // leaves none selected, and the browser shows the first option.
        if (current == c.value) o << " selected=\"selected\"";
        o << '>' << c.label << "\n";
    }
    o << "</select></td>\n" << "</tr>\n";
}

void link_row(std::string_view label, const std::string& link) {
    out() << "<tr>\n";
    label_cell(label);
    out().printf("%s%ipx\">", kCell, kRightWidth);
    // link is markup and is written unchanged.
    out() << link << "</td>\n" << "</tr>\n";
}

void setup_body(const RequestContext& ctx, const std::string& token, std::string_view notice) {
    const Settings& s = ctx.settings;
    const std::string& url = ctx.env.ScriptURL;
    // Pages for a PlainBrowser get their colours as attributes instead of CSS classes.
    const bool plain = ctx.env.PlainBrowser;
    Output& o = out();

    o << "<script language=\"JavaScript\">" << kFocusScript << "</SCRIPT>\n" << "</head>\n";
    if (plain)
        o << "<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\"\n";
    else
        o << "<body class=\"pagebody\" ";
    o << " data-focus=\"first\">";
    open_main("Setup Page");
    if (!notice.empty()) o << "<p class=\"saved\" role=\"status\"><b>" << notice << "</b></p>\n";
    o << "<span class=\"css\">\n";

    // The token is carried in the form's action URL, so the update post has the session in its
    // query.
    o << "<form action=\"" << url << "?admin&action=update&sess=" << token
      << "\" name=\"form\" method=\"POST\" enctype=\"multipart/form-data\" accept-charset=\"UTF-8\">\n";
    o << "<div align=\"center\"><center>\n" << "<table ";
    if (plain)
        o << "bgcolor=\"darkblue\" border=\"0\" cellspacing=\"1\" ";
    else
        o << "class=\"setup\" border=\"1\" cellspacing=\"0\"";
    o.printf("cellpadding=\"2\" width=\"%ipx\" bordercolor=\"#808080\">\n", kTableWidth);

    o << "<tr>\n";
    o.printf("%s%ipx\"><big><b>%s - Setup</b></big></td>\n", kCell, kLeftWidth, kProductName);
    o.printf("%s%ipx\"><b>Running on: %s</b></td>\n", kCell, kRightWidth, ctx.env.cgi.server_software.c_str());
    o << "</tr>\n";

    // Rows are written in this fixed order, independent of the field tables, so a new setting
    // needs a row here as well as its table entry.
    hinted_text_row("Access IP Filter", "aif", s.IPFilter, kFilterHint);
    // List file rows show the plain name where the stored value resolves to one.
    text_row("IP Blockfile", "ibf", list_shown(s.IPBlockFile, ctx.paths), true);
    text_row("Address Blockfile", "abf", list_shown(s.AddressBlockFile, ctx.paths), true);
    text_row("SPAM Blockfile", "sbf", list_shown(s.SpamBlockFile, ctx.paths), true);
    number_row("POP Port (110)", "pop", s.POPPort);
    number_row("Inbox Rows", "inr", s.InboxRows);
    number_row("Wordwrap Length", "mll", s.MaxLineLength);
    number_row("Attachments per Message (MB)", "mam", s.MaxAttachmentMB);
    number_row("Largest Message Read (MB)", "mmm", s.MaxMessageMB);
    number_row("Auto-Refresh Seconds", "ars", s.AutoRefreshSecs);
    o << "<tr>\n";
    label_cell("Session Timeout Seconds", "sts");
    o.printf("%s%ipx\"><input TYPE=\"text\" NAME=\"sts\" id=\"sts\" SIZE=\"%i\" value=\"%.0f\" /></td>\n", kCell, kRightWidth,
             kFieldSize, s.SessionTimeout);
    o << "</tr>\n";
    text_row("CSS File URL", "css", s.CSSFile, false);
    text_row("Allowed Mail Hosts", "amh", s.AllowedMailHosts, false);
    text_row("Administrators", "adm", s.Admins, false);
    text_row("Public Address (BaseURL)", "bur", s.BaseURL, false);
    select_row("POP3 Security", kChoiceFields[0], s);
    select_row("SMTP Security", kChoiceFields[1], s);
    text_row("Extra CA File (TLSCAFile)", "tca", s.TLSCAFile, false);
    select_row("SMTP Login (SMTPAuth)", kChoiceFields[2], s);
    select_row("Event Log (LogTarget)", kChoiceFields[3], s);
    text_row("Sender Mail Domain", "mdm", s.MailDomain, false);
    hinted_text_row("Send IP Filter (SMTPFilter)", "smf", s.SMTPFilter,
                    "Clients allowed to send mail, in the same form; the Write link shows only to those it names");
    hinted_text_row("Admin IP Filter (AdminFilter)", "adf", s.AdminFilter, kFilterHint);
    hinted_text_row("SMTP Server", "sms", s.SMTPServer, "The host that takes outgoing mail, e.g. smtp.example.org");
    o << "<tr>\n";
    label_cell("SMTP Port (25)", "smp");
    // The SMTP port row is written here instead of through number_row so that its hint fits in the
    // same cell.
    o.printf("%s%ipx\"><input TYPE=\"text\" NAME=\"smp\" id=\"smp\" SIZE=\"%i\" value=\"%i\" />", kCell,
             kRightWidth, kFieldSize, s.SMTPPort);
    hint("1 to 65535: 25 for a relay, 587 with STARTTLS, 465 with TLS");
    o << "</td>\n</tr>\n";
    hinted_text_row("Default Mail Host", "dmh", s.DefaultMailHost,
                    "Shown in the login page's mail host field; users may still type another");
    state_store_row(s.StateStore);

    o << "<tr>\n";
    label_cell("Screen Resolution", "scr");
    o.printf("%s%ipx\">", kCell, kRightWidth);
    o << "<select name=\"scr\" id=\"scr\">\n";
    // Each option tag is left open after its value and selected attribute, and each text in
    // kOptions begins with the > that closes it. Values 0 to 2 match the 0 to 2 bounds of scr.
    static constexpr const char* kOptions[] = {">640 x 480", ">800 x 600", ">1024 x 768"};
    for (int i = 0; i < 3; ++i) {
        o.printf("<option value=\"%i\"", i);
        if (i == s.ScreenResolution) o << " selected=\"selected\"";
        o << kOptions[i];
    }
    o << "</select>\n" << "</tr>\n";

    checkbox_row("Auto-Purge SPAM", "aps", s.AutoPurge);
    checkbox_row("Remove SPAM Tags", "spt", s.RemoveSPAMTags);
    checkbox_row("Newest Messages First", "nmf", s.NewMessagesFirst == 2);

    // tail closes the href's quote and the opening a tag, so each link below is
    // url?action=X&sess=token followed by its text.
    const std::string tail = "&sess=" + token + "\">";
    link_row("IP Blockfile", "<a href=\"" + url + "?action=eif" + tail + "Edit IP Block File</a>");
    link_row("Address Filter", "<a href=\"" + url + "?action=eaf" + tail + "Edit Address Filter</a>");
    link_row("Spam Filter", "<a href=\"" + url + "?action=esf" + tail + "Edit Spam Filter</a>");

    o << "<tr>\n";
    o.printf("%s%ipx\" valign=\"middle\" align=\"center\"><input TYPE=\"submit\" VALUE=\" Submit \"/></td>\n",
             kCell, kLeftWidth);
    o.printf("%s%ipx\">", kCell, kRightWidth);
    o << "<a href=\"" << url << "?action=inbox&start=0&sess=" << token
      << "\">Inbox</a>";
    o << kSep3 << "<a href=\"" << url << "?action=logout&sess=" << token
      << "\">Logout</a>";
    o << "</td>\n" << "</table><p>\n";

    o << "<div class=\"menu\">" << "<small>" << kProductVersion << kSep3 << "<a href=\"" << kWebsiteLink
      << "\">VESKAL Website</a>" << "</small>" << "</div>" << "</center></div>\n</form>\n" << "</span>\n"
      << "</main></body>\n</html>\n";
}

}  // namespace

SetupForm apply_setup_form(Settings& s, std::string_view body, std::string_view content_type,
                           std::string_view boundary, bool simple_server) {
    // The kind is decided from the content type and the simple_server flag, in the same way
    // setup_refusal does it.
    const FormKind kind = form_kind(content_type, simple_server);
    if (kind == FormKind::Multipart) {
        // A multipart post without a boundary has no readable fields. It returns Unchanged, not
        // Refused, so update_settings goes on and saves the copy as it was.
        if (boundary.empty()) return SetupForm::Unchanged;
        apply_multipart(s, PostedForm(kind, body, std::string(boundary)));
        return SetupForm::Applied;
    }
    // Any kind other than multipart or URL-encoded is refused.
    if (kind != FormKind::UrlEncoded) return SetupForm::Refused;
    const PostedForm form(kind, body, {});
    // A URL-encoded body with exactly one entry is refused as non-standard. One with no entries
    // changes nothing.
    if (form.entries().size() == 1) return SetupForm::Refused;
    if (form.entries().empty()) return SetupForm::Unchanged;
    apply_urlencoded(s, form);
    return SetupForm::Applied;
}

// The keys the page edits, in the order they are stored: one locked replace, so
// a request reading meanwhile sees all of the old values or all of the new.
constexpr const char* kSetupKeys[] = {
    "IPFilter", "POPPort", "IPBlockFile", "SpamBlockFile", "AddressBlockFile", "CSSFile", "InboxRows",
    "AutoRefreshSecs", "MaxLineLength", "MaxAttachmentMB", "MaxMessageMB", "SessionTimeout", "AutoPurge", "NewMessagesFirst", "ScreenResolution",
    "RemoveSPAMTags", "AllowedMailHosts", "Admins", "BaseURL", "POPSecurity", "SMTPSecurity", "TLSCAFile",
    "SMTPAuth", "MailDomain", "SMTPServer", "SMTPPort", "SMTPFilter", "AdminFilter", "DefaultMailHost",
    "LogTarget",
    "StateStore",
};

// config_entries takes the values named in kSetupKeys from s, and ini_write_all writes them to
// kConfigSection of the ini file in one call.
void write_setup_settings(const std::string& ini, const Settings& s) {
    ini_write_all(ini, kConfigSection, config_entries(s, kSetupKeys));
}

// Checks the IP, Address and SPAM list file settings in that order, skipping empty ones, and
// returns the first refusal as page text with the value escaped. Each accepted value is replaced
// in s by the plain name from list_file_name, which is then what the ini stores.
std::string confine_list_files(Settings& s, const ProgramPaths& paths) {
    for (const ListField& f : kListFields) {
        std::string& value = s.*f.setting;
        if (value.empty()) continue;
        auto name = list_file_name(value, paths);
        if (!name) {
            std::string problem = list_name_problem(value, paths);
            // list_name_problem may give its own reason; without one, the general rule is stated.
            return std::string(f.label) + ": \"" + html_escape(value) + "\" is refused - " +
                   (problem.empty() ? "a list file is a file name in the program's directory" : problem);
        }
        value = *name;
    }
    return {};
}

namespace {

// The page with the settings in ctx and, after an update, the word that they were saved.
[[noreturn]] void write_setup_page(RequestContext& ctx, std::string_view notice) {
    const Settings& s = ctx.settings;
    // The token goes into the form's action and every link of the page.
    std::string token = page_token(ctx);
    page_head(s.CacheControl, s.CSSFile, kProductName, "Setup Page", s.RawCGI);
    setup_body(ctx, token, notice);
    finish_request();
}

}  // namespace

std::string setup_refusal(std::string_view body, std::string_view content_type, std::string_view boundary,
                          bool simple_server, const Settings& posted, std::string_view client) {
    const FormKind kind = form_kind(content_type, simple_server);
    // Other kinds give no refusal here, because apply_setup_form has already refused or skipped
    // them.
    if (kind != FormKind::Multipart && kind != FormKind::UrlEncoded) return {};
    // The raw body is parsed again because the applied settings hold clamped numbers, which no
    // longer show that an entry was out of range.
    const PostedForm form(kind, body, std::string(kind == FormKind::Multipart ? boundary : std::string_view()));
    for (const NumberField& f : kNumberFields) {
        auto v = form.field(f.name);
        if (!v) continue;
        const std::string_view value = trimset_view(*v, " \t");
        if (value.empty() && std::string_view(f.name) == "scr") continue;  // a form without the list
        // Ten digits at most, so stoll cannot overflow a long long. A sign, an inner space or a
        // decimal point fails the digit test. For pop, "65536" is all digits but above 65535, so
        // it is refused, while "8080" passes.
        const bool digits = !value.empty() && value.size() <= 10 &&
                            std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        const long long n = digits ? std::stoll(std::string(value)) : -1;
        // An empty value for any field but scr is refused too, since digits is false for it.
        if (!digits || n < f.low || n > f.high)
            return std::string(f.label) + ": \"" + html_escape(value) + "\" is refused - it must be a whole number from " +
                   std::to_string(f.low) + " to " + std::to_string(f.high) + "; nothing was saved";
    }
    for (const FilterField& f : kFilterFields) {
        const std::string& list = posted.*f.setting;
        // An empty list is allowed because it admits everybody.
        if (!list.empty() && !ip_list_valid(list))
            return std::string(f.label) + ": \"" + html_escape(list) +
                   "\" is refused - it is not a list of addresses such as 192.168.*.* or 10.0.0.0/8; nothing was saved";
        // For the access and admin filters, the client's own address must match the new list. The
        // send filter is not tested this way.
        if (f.guards_admin && !list.empty() && !ip_list_match(list, client))
            return std::string(f.label) + ": \"" + html_escape(list) + "\" is refused - it would refuse your own address " +
                   html_escape(client) + " and lock you out of this page; nothing was saved";
    }
    return {};
}

void setup_page(RequestContext& ctx) { write_setup_page(ctx, {}); }

void update_settings(RequestContext& ctx) {
    Settings& s = ctx.settings;
    // A request without a readable body has nothing to store: it only redirects.
    if (auto body = post_read(ctx.env.cgi, ctx.env.method, s.CSSFile, s.RawCGI, false); body && !body->empty()) {
        std::string content_type = ctx.env.cgi.content_type.value_or("");
        std::string boundary = form_boundary(*body, content_type, ctx.env.SimpleServer);
        // Every change goes to a copy. s stays as it was until all checks pass, so a refusal
        // stores nothing, and the error pages use the old CSS settings.
        Settings posted = s;
        if (apply_setup_form(posted, *body, content_type, boundary, ctx.env.SimpleServer) == SetupForm::Refused)
            error_page(kNonStandard, s.CSSFile, s.RawCGI);
        // confine_list_files also rewrites the accepted list file values in posted to their plain
        // names.
        if (std::string refused = confine_list_files(posted, ctx.paths); !refused.empty())
            error_page(refused, s.CSSFile, s.RawCGI);
        // Every link and redirect starts with it: a value that is not an address
        // would leave the pages without working links.
        if (!posted.BaseURL.empty() && !base_url_usable(posted.BaseURL))
            error_page("Public Address (BaseURL): \"" + html_escape(posted.BaseURL) +
                           "\" is refused - it must begin with https://, http:// or /",
                       s.CSSFile, s.RawCGI);
        // It becomes the domain of every bare user id's sender address.
        if (!posted.MailDomain.empty() && !domain_usable(posted.MailDomain))
            error_page("Sender Mail Domain: \"" + html_escape(posted.MailDomain) +
                           "\" is refused - it must be a domain name such as example.org",
                       s.CSSFile, s.RawCGI);
        if (std::string refused = setup_refusal(*body, content_type, boundary, ctx.env.SimpleServer, posted,
                                                ctx.env.client_addr);
            !refused.empty())
            error_page(refused, s.CSSFile, s.RawCGI);
        // The value must parse as a store location, and its kind then decides the notice shown.
        const auto location = parse_state_store(posted.StateStore);
        if (!location)
            error_page("State Store (StateStore): \"" + html_escape(state_store_shown(posted.StateStore)) +
                           "\" is refused - it must be files or redis://host:port/db; nothing was saved",
                       s.CSSFile, s.RawCGI);
        // The ini is written before ctx.settings is replaced, and the page that follows shows the
        // new values.
        write_setup_settings(ctx.paths.IniFile, posted);
        // The administrator stays on the page, which shows what now holds.
        ctx.settings = posted;
        // The settings and the key stay files on each host: a shared store
        // serves several hosts only when they all hold the same two files.
        write_setup_page(ctx, location->kind == StoreLocation::Kind::Files
                                  ? "Settings saved"
                                  : "Settings saved. The other web hosts need this same VESKAL.ini and the same "
                                    "session key file (VESKAL-session.key).");
    }
    // Reached only without a body, since write_setup_page ends the request after a save. top comes
    // from cgi_get and is raised to 0 when negative, so top=-3 gives 0.
    int top = 0;
    if (auto value = cgi_get("top")) top = std::max(0, leading_int(*value));
    redirect_inbox(0, ctx.env.ScriptURL, ctx.sess, s.RawCGI, top);
}

// The action and its arguments are not read.
void setup_action(RequestContext& ctx, Action, const ActionArgs&) { setup_page(ctx); }

void update_action(RequestContext& ctx, Action, const ActionArgs&) { update_settings(ctx); }

}  // namespace veskal
