// Opening the user's mailbox for a page: connect to the POP3 server, USER and
// PASS. Each page answers a failure with its own page and words, so the
// opener takes them as callbacks.
#pragma once

#include <functional>
#include <string>

#include "app/context.h"
#include "mail/pop3.h"
#include "mime/header.h"

namespace veskal {

enum class MailboxLogin { Open, Locked, Refused, Unreachable, Insecure };

struct MailboxPages {
    // The server could not be reached. Normally ends the request.
    std::function<void()> unreachable;
    // The secure connection could not be made; text says why, naming the
    // server and port (plain text, to be escaped). Without it an error page
    // shows the text. Normally ends the request.
    std::function<void(const std::string& text)> insecure;
    // Connected, before USER: a page that writes its head before it knows the
    // verdict of the login.
    std::function<void()> connected;
    // USER or PASS failed: Locked (the server named a lock, "[IN-USE]") or
    // Refused. Normally ends the request; without it the verdict is returned.
    std::function<void(MailboxLogin)> closed;
    // A page that sends several commands: asks CAPA and, where the server
    // offers PIPELINING, sends USER and PASS together and lets the page batch
    // its own commands (POP3Class::sendahead).
    bool pipelined = false;
};

// Connects pop to host on the configured POP3 port, secured as the settings
// say, and logs in. Returns Open when logged in; otherwise the verdict, after
// the matching page callback (if any) returned.
MailboxLogin open_mailbox(POP3Class& pop, const Settings& settings, const std::string& host,
                          const std::string& userid, const std::string& password, const MailboxPages& pages);

// The header source of a logged-in connection: TOP n 0 over pop.
HeaderCache::Fetch top_fetch(POP3Class& pop);

}  // namespace veskal
