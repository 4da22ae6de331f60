#include "pages/mailbox.h"

namespace veskal {

MailboxLogin open_mailbox(POP3Class& pop, int port, const std::string& host, const std::string& userid,
                          const std::string& password, const MailboxPages& pages) {
    pop.setport(port);
    pop.sethost(host);
    if (!pop.popconnect()) {
        if (pages.unreachable) pages.unreachable();
        return MailboxLogin::Unreachable;
    }
    if (pages.connected) pages.connected();
    // PASS is only sent after an accepted USER.
    const int pass = pop.user(userid) == 1 ? pop.pass(password) : 0;
    if (pass == 1) return MailboxLogin::Open;
    const MailboxLogin verdict = pass == -1 ? MailboxLogin::Locked : MailboxLogin::Refused;
    if (pages.closed) pages.closed(verdict);
    return verdict;
}

HeaderCache::Fetch top_fetch(POP3Class& pop) {
    return [&pop](int msg) -> std::optional<std::string> {
        auto reply = pop.top(msg);
        if (!reply) return std::nullopt;
        return std::string(*reply);
    };
}

}  // namespace veskal
