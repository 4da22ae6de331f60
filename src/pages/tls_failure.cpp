/*
 * Builds the one-line text shown when a TLS connection to a mail server fails. The server is
 * described by protocol, host (cut to kHostCut characters) and port, and the error's kind picks
 * the wording. The error detail is cut to kDetailCut characters, stripped of control characters
 * and of spaces at both ends, and added only when something is left.
 */
#include "pages/tls_failure.h"

#include "common/text.h"

namespace veskal {

namespace {

// Server replies and OpenSSL reasons are shown, but never at any length.
constexpr std::size_t kDetailCut = 160;
constexpr std::size_t kHostCut = 100;

}  // namespace

std::string tls_failure_text(const TlsError& error, std::string_view protocol, std::string_view host, int port) {
    const std::string server = std::string("the ") + std::string(protocol) + " server " +
                               std::string(host.substr(0, kHostCut)) + " on port " + std::to_string(port);
    std::string detail = error.detail.substr(0, kDetailCut);
    dropcontrols(detail);
    trimset(detail, " ");
    // Any protocol other than "POP3" names STARTTLS, so "SMTP" gives STARTTLS and "POP3" gives
    // STLS.
    const std::string_view upgrade = protocol == "POP3" ? "STLS" : "STARTTLS";
    switch (error.kind) {
    case TlsFailure::Untrusted:
        return "The certificate of " + server + " is not trusted" + (detail.empty() ? "" : ": " + detail);
    case TlsFailure::NameMismatch:
        return "The certificate of " + server + " is not made out to " + std::string(host.substr(0, kHostCut));
    case TlsFailure::NotOffered:
        return "Secure connection refused: " + server + " does not offer " + std::string(upgrade) +
               ", and the password is not sent without it";
    case TlsFailure::Refused:
        return "Secure connection refused: " + server + " refused " + std::string(upgrade) +
               (detail.empty() ? "" : " (" + detail + ")");
    case TlsFailure::Handshake:
    // Handshake, None and any kind without a case leave the switch and get the generic failure
    // text below.
    case TlsFailure::None:
        break;
    }
    return "The secure connection (TLS) to " + server + " failed" + (detail.empty() ? "" : ": " + detail);
}

}  // namespace veskal
