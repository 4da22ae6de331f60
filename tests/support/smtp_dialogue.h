// The SMTP dialogue the SMTP tests send to a fake server: alice@example.org
// to bob@example.org, greeted as client.test.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mail/smtp.h"
#include "support/fake_server.h"

namespace veskal::test {

inline SmtpDialogue dialogue_for(const FakeServer& server) {
    SmtpDialogue d;
    d.host = "127.0.0.1";
    d.port = server.port();
    d.helo_name = "client.test";
    d.from = "alice@example.org";
    d.recipients = {"bob@example.org"};
    return d;
}

// A server that greets, takes HELO client.test and MAIL FROM from, then
// answers each RCPT TO of recipients (address, reply) in turn; where some
// are refused, it expects the client's RSET and QUIT.
inline FakeServer& rcpt_replies(FakeServer& server, const std::string& from,
                                const std::vector<std::pair<std::string, std::string>>& recipients) {
    server.send("220 fake\r\n").expect("HELO client.test").send("250 hello\r\n")
        .expect("MAIL FROM: <" + from + ">").send("250 ok\r\n");
    bool refused = false;
    for (const auto& [address, reply] : recipients) {
        server.expect("RCPT TO: <" + address + ">").send(reply);
        refused = refused || !(reply.starts_with("250") || reply.starts_with("251"));
    }
    if (refused) server.expect("RSET").send("250 reset\r\n").expect("QUIT");
    return server;
}

}  // namespace veskal::test
