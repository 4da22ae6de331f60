/*
 * Runs one CGI request from start to end. start_request fills the RequestContext with paths, CGI
 * variables, settings and layout, runs the client checks, then picks a handler by the action
 * parameter. Actions tied to a session go through dispatch_session_rows only after session_gate
 * admits the session. Whatever comes back from there, and every request without "sess", reaches
 * dispatch_final_rows, which ends with the login page. Handlers come from the DispatchTable that
 * program_table builds once, and start_request never returns, so run_request leaves its try block
 * only through an exception, taking RequestDone as the ordinary end.
 */
#include "program/dispatch.h"

#include <new>

#include "app/access.h"
#include "app/config.h"
#include "app/eventlog.h"
#include "app/session.h"
#include "cgi/request.h"
#include "cgi/response.h"
#include "common/number.h"
#include "common/output.h"
#include "common/text.h"
#include "common/trace.h"
#include "pages/attach.h"
#include "pages/attachment.h"
#include "pages/compose.h"
#include "pages/reply.h"
#include "pages/delete.h"
#include "pages/inbox.h"
#include "pages/listedit.h"
#include "pages/login.h"
#include "pages/resend.h"
#include "pages/send.h"
#include "pages/setup.h"
#include "pages/view.h"

namespace veskal {

namespace {

// Written only when neither REQUEST_METHOD nor a host variable is set, before the ini file is
// read. The %-80s pads the title line to 80 columns so its colour band spans a full console line,
// and every coloured part is followed by a switch back to 0x0f.
void write_banner() {
    Output& o = out();
    setconsolecolour(0x1f);
    std::string banner = std::string("   ") + kProductVersion + " " + kBannerCredit;
    o.printf("%-80s", banner.c_str());
    setconsolecolour(0x0f);
    o << "\n\n";
    o << "A very simple CGI-mode POP3 email client for Apache webservers\n\n";
    setconsolecolour(0x0c);
    o << "Alpha version\n";
    setconsolecolour(0x0f);
    o << "\n" << "Visit " << kWebsiteLink << " for more information\n" << "\n";
}

// "top" and "startpos": a missing value gives the default, a negative one 0.
int non_negative_param(const char* name, int fallback) {
    auto value = cgi_get(name);
    if (!value) return fallback;
    // A value that is present but negative is clamped to 0 rather than replaced by the fallback,
    // so startpos=-3 gives 0, not 1.
    int n = leading_int(*value);
    return n < 0 ? 0 : n;
}

// A missing msg gives 0. The att, delete and view rows refuse anything below 1 in their own ways,
// while reply and forward pass the number on as is.
int msg_param() {
    auto value = cgi_get("msg");
    return value ? leading_int(*value) : 0;
}

// The finish_request after the handler is what makes this [[noreturn]]: a handler that returns
// normally still ends the request here instead of falling into later rows or the login page.
[[noreturn]] void hand_over(ActionHandler handler, RequestContext& ctx, Action action, const ActionArgs& args) {
    handler(ctx, action, args);
    finish_request();
}

// Each check is optional in the table, and a missing one counts as false, so args.admin and
// args.send stay false without is_admin or may_send.
ActionArgs flags(const RequestContext& ctx, const DispatchTable& table) {
    ActionArgs args;
    args.admin = table.is_admin && table.is_admin(ctx);
    args.send = table.may_send && table.may_send(ctx);
    return args;
}

// What every send passes before its handler: a configured server and a client
// that SMTPFilter admits.
void send_checks(RequestContext& ctx, const DispatchTable& table) {
    const Settings& s = ctx.settings;
    // The server setting is checked before the gate, so even a client the gate would admit sees
    // the configuration error first. Every caller either tested send_gate for null or passes
    // program_table(), where it is set.
    if (s.SMTPServer.empty()) error_page("Outbound SMTP server isn't configured", s.CSSFile, s.RawCGI);
    table.send_gate(ctx);
}

}  // namespace

// Case-insensitive prefixes pick out Mozilla/2, Mozilla/3, Links and Lynx agents, and the lambda
// looks for the 9-character token "offbyone;" anywhere in the string. For example, "lynx/2.8"
// counts as plain and "Mozilla/5.0" does not.
bool is_plain_browser(std::string_view ua) {
    return istarts_with(ua, "Mozilla/3") || istarts_with(ua, "Mozilla/2") || istarts_with(ua, "Links") ||
           istarts_with(ua, "Lynx") || [&] {
               // The bound i + 9 <= size keeps each substr inside the string, and an agent shorter
               // than 9 characters skips the loop.
               for (std::size_t i = 0; i + 9 <= ua.size(); ++i)
                   if (iequals(ua.substr(i, 9), "offbyone;")) return true;
               return false;
           }();
}


void dispatch_session_rows(RequestContext& ctx, const std::string& action, const DispatchTable& table) {
    const Settings& s = ctx.settings;
    auto handler = [&](Action a) { return table[a]; };
    auto is = [&](std::string_view name) { return iequals(action, name); };

    if (is("attach")) {
        if (auto h = handler(Action::Attach)) hand_over(h, ctx, Action::Attach, {});
    } else if (is("sendmail")) {
        // sendmail needs both a handler and send_gate. Without the gate the row does nothing and
        // the request falls through to the login page.
        if (auto h = handler(Action::SendMail); h && table.send_gate) {
            send_checks(ctx, table);
            hand_over(h, ctx, Action::SendMail, {});
        }
    } else if (is("att")) {
        if (auto h = handler(Action::Att)) {
            ActionArgs args;
            args.msg = msg_param();
            if (auto seq = cgi_get("seq")) args.seq = std::string(*seq);
            // An att request without seq, or with a message number below 1, ends at once with no
            // error page, unlike delete below.
            if (args.msg < 1 || !args.seq) finish_request();
            hand_over(h, ctx, Action::Att, args);
        }
    } else if (is("eif") || is("eaf") || is("esf") || is("update") || is("setup")) {
        Action a = is("eif") ? Action::EditIPBlock
                 : is("eaf") ? Action::EditAddressBlock
                 : is("esf") ? Action::EditSpamBlock
                 : is("update") ? Action::Update : Action::Setup;
        // All five admin actions pass admin_gate before their handler. If the table has no gate,
        // none of them runs.
        if (auto h = handler(a); h && table.admin_gate) {
            table.admin_gate(ctx);
            hand_over(h, ctx, a, {});
        }
    } else if (is("purge")) {
        // purge needs no table entry and always answers with this error page, which is given the
        // script URL and session.
        error_page("Purge spam not implemented yet", s.CSSFile, s.RawCGI, ctx.env.ScriptURL, ctx.sess);
    } else if (is("delete")) {
        if (auto h = handler(Action::Delete)) {
            ActionArgs args;
            args.msg = msg_param();
            if (args.msg < 1) error_page("Unknown error deleting message(s)", s.CSSFile, s.RawCGI);
            hand_over(h, ctx, Action::Delete, args);
        }
    } else if (is("read") || is("source") || is("headers")) {
        Action a = is("read") ? Action::Read : is("source") ? Action::Source : Action::Headers;
        if (auto h = handler(a)) {
            // The read hook runs before msg is parsed, so a read with a bad number is still
            // logged. Only Read is logged, never Source or Headers.
            if (a == Action::Read && table.read_log) table.read_log(ctx);
            ActionArgs args = flags(ctx, table);
            args.msg = msg_param();
            // A number below 1 returns without a page, so start_request goes on to
            // dispatch_final_rows and the login page.
            if (args.msg < 1) return;
            args.top = non_negative_param("top", 0);
            hand_over(h, ctx, a, args);
        }
    } else if (is("reply") || is("forward")) {
        Action a = is("reply") ? Action::Reply : Action::Forward;
        if (auto h = handler(a)) {
            ActionArgs args;
            args.msg = msg_param();
            hand_over(h, ctx, a, args);
        }
    } else if (is("send")) {
        if (auto h = handler(Action::Compose)) hand_over(h, ctx, Action::Compose, {});
    } else if (is("inbox")) {
        if (auto h = handler(Action::Inbox)) {
            ActionArgs args = flags(ctx, table);
            args.startpos = non_negative_param("startpos", 1);
            args.top = non_negative_param("top", 0);
            hand_over(h, ctx, Action::Inbox, args);
        }
    }
}

// login and logout handlers are called directly, not through hand_over, so if one returns, the
// request still ends at the login page below.
void dispatch_final_rows(RequestContext& ctx, const std::string& action, const DispatchTable& table) {
    if (iequals(action, "login")) {
        if (auto h = table[Action::Login]) h(ctx, Action::Login, {});
    } else if (iequals(action, "logout")) {
        if (auto h = table[Action::Logout]) h(ctx, Action::Logout, {});
    } else if (iequals(action, "resend")) {
        // resend is the one send that works without a session, and it passes the same server check
        // and gate as sendmail.
        if (auto h = table[Action::Resend]; h && table.send_gate) {
            send_checks(ctx, table);
            hand_over(h, ctx, Action::Resend, {});
        }
    }
    // This is reached by every unknown action, every row whose handler or gate is absent, and any
    // login or logout handler that returns.
    login_page(ctx);
}

const DispatchTable& program_table() {
    // The function-local static is built on first use and only once. send_closed calls
    // program_table() from inside, which works because that lambda runs only later, after the
    // table exists.
    static const DispatchTable table = [] {
        DispatchTable t;
        // Login and Logout take neither the action nor arguments, so they are wrapped to fit the
        // ActionHandler signature.
        t[Action::Login] = [](RequestContext& ctx, Action, const ActionArgs&) { login_action(ctx); };
        t[Action::Logout] = [](RequestContext& ctx, Action, const ActionArgs&) { logout(ctx); };
        t[Action::Inbox] = inbox_action;
        t[Action::Delete] = delete_action;
        // Read, Source and Headers share view_action, which receives the Action to tell them
        // apart. Reply and Forward, and the three list editors, share handlers the same way.
        t[Action::Read] = view_action;
        t[Action::Source] = view_action;
        t[Action::Headers] = view_action;
        t[Action::Att] = att_action;
        t[Action::Compose] = compose_action;
        t[Action::Reply] = reply_action;
        t[Action::Forward] = reply_action;
        t[Action::Attach] = attach_action;
        t[Action::SendMail] = sendmail_action;
        t[Action::Resend] = resend_action;
        // A client that may not send is told so before it is asked for a password.
        t.send_closed = [](RequestContext& ctx) {
            // The server check and send gate run first; keep_unsent_message is reached only when
            // neither ends the request.
            send_checks(ctx, program_table());
            keep_unsent_message(ctx);
        };
        t[Action::Setup] = setup_action;
        t[Action::Update] = update_action;
        t[Action::EditIPBlock] = list_editor_action;
        t[Action::EditAddressBlock] = list_editor_action;
        t[Action::EditSpamBlock] = list_editor_action;
        t.admin_gate = admin_gate;
        t.send_gate = send_gate;
        t.is_admin = is_admin;
        t.may_send = may_send;
        t.read_log = read_log;
        return t;
    }();
    return table;
}

namespace {

[[noreturn]] void start_request(RequestContext& ctx, const std::string& program_path) {
    Settings& s = ctx.settings;
    RequestEnv& env = ctx.env;

    // Defaults and the names of the program's files.
    init_paths(ctx, program_path);
    env.cgi = read_cgi_env();
    const CgiVariables& cgi = env.cgi;
    env.query = cgi.get_or_empty("QUERY_STRING");
    // The query is parsed here, before the first cgi_get or cgi_has call below.
    cgi_parse_query(env.query);

    auto http_host = cgi.get("HTTP_HOST");
    auto remote_host = cgi.get("REMOTE_HOST");
    env.has_host = http_host || remote_host;
    // HTTP_HOST wins only when it is non-empty. An empty HTTP_HOST with no REMOTE_HOST gives an
    // empty host while has_host is still true.
    env.host = (http_host && !http_host->empty()) ? *http_host : remote_host.value_or("");
    auto method = cgi.get("REQUEST_METHOD");
    env.has_method = method.has_value();
    env.method = method.value_or("");

    // Neither a method nor a host means no web server started the program: the banner is written
    // and the request ends before settings are loaded.
    if (!env.has_method && !env.has_host) {
        write_banner();
        finish_request();
    }

    ctx.ini = IniTable::load(ctx.paths.IniFile);
    load_settings(s, ctx.paths.IniFile, ctx.ini);
    // The response options are set before any error page below can be written, so those pages
    // already honour SendHTTPHeaders and the style sheet.
    response_options().SendHTTPHeaders = s.SendHTTPHeaders;
    response_options().StyleSheet = s.CSSFile;

    env.client_addr = cgi.get_or_empty("REMOTE_ADDR");
    // Without REMOTE_ADDR no access rule can be applied, so the request stops before
    // client_checks.
    if (env.client_addr.empty())
        error_page("Failed to get your IP address!<br>\t\t\t\t\tYour access rights can't be checked<br>",
                   s.CSSFile, s.RawCGI);

    env.SimpleServer = istarts_with(cgi.server_software, "SimpleServer:WWW/1.23");
    // This runs after load_settings, since ScreenResolution comes from the ini file.
    derive_layout(s);

    env.user_agent = cgi.get_or_empty("HTTP_USER_AGENT");
    env.PlainBrowser = is_plain_browser(env.user_agent);
    response_options().PlainBrowser = env.PlainBrowser;

    env.ScriptURL = compose_script_url(s.BaseURL, cgi.get_or_empty("SCRIPT_NAME"));
    if (env.ScriptURL.empty())
        error_page("This server does not support SCRIPT_URI or SCRIPT_NAME", s.CSSFile, s.RawCGI);

    // client_checks runs before the action is read, so a banned or filtered address reaches
    // neither a handler nor the login page.
    client_checks(ctx);

    const DispatchTable& table = program_table();
    auto action_param = cgi_get("action");
    // A missing or empty action shows the login page, and the dereference below relies on
    // login_page not returning.
    if (!action_param || action_param->empty()) login_page(ctx);
    std::string action(*action_param);

    // Only a request carrying sess can reach the session rows; without it, every action goes
    // straight to dispatch_final_rows.
    if (cgi_has("sess")) {
        ctx.sess = session_token_param(cgi_get("sess").value_or(""));
        // A message sent after its session ended is kept, not dropped.
        SessionClosed closed = iequals(action, "sendmail") ? table.send_closed : nullptr;
        // A session that session_gate does not accept gets the login page. Pages served inside a
        // session are marked NoReferrer before any handler writes.
        if (!session_gate(ctx, action, closed)) login_page(ctx);
        response_options().NoReferrer = true;
        dispatch_session_rows(ctx, action, table);
    }
    dispatch_final_rows(ctx, action, table);
}

}  // namespace

void init_paths(RequestContext& ctx, const std::string& program_path) {
    ProgramPaths& p = ctx.paths;
    // Both separator kinds are accepted, so "C:\cgi\v.exe" and "/cgi/v" each split into a
    // directory ending in its separator and a file name. A bare name gives an empty ProgramDir, so
    // the files below become paths relative to the working directory.
    auto sep = program_path.find_last_of("\\/");
    p.ProgramDir = sep == std::string::npos ? std::string() : program_path.substr(0, sep + 1);
    p.IniFile = p.ProgramDir + "VESKAL.ini";
    p.LogFile = p.ProgramDir + "VESKAL.csv";
    // CacheBase and the list file paths are truncated to a fixed number of characters.
    p.CacheBase = (p.ProgramDir + "VESKAL").substr(0, 260);
    p.KeyFile = p.ProgramDir + "VESKAL-session.key";
    p.ProgramFile = sep == std::string::npos ? program_path : program_path.substr(sep + 1);
    ctx.settings.AddressBlockFile = (p.ProgramDir + "VESKALaddress-block.txt").substr(0, 260);
    ctx.settings.IPBlockFile = (p.ProgramDir + "VESKAL-ip-block.txt").substr(0, 256);
    ctx.settings.SpamBlockFile = (p.ProgramDir + "VESKALkeywords-block.txt").substr(0, 260);
}

void derive_layout(Settings& s) {
    static constexpr int kWidths[] = {620, 780, 1004};
    // ScreenResolution 0, 1 or 2 picks 620, 780 or 1004, and any other value, negative included,
    // falls back to index 2. For 1004 this gives a SubjectWidth of 502 and a ColumnWidth of 150,
    // from 150.6 truncated.
    int index = (s.ScreenResolution >= 0 && s.ScreenResolution <= 2) ? s.ScreenResolution : 2;
    s.PageWidth = kWidths[index];
    s.SubjectWidth = static_cast<int>(static_cast<float>(s.PageWidth) * 0.5f);
    s.ColumnWidth = static_cast<int>(static_cast<float>(s.PageWidth) * 0.15f);
}

int run_request(const std::string& program_path) {
    RequestContext ctx;
    try {
        start_request(ctx, program_path);
    } catch (const RequestDone&) {
    } catch (const std::bad_alloc&) {
        // Out of memory part-way through a page: end it as cleanly as we can.
        out() << "\n<!-- out of memory -->\n";
    }
    out().finish();
    return 0;
}

}  // namespace veskal
