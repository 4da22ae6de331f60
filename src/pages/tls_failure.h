// The words a page uses when a secure connection to a mail server could not
// be made: what went wrong, on which server and port.
#pragma once

#include <string>
#include <string_view>

#include "net/tls.h"

namespace veskal {

// protocol is "POP3" or "SMTP"; the upgrade command is named after it. Plain
// text, not yet escaped for a page; at most a few hundred characters.
std::string tls_failure_text(const TlsError& error, std::string_view protocol, std::string_view host, int port);

}  // namespace veskal
