// The SMTP dialogue the SMTP tests send to a fake server: alice@example.org
// to bob@example.org, greeted as client.test.
#pragma once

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

}  // namespace veskal::test
