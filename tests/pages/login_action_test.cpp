// Logging in, using the session and logging out, through the whole program.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/text_util.h"
#include "support/policy_line.h"
#include "support/cgi_process.h"
#include "support/login.h"
#include "support/test_certs.h"

using namespace veskal::test;

namespace {

const std::string kBoundary = "----WebKitFormBoundaryX3";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;
const std::string kUrlEncoded = "application/x-www-form-urlencoded";

CgiResult post(const CgiProcess& cgi, const std::string& type, const std::string& body, Env extra = {}) {
    Env env = post_env("action=login", type, body.size());
    for (const auto& [k, v] : extra) env[k] = v;
    return cgi.run(env, body);
}

// A URL-encoded login against a server that accepts userid and password.
CgiResult post_accepted(const CgiProcess& cgi, const std::string& body, const std::string& userid,
                        const std::string& password) {
    FakeServer server;
    script_login(server, userid, password);
    server.start();
    use_plain_pop3(cgi, server.port());
    CgiResult r = post(cgi, kUrlEncoded, body);
    server.finish();
    EXPECT_TRUE(server.errors().empty()) << server.errors().front();
    return r;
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
    CgiResult login = post_login(cgi, "ann", password);
    EXPECT_EQ(login.exit_status, 0);
    EXPECT_EQ(login.out.rfind("Status: 302 Found\nContent-type: text/html; charset=utf-8\r\n" + kCspCrlf + "Location: /cgi-bin/veskal.cgi?action=inbox&start=0&top=0&sess=", 0), 0u)
        << login.out;
    std::string token = token_of(login);
    ASSERT_FALSE(token.empty());
    EXPECT_TRUE(contains(cgi.read_file("VESKAL.ini"), "[ann@127.0.0.1]\r\nSessionExpired=False\r\n"));
    EXPECT_TRUE(std::filesystem::is_directory(cgi.dir() + "/VESKAL/ann@127.0.0.1-127.0.0.1"));

    // An unknown action falls back to the login page, filled from the token,
    // which says no-referrer because its links would carry the token.
    CgiResult page = cgi.run(cgi_env("action=nosuch&sess=" + token));
    EXPECT_TRUE(contains(page.out, "NAME=\"hostname\" id=\"hostname\" SIZE=\"45\" VALUE=\"127.0.0.1\""));
    EXPECT_TRUE(contains(page.out, "NAME=\"userid\" id=\"userid\" SIZE=\"45\" VALUE=\"ann\""));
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
    EXPECT_TRUE(contains(cgi.read_file("VESKAL.ini"), "[ann@127.0.0.1]\r\nSessionExpired=True\r\nLoggedOutAt="));
    EXPECT_FALSE(std::filesystem::exists(cgi.dir() + "/VESKAL/ann@127.0.0.1-127.0.0.1"));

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
    // Values are decoded before the server sees them.
    CgiResult r = post_accepted(cgi, "hostname=127.0.0.1&userid=ann&password=p%40ss+w", "ann", "p@ss w");
    EXPECT_EQ(header_value(r.out, "Location").rfind("/cgi-bin/veskal.cgi?action=inbox&start=0&top=0&sess=", 0), 0u)
        << r.out;
    // No host: nothing to verify against, so no login.
    CgiResult no_host = post(cgi, kUrlEncoded, "userid=ann&password=pw");
    EXPECT_TRUE(contains(no_host.out, "No host name submitted - try again")) << no_host.out;
    EXPECT_TRUE(token_of(no_host).empty());

    // Oldest first when NewMessagesFirst is off.
    set_config(cgi, "NewMessagesFirst", "False");
    CgiResult oldest = post_accepted(cgi, "hostname=127.0.0.1&password=x&userid=ann", "ann", "x");
    EXPECT_TRUE(contains(header_value(oldest.out, "Location"), "?action=inbox&start=1&top=0&sess="));

    // A user id is cut to 256 characters; one whose flag section would not fit
    // the INI file's line pieces is refused, since its logout could never be seen.
    // (Last in the body: the splitter cuts earlier segments to 256 characters, name included.)
    std::string long_id(300, 'u');
    CgiResult too_long = post(cgi, kUrlEncoded, "hostname=127.0.0.1&password=x&userid=" + long_id);
    EXPECT_TRUE(contains(too_long.out, "<b>Error in submitted User ID</b>"));
    std::string fits(243, 'u');  // "[" + 243 + "@127.0.0.1]" is 254 characters
    CgiResult ok = post(cgi, kUrlEncoded, "hostname=127.0.0.1&password=x&userid=" + fits + "v");
    EXPECT_TRUE(contains(ok.out, "<b>Error in submitted User ID</b>"));
    CgiResult at_limit = post_accepted(cgi, "hostname=127.0.0.1&password=x&userid=" + fits, fits, "x");
    EXPECT_TRUE(contains(header_value(at_limit.out, "Location"), "&sess="));
    EXPECT_TRUE(contains(cgi.read_file("VESKAL.ini"), "[" + fits + "@127.0.0.1]\r\nSessionExpired=False"));
}

// The mail server judges every login before a token or a user section exists.
TEST(LoginAction, OnlyAVerifiedLoginMakesASession) {
    CgiProcess cgi;
    CgiResult refused = post_login(cgi, "bob", "wrong", kRefused);
    EXPECT_TRUE(token_of(refused).empty()) << refused.out;
    EXPECT_TRUE(contains(refused.out, "Invalid userid/password or mailserver is busy - refresh or retry (F5)"));
    // The login page again, user id and host kept, password not.
    EXPECT_TRUE(contains(refused.out, "NAME=\"userid\" id=\"userid\" SIZE=\"45\" VALUE=\"bob\""));
    EXPECT_TRUE(contains(refused.out, "NAME=\"hostname\" id=\"hostname\" SIZE=\"45\" VALUE=\"127.0.0.1\""));
    EXPECT_FALSE(contains(refused.out, "wrong"));
    EXPECT_FALSE(contains(cgi.read_file("VESKAL.ini"), "bob@"));
    EXPECT_FALSE(std::filesystem::exists(cgi.dir() + "/VESKAL/bob@127.0.0.1-127.0.0.1"));

    // A locked mailbox: the server took the password, the mailbox is just busy.
    CgiResult locked = post_login(cgi, "bob", "right", "-ERR [IN-USE] Mailbox is locked\r\n");
    EXPECT_FALSE(token_of(locked).empty()) << locked.out;

    // A server that cannot be reached: its connect error, and no session.
    int port = free_port();
    ASSERT_NE(port, 0);
    use_plain_pop3(cgi, port);
    std::string body = multipart_body(kBoundary, {{"hostname", "127.0.0.1"}, {"userid", "carol"}, {"password", "pw"}});
    CgiResult down = post(cgi, kMultipart, body);
    EXPECT_TRUE(contains(down.out, "Can't connect to remote server 127.0.0.1 on port " + std::to_string(port)))
        << down.out;
    EXPECT_TRUE(token_of(down).empty());
    EXPECT_FALSE(contains(cgi.read_file("VESKAL.ini"), "carol@"));
}

// AllowedMailHosts refuses any other host before connecting anywhere.
TEST(LoginAction, AllowedMailHostsRefusesOtherHosts) {
    CgiProcess cgi;
    FakeServer server;  // must see no client
    server.start();
    use_plain_pop3(cgi, server.port());
    set_config(cgi, "AllowedMailHosts", "mail.example, 127.0.0.1");
    std::string body = multipart_body(kBoundary, {{"hostname", "LOCALHOST"}, {"userid", "ann"}, {"password", "pw"}});
    CgiResult r = post(cgi, kMultipart, body);
    EXPECT_TRUE(contains(r.out, "The mail host \"LOCALHOST\" is not one this server may log in to")) << r.out;
    EXPECT_TRUE(token_of(r).empty());
    EXPECT_TRUE(server.finish().empty());
    EXPECT_FALSE(server.errors().empty());  // it waited for a client in vain

    // A listed host, in any letter case, is verified as usual.
    set_config(cgi, "AllowedMailHosts", "mail.example 127.0.0.1");
    EXPECT_FALSE(login_token(cgi, "ann").empty());
}

// A logout closes every token of a login before it, whatever logins follow.
TEST(LoginAction, LoggedOutTokenStaysDead) {
    CgiProcess cgi;
    std::string old_token = login_token(cgi, "bob");
    ASSERT_FALSE(old_token.empty());
    // A renewed token (the compose page's links) keeps its login's time, so it dies with it.
    CgiResult page = cgi.run(cgi_env("action=send&sess=" + old_token));
    const std::string link = "action=logout&sess=";
    auto at = page.out.find(link);
    ASSERT_NE(at, std::string::npos) << page.out;
    at += link.size();
    std::string renewed = page.out.substr(at, page.out.find('"', at) - at);
    ASSERT_NE(renewed, old_token);
    cgi.run(cgi_env("action=logout&sess=" + old_token));

    auto opens = [&](const std::string& token) {
        return contains(cgi.run(cgi_env("action=purge&sess=" + token)).out, "Purge spam not implemented yet");
    };
    EXPECT_FALSE(opens(old_token));
    EXPECT_FALSE(opens(renewed));
    // A failed login attempt does not bring it back...
    EXPECT_TRUE(token_of(post_login(cgi, "bob", "guess", kRefused)).empty());
    EXPECT_FALSE(opens(old_token));
    // ...nor does a real one, whose own token opens.
    std::string new_token = login_token(cgi, "bob");
    ASSERT_FALSE(new_token.empty());
    EXPECT_TRUE(opens(new_token));
    EXPECT_FALSE(opens(old_token));
    EXPECT_FALSE(opens(renewed));
}

TEST(LoginAction, GetOrEmptyBodyShowsTheLoginPage) {
    CgiProcess cgi;
    EXPECT_TRUE(contains(cgi.run(cgi_env("action=login")).out, "POP Login Details</title>"));
    Env empty = post_env("action=login", kMultipart, 0);
    EXPECT_TRUE(contains(cgi.run(empty).out, "Error: POST contained no CONTENT_LENGTH value"));
}

}  // namespace

namespace {

// The login page names the server and why no secure connection came about,
// and the password never crosses a connection that is not secure.
TEST(LoginAction, SecureConnectionFailuresGetTheLoginPageAgain) {
    const TestPki& pki = TestPki::get();
    const std::string capa_without_stls = "+OK\r\nUSER\r\n.\r\n";
    struct Case {
        const char* name;
        const char* security;  // empty: the default for the port, which is STLS
        std::function<void(FakeServer&)> script;
        const char* page;
    };
    const Case cases[] = {
        {"no STLS offered", "",
         [&](FakeServer& s) { s.send("+OK ready\r\n").expect("CAPA").send(capa_without_stls).expect("QUIT"); },
         "Secure connection refused: the POP3 server 127.0.0.1 on port PORT does not offer STLS, and the password "
         "is not sent without it"},
        {"self-signed", "tls", [&](FakeServer& s) { s.tls(pki.self_signed); },
         "The certificate of the POP3 server 127.0.0.1 on port PORT is not trusted: self-signed certificate"},
        {"expired", "tls", [&](FakeServer& s) { s.tls(pki.expired); },
         "The certificate of the POP3 server 127.0.0.1 on port PORT is not trusted: certificate has expired"},
        {"another name", "tls", [&](FakeServer& s) { s.tls(pki.other_name); },
         "The certificate of the POP3 server 127.0.0.1 on port PORT is not made out to 127.0.0.1"},
    };
    for (const Case& c : cases) {
        CgiProcess cgi;
        FakeServer server;
        c.script(server);
        server.start();
        set_config(cgi, "POPPort", std::to_string(server.port()));
        set_config(cgi, "POPSecurity", c.security);
        set_config(cgi, "TLSCAFile", pki.ca);
        CgiResult r = post(cgi, kMultipart,
                           multipart_body(kBoundary, {{"hostname", "127.0.0.1"}, {"userid", "ann"}, {"password", "pw"}}));
        server.finish();
        const std::string page = replace_all(c.page, "PORT", std::to_string(server.port()));
        EXPECT_TRUE(contains(r.out, page)) << c.name << "\n" << r.out;
        EXPECT_TRUE(token_of(r).empty()) << c.name;
        for (const std::string& line : server.in_clear()) EXPECT_FALSE(contains(line, "pw")) << c.name << ": " << line;
    }
}

TEST(LoginAction, StlsCarriesTheLogin) {
    const TestPki& pki = TestPki::get();
    CgiProcess cgi;
    FakeServer server;
    server.send("+OK ready\r\n").expect("CAPA").send("+OK\r\nSTLS\r\nUSER\r\n.\r\n");
    server.expect("STLS").send("+OK Begin TLS\r\n").starttls(pki.server);
    server.expect("CAPA").send("+OK\r\nUSER\r\n.\r\n");
    server.expect("USER ann").send("+OK\r\n").expect("PASS pw").send(kAccepted).expect("QUIT");
    server.start();
    set_config(cgi, "POPPort", std::to_string(server.port()));
    set_config(cgi, "TLSCAFile", pki.ca);
    CgiResult r = post(cgi, kMultipart,
                       multipart_body(kBoundary, {{"hostname", "127.0.0.1"}, {"userid", "ann"}, {"password", "pw"}}));
    server.finish();
    EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
    EXPECT_FALSE(token_of(r).empty()) << r.out;
    EXPECT_EQ(server.in_clear(), (std::vector<std::string>{"CAPA", "STLS"}));
}

}  // namespace
