// The whole program as a web server runs it: environment in, response out.
#include <gtest/gtest.h>

#include <string>

#include "support/text_util.h"
#include "support/policy_line.h"
#include "support/cgi_process.h"

using namespace veskal::test;

namespace {

const char* const kLoginTitle = "<title>VESKAL v0.32 - Enter Email Login Details - POP Login Details</title>";

TEST(Startup, BannerWithoutCgiEnvironment) {
    CgiProcess cgi;
    CgiResult r = cgi.run({});
    EXPECT_EQ(r.exit_status, 0);
    // A pipe is not a terminal: the same text, without colour sequences.
    EXPECT_EQ(r.out.rfind("   VESKAL v0.32 ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_TRUE(contains(r.out, "\n\nA very simple CGI-mode POP3 email client for Apache webservers\n\nAlpha version\n"));
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')).size(), 80u);
}

TEST(Startup, FailuresBeforeDispatch) {
    struct Case {
        const char* name;
        Env env;
        const char* message;
    };
    Env no_addr = cgi_env();
    no_addr.erase("REMOTE_ADDR");
    Env empty_addr = cgi_env();
    empty_addr["REMOTE_ADDR"] = "";
    // No REQUEST_METHOD but a host: no banner, the request goes on and fails on the address.
    Env host_only = {{"HTTP_HOST", "localhost"}};
    Env no_script = cgi_env();
    no_script.erase("SCRIPT_NAME");
    Env relative_script = cgi_env();
    relative_script["SCRIPT_NAME"] = "veskal.cgi";
    const char* addr_msg = "<b>Failed to get your IP address!<br>\t\t\t\t\tYour access rights can't be checked<br></b>";
    const char* url_msg = "<b>This server does not support SCRIPT_URI or SCRIPT_NAME</b>";
    Case cases[] = {
        {"REMOTE_ADDR missing", no_addr, addr_msg},
        {"REMOTE_ADDR empty", empty_addr, addr_msg},
        {"host without method", host_only, addr_msg},
        {"no SCRIPT_NAME", no_script, url_msg},
        {"SCRIPT_NAME not a path", relative_script, url_msg},
    };
    for (const auto& c : cases) {
        CgiProcess cgi;
        CgiResult r = cgi.run(c.env);
        EXPECT_EQ(r.exit_status, 0) << c.name;
        EXPECT_TRUE(contains(r.out, c.message)) << c.name << ":\n" << r.out;
        EXPECT_TRUE(contains(r.out, "<title>VESKAL - Error Message</title>")) << c.name;
        EXPECT_FALSE(contains(r.out, "VESKAL v0.32 webmail")) << c.name << ": banner written";
    }
}

TEST(Startup, LoginPageAnswersWhenNoActionApplies) {
    const char* queries[] = {
        "",                        // no action
        "action=",                 // present without a value counts as missing
        "action=nosuchthing",      // unknown action
        "action=inbox",            // a mailbox action without a session
        "action=login",            // GET to the login action
    };
    for (const char* q : queries) {
        CgiProcess cgi;
        CgiResult r = cgi.run(cgi_env(q));
        EXPECT_EQ(r.exit_status, 0) << q;
        // The whole page leaves in one write, its length in the header block.
        const std::string head = "Content-type: text/html; charset=utf-8\n" + kCsp + "Cache-Control: max-age=60, must-revalidate, no-store\n";
        const std::size_t body = r.out.find("\n\n") + 2;
        EXPECT_EQ(r.out.substr(0, body),
                  head + "Content-Length: " + std::to_string(r.out.size() - body) + "\n\n") << q << ":\n" << r.out;
        EXPECT_EQ(r.out.substr(body, 15), "<!DOCTYPE html>") << q;
        EXPECT_TRUE(contains(r.out, kLoginTitle)) << q;
        EXPECT_TRUE(contains(r.out, "<form action=\"/cgi-bin/veskal.cgi?action=login\"")) << q;
        EXPECT_TRUE(r.out.ends_with("</span></main></body>\n</html>\n")) << q;
    }
}

TEST(Startup, ReapableWhenItsOutputEnds) {
    // Apache finds a child still running when its output has ended, sends it
    // SIGTERM and sleeps 47 ms before the next request on the connection. The
    // end of the output and the exit race, so the check is repeated.
    CgiProcess cgi;
    for (int i = 0; i < 20; ++i) {
        CgiResult r = cgi.run(cgi_env());
        ASSERT_EQ(r.exit_status, 0);
        ASSERT_TRUE(contains(r.out, kLoginTitle));
        ASSERT_TRUE(r.reapable_at_end) << "run " << i;
    }
}

TEST(Startup, ScriptURLNeverComesFromTheHostHeader) {
    // Whatever Host or SCRIPT_URI the client's request carries, links and forms are
    // paths on the browser's own host, or the configured public address.
    struct Case {
        const char* name;
        Env extra;
        const char* base_url;  // the BaseURL setting, when not null
        const char* form_action;
    } cases[] = {
        {"plain", {}, nullptr, "/cgi-bin/veskal.cgi?action=login"},
        {"hostile host", {{"HTTP_HOST", "evil.example\"><script>x"}}, nullptr, "/cgi-bin/veskal.cgi?action=login"},
        {"SCRIPT_URI from the host", {{"SCRIPT_URI", "https://evil.example/v.cgi"}, {"HTTPS", "on"}}, nullptr,
         "/cgi-bin/veskal.cgi?action=login"},
        {"BaseURL", {{"HTTP_HOST", "evil.example"}}, "https://mail.example/v.cgi", "https://mail.example/v.cgi?action=login"},
    };
    for (const auto& c : cases) {
        Env env = cgi_env();
        for (const auto& [k, v] : c.extra) env[k] = v;
        CgiProcess cgi;
        if (c.base_url)
            cgi.write_file("VESKAL.ini", std::string("[Config]\r\nBaseURL=") + c.base_url + "\r\n");
        CgiResult r = cgi.run(env);
        EXPECT_TRUE(contains(r.out, std::string("<form action=\"") + c.form_action + "\"")) << c.name << ":\n" << r.out;
        EXPECT_FALSE(contains(r.out, "evil.example")) << c.name;
    }
}

TEST(Startup, HugeQueriesAreHarmless) {
    // Linux caps one environment string at 128 KiB, so these are the largest queries
    // a web server can hand over; the splitter's own tests go further.
    std::string many;
    for (int i = 0; i < 40000; ++i) many += "a&";
    std::string one_big = "action=" + std::string(120 * 1024, 'x');
    for (const std::string& q : {many, one_big}) {
        CgiProcess cgi;
        CgiResult r = cgi.run(cgi_env(q));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(contains(r.out, kLoginTitle));
    }
}

TEST(Startup, PlainBrowserGetsBlackPage) {
    Env env = cgi_env();
    env["HTTP_USER_AGENT"] = "Lynx/2.9.0dev.12 libwww-FM/2.14";
    CgiProcess cgi;
    CgiResult r = cgi.run(env);
    EXPECT_TRUE(contains(r.out, "<body bgcolor=\"#000000\" text=\"#ffffff\" vlink=\"silver\" link=\"#9999ff\"\n data-focus="));
}

}  // namespace

namespace {

TEST(Startup, HostileSessValueIsNeverEchoed) {
    for (const char* sess : {"%22%3E%3Cscript%3Ealert(1)%3C/script%3E", "\"><script>alert(1)</script>", "abc\r\nX: y"}) {
        CgiProcess cgi;
        CgiResult r = cgi.run(cgi_env(std::string("action=delete&msg=1&sess=") + sess));
        EXPECT_EQ(r.exit_status, 0) << sess;
        EXPECT_TRUE(contains(r.out, "Invalid/corrupted session string")) << sess << ":\n" << r.out;
        EXPECT_FALSE(contains(r.out, "<script>alert")) << sess;
        EXPECT_FALSE(contains(r.out, "X: y")) << sess;
    }
}

}  // namespace
