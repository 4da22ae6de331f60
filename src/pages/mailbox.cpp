/*
 * Connects a POP3 client and logs it in for a page, and gives each outcome to the page's own
 * callback. The port, reply size caps, host, security and pipelining are all set before
 * popconnect. A connection failure without a TLS error counts as unreachable; one with a TLS error
 * counts as insecure. USER and PASS are then queued together, while PASS runs only after an
 * accepted USER. top_fetch wraps a client that is already logged in, so headers can be fetched
 * with TOP.
 */
#include "pages/mailbox.h"

#include <algorithm>

#include "app/config.h"
#include "cgi/response.h"
#include "common/html.h"
#include "common/limits.h"
#include "pages/tls_failure.h"

namespace veskal {

MailboxLogin open_mailbox(POP3Class& pop, const Settings& s, const std::string& host,
                          const std::string& userid, const std::string& password, const MailboxPages& pages) {
    pop.setport(s.POPPort);
    // MaxMessageMB is raised to at least 1 and turned into bytes: 0 gives 1048576, and 10 gives
    // 10485760.
    pop.setreplycaps(static_cast<std::size_t>(std::max(s.MaxMessageMB, 1)) << 20, kMaxListingBytes);
    pop.sethost(host);
    pop.setsecurity(effective_security(s.POPSecurity, s.POPPort), tls_options(s));
    pop.setpipelining(pages.pipelined);
    if (!pop.popconnect()) {
        if (pop.tlserror().kind == TlsFailure::None) {
            if (pages.unreachable) pages.unreachable();
            return MailboxLogin::Unreachable;
        }
        const std::string text = tls_failure_text(pop.tlserror(), "POP3", host, s.POPPort);
        if (pages.insecure)
            pages.insecure(text);
        else
            error_page(html_escape(text), s.CSSFile, s.RawCGI);
        return MailboxLogin::Insecure;
    }
    if (pages.connected) pages.connected();
    // In lockstep PASS is only sent after an accepted USER; in a batch a
    // refused USER gets its PASS refused too.
    const auto line = [](std::string word, const std::string& argument) {
        return argument.empty() ? word : word + " " + argument;
    };
    pop.sendahead({line("USER", userid), line("PASS", password)});
    // A refused USER gives 0, which means Refused. PASS returns -1 for a locked mailbox, 1 for
    // success, and anything else is Refused.
    const int pass = pop.user(userid) == 1 ? pop.pass(password) : 0;
    if (pass == 1) return MailboxLogin::Open;
    const MailboxLogin verdict = pass == -1 ? MailboxLogin::Locked : MailboxLogin::Refused;
    // The closed callback runs only for Locked or Refused; an open mailbox returns without any
    // callback.
    if (pages.closed) pages.closed(verdict);
    return verdict;
}

HeaderCache::Fetch top_fetch(POP3Class& pop) {
    // The lambda holds pop by reference, so the Fetch it returns must not be used after pop is
    // gone.
    return [&pop](int msg) -> std::optional<std::string> {
        auto reply = pop.top(msg);
        if (!reply) return std::nullopt;
        return std::string(*reply);
    };
}

}  // namespace veskal
