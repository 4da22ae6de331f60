// Logging in, using the session and logging out, through the whole program.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/cgi_process.h"

using namespace veskal::test;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const std::string kBoundary = "----WebKitFormBoundaryX3";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;
const std::string kUrlEncoded = "application/x-www-form-urlencoded";

CgiResult post(const CgiProcess& cgi, const std::string& type, const std::string& body, Env extra = {}) {
    Env env = post_env("action=login", type, body.size());
    for (const auto& [k, v] : extra) env[k] = v;
    return cgi.run(env, body);
}

// The token from the inbox redirect of a successful login.
std::string token_of(const CgiResult& r) {
    std::string location = header_value(r.out, "Location");
    auto at = location.find("&sess=");
    return at == std::string::npos ? std::string() : location.substr(at + 6);
}

TEST(LoginAction, MultipartMessagesInTheirOrder) {
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Fields fields;
        const char* message;
    } cases[] = {
        {{{"password", "pw"}, {"hostname", "h"}}, "Error in submitted User ID"},
        {{{"userid", ""}, {"hostname", "h"}}, "No user ID submitted - try again"},
        {{{"userid", "ann"}, {"hostname", "h"}}, "Error in submitted password"},
        {{{"userid", "ann"}, {"password", ""}}, "No password submitted - try again"},
        {{{"userid", "ann"}, {"password", "pw"}}, "Error in submitted Mail host"},
        {{{"userid", "ann"}, {"password", "pw"}, {"hostname", ""}}, "No host name submitted - try again"},
    };
    for (const auto& c : cases) {
        CgiProcess cgi;
        CgiResult r = post(cgi, kMultipart, multipart_body(kBoundary, c.fields));
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_TRUE(contains(r.out, std::string("<h4><b>") + c.message + "</b></h4>")) << c.message << "\n" << r.out;
    }
    CgiProcess cgi;
    CgiResult no_boundary = post(cgi, "multipart/form-data", multipart_body(kBoundary, {{"userid", "a"}}));
    EXPECT_TRUE(contains(no_boundary.out, "<b>Empty MIME boundary in POST</b>"));
    CgiResult other = post(cgi, "text/plain", "userid=ann");
    EXPECT_TRUE(contains(other.out, "<b>Data was posted in non-standard format</b>"));
    // Names that could not hold their logout flag in the INI file.
    CgiResult bracket = post(cgi, kUrlEncoded, "userid=a%5Db&password=p&hostname=h");
    EXPECT_TRUE(contains(bracket.out, "<b>Error in submitted User ID</b>"));
    CgiResult control = post(cgi, kMultipart, multipart_body(kBoundary, {{"userid", "ann"}, {"password", "p"}, {"hostname", "h\x01"}}));
    EXPECT_TRUE(contains(control.out, "<b>Error in submitted Mail host</b>"));
    CgiResult one_entry = post(cgi, kUrlEncoded, "userid=ann");
    EXPECT_TRUE(contains(one_entry.out, "<b>Data was posted in non-standard format</b>"));
    // A broken body ends at the reader's own message.
    Env short_body = post_env("action=login", kMultipart, 500);
    EXPECT_TRUE(contains(cgi.run(short_body, "abc").out, "Couldn't read 500 bytes of CGI input from stdin"));
}

TEST(LoginAction, SessionLifecycle) {
    CgiProcess cgi;
    cgi.write_file("VESKAL.ini", "[Config]\r\nIPFilter=127.0.0.*\r\n");  // admit a second local address
    const std::string password = "S3cret-pw";
    CgiResult login = post(cgi, kMultipart,
                           multipart_body(kBoundary, {{"hostname", "pop.example"}, {"userid", "ann"}, {"password", password}}));
    EXPECT_EQ(login.exit_status, 0);
    EXPECT_EQ(login.out.rfind("Status: 302 Found\nContent-type: text/html\r\nLocation: /cgi-bin/veskal.cgi?action=inbox&start=0&top=0&sess=", 0), 0u)
        << login.out;
    std::string token = token_of(login);
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(contains(cgi.read_file("VESKAL.ini"), "[ann@pop.example]\r\nSessionExpired=False\r\n"));
    EXPECT_TRUE(std::filesystem::is_directory(cgi.dir() + "/VESKAL/ann@pop.example-127.0.0.1"));

    // An unknown action falls back to the login page, filled from the token,
    // which says no-referrer because its links would carry the token.
    CgiResult page = cgi.run(cgi_env("action=nosuch&sess=" + token));
    EXPECT_TRUE(contains(page.out, "NAME=\"hostname\" SIZE=\"45\" VALUE=\"pop.example\""));
    EXPECT_TRUE(contains(page.out, "NAME=\"userid\" SIZE=\"45\" VALUE=\"ann\""));
    EXPECT_TRUE(contains(page.out, "Referrer-Policy: no-referrer\n"));
    CgiResult purge = cgi.run(cgi_env("action=purge&sess=" + token));
    EXPECT_TRUE(contains(purge.out, "<b>Purge spam not implemented yet</b>"));
    CgiResult read0 = cgi.run(cgi_env("action=read&msg=0&sess=" + token));
    EXPECT_TRUE(contains(read0.out, "VALUE=\"ann\""));

    // From another address the token is corrupted, not expired.
    Env elsewhere = cgi_env("action=inbox&sess=" + token);
    elsewhere["REMOTE_ADDR"] = "127.0.0.2";
    EXPECT_TRUE(contains(cgi.run(elsewhere).out, "Invalid/corrupted session string"));
    EXPECT_TRUE(contains(cgi.run(cgi_env("action=inbox&sess=")).out, "Your session has expired or is no longer valid"));

    CgiResult out = cgi.run(cgi_env("action=logout&sess=" + token));
    EXPECT_EQ(header_value(out.out, "Location"), "/cgi-bin/veskal.cgi");
    EXPECT_TRUE(contains(cgi.read_file("VESKAL.ini"), "[ann@pop.example]\r\nSessionExpired=True\r\n"));
    EXPECT_FALSE(std::filesystem::exists(cgi.dir() + "/VESKAL/ann@pop.example-127.0.0.1"));

    // After logout the old token opens only the login page, whatever the action...
    CgiResult after = cgi.run(cgi_env("action=purge&sess=" + token));
    EXPECT_TRUE(contains(after.out, "<title>VESKAL v0.32 - Enter Email Login Details - POP Login Details</title>"));
    EXPECT_FALSE(contains(after.out, "Purge spam"));

    // ...and the password is in no file and no page.
    for (const char* f : {"VESKAL.ini", "VESKAL.csv"}) EXPECT_FALSE(contains(cgi.read_file(f), password)) << f;
    for (const auto* r : {&login, &page, &purge, &out, &after}) EXPECT_FALSE(contains(r->out, password));
}

TEST(LoginAction, UrlEncodedBodies) {
    CgiProcess cgi;
    // No host: the login goes through with an empty host (the inbox reports it).
    CgiResult r = post(cgi, kUrlEncoded, "userid=ann&password=p%40ss+w");
    EXPECT_EQ(header_value(r.out, "Location").rfind("/cgi-bin/veskal.cgi?action=inbox&start=0&top=0&sess=", 0), 0u)
        << r.out;
    EXPECT_FALSE(contains(cgi.read_file("VESKAL.ini"), "SessionExpired"));  // no flag without a host

    // Oldest first when NewMessagesFirst is off.
    cgi.write_file("VESKAL.ini", "[Config]\r\nNewMessagesFirst=False\r\n");
    CgiResult oldest = post(cgi, kUrlEncoded, "hostname=pop.example&password=x&userid=ann");
    EXPECT_TRUE(contains(header_value(oldest.out, "Location"), "?action=inbox&start=1&top=0&sess="));

    // A user id is cut to 256 characters; one whose flag section would not fit
    // the INI file's line pieces is refused, since its logout could never be seen.
    // (Last in the body: the splitter cuts earlier segments to 256 characters, name included.)
    std::string long_id(300, 'u');
    CgiResult too_long = post(cgi, kUrlEncoded, "hostname=pop.example&password=x&userid=" + long_id);
    EXPECT_TRUE(contains(too_long.out, "<b>Error in submitted User ID</b>"));
    std::string fits(241, 'u');  // "[" + 241 + "@pop.example]" is 254 characters
    CgiResult ok = post(cgi, kUrlEncoded, "hostname=pop.example&password=x&userid=" + fits + "v");
    EXPECT_TRUE(contains(ok.out, "<b>Error in submitted User ID</b>"));
    CgiResult at_limit = post(cgi, kUrlEncoded, "hostname=pop.example&password=x&userid=" + fits);
    EXPECT_TRUE(contains(header_value(at_limit.out, "Location"), "&sess="));
    EXPECT_TRUE(contains(cgi.read_file("VESKAL.ini"), "[" + fits + "@pop.example]\r\nSessionExpired=False"));
}

TEST(LoginAction, GetOrEmptyBodyShowsTheLoginPage) {
    CgiProcess cgi;
    EXPECT_TRUE(contains(cgi.run(cgi_env("action=login")).out, "POP Login Details</title>"));
    Env empty = post_env("action=login", kMultipart, 0);
    EXPECT_TRUE(contains(cgi.run(empty).out, "Error: POST contained no CONTENT_LENGTH value"));
}

}  // namespace
