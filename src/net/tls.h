// TLS for the mail connections: what a caller chooses and what it learns when
// the secure connection could not be made.
//
// The handshake itself lives in the socket (Socket::starttls); this header is
// all that settings and pages need to name, and it pulls in no OpenSSL header.
#pragma once

#include <string>

namespace veskal {

// How a mail connection is secured: not at all; upgraded on the plain port
// (POP3 STLS, SMTP STARTTLS); TLS from the first byte (ports 995 and 465).
enum class Security { None, StartTls, Tls };

// Where the server's certificate chain is checked against.
struct TlsOptions {
    std::string ca_file;                    // an extra PEM bundle (a private CA); empty: none
    std::string ca_dir = "/etc/ssl/certs";  // a hashed CA directory, read only for the certificates a chain needs
};

enum class TlsFailure {
    None,          // no TLS failure (a plain connection failure, or success)
    Untrusted,     // the chain does not lead to a trusted CA, or a certificate is not valid now
    NameMismatch,  // the certificate is not for the host name or address connected to
    Handshake,     // any other handshake failure, a time-out, or plaintext where TLS was due
    NotOffered,    // the server does not offer the upgrade (no STLS / STARTTLS)
    Refused,       // the server refused the upgrade command
};

struct TlsError {
    TlsFailure kind = TlsFailure::None;
    // Untrusted: OpenSSL's verify reason; Refused: the server's reply line;
    // otherwise a short reason.
    std::string detail;
};

}  // namespace veskal
