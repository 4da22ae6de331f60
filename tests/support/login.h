// Logging in through the whole program: the login action asks the mail
// server, so these helpers point POPPort at a scripted POP3 server on
// 127.0.0.1 that answers one login dialogue.
#pragma once

#include <string>

#include "support/cgi_process.h"
#include "support/fake_server.h"

namespace veskal::test {

inline const std::string kLoginBoundary = "----LoginFormB0undary";
inline const std::string kAccepted = "+OK Logged in.\r\n";
inline const std::string kRefused = "-ERR [AUTH] Authentication failed.\r\n";

// Sets key=value in section [Config] of the program's VESKAL.ini, keeping
// every other line; the section is made when missing.
inline void set_config(const CgiProcess& cgi, const std::string& key, const std::string& value) {
    std::string ini = cgi.read_file("VESKAL.ini");
    const std::string header = "[Config]\r\n";
    auto section = ini.find(header);
    if (section == std::string::npos) {
        ini = header + ini;
        section = 0;
    }
    std::size_t body = section + header.size();
    std::size_t end = ini.find("\r\n[", body);
    end = end == std::string::npos ? ini.size() : end + 2;
    std::size_t at = ini.find("\r\n" + key + "=", body - 2);
    if (at != std::string::npos && at < end) {
        std::size_t line_end = ini.find("\r\n", at + 2);
        ini.replace(at + 2, line_end - at - 2, key + "=" + value);
    } else {
        ini.insert(body, key + "=" + value + "\r\n");
    }
    cgi.write_file("VESKAL.ini", ini);
}

// Points the program at a scripted POP3 server on port, which speaks plain POP3.
inline void use_plain_pop3(const CgiProcess& cgi, int port) {
    set_config(cgi, "POPPort", std::to_string(port));
    set_config(cgi, "POPSecurity", "none");
}

// The POP3 dialogue of one login: greeting, USER, PASS answered with
// pass_reply, QUIT.
inline void script_login(FakeServer& server, const std::string& userid, const std::string& password,
                         const std::string& pass_reply = kAccepted) {
    server.send("+OK ready\r\n").expect("USER " + userid).send("+OK\r\n").expect("PASS " + password);
    server.send(pass_reply).expect("QUIT");
}

// Posts the login form (multipart, as the login page does) for a user on
// host; the server, scripted with pass_reply, answers on POPPort.
inline CgiResult post_login(const CgiProcess& cgi, const std::string& userid, const std::string& password,
                            const std::string& pass_reply = kAccepted, const std::string& host = "127.0.0.1",
                            const std::string& client = "127.0.0.1") {
    FakeServer server;
    script_login(server, userid, password, pass_reply);
    server.start();
    use_plain_pop3(cgi, server.port());
    std::string body =
        multipart_body(kLoginBoundary, {{"hostname", host}, {"userid", userid}, {"password", password}});
    Env env = post_env("action=login", "multipart/form-data; boundary=" + kLoginBoundary, body.size());
    env["REMOTE_ADDR"] = client;
    CgiResult r = cgi.run(env, body);
    server.finish();
    return r;
}

// The token of the inbox redirect a login answers with; empty without one.
inline std::string token_of(const CgiResult& r) {
    std::string location = header_value(r.out, "Location");
    auto at = location.find("&sess=");
    return at == std::string::npos ? std::string() : location.substr(at + 6);
}

// Logs in with a server that accepts and returns the token.
inline std::string login_token(const CgiProcess& cgi, const std::string& userid, const std::string& password = "pw",
                               const std::string& client = "127.0.0.1") {
    return token_of(post_login(cgi, userid, password, kAccepted, "127.0.0.1", client));
}

}  // namespace veskal::test
