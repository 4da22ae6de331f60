// The TLS client under Socket::starttls: OpenSSL behind the Transport
// interface, so the line readers above never see it.
#pragma once

#include <memory>
#include <string>

#include "common/fd.h"
#include "net/socket.h"
#include "net/tls.h"

namespace veskal {

// The client handshake over the connected socket fd, within timeout_ms (a
// server that never answers the hello cannot hold the request longer).
// TLS 1.2 at least; the certificate is checked against options' CA file and
// directory and against host: a name (also sent as SNI) or an IP literal.
// The transport on success; nullptr with error set otherwise, fd then closed.
std::unique_ptr<Transport> tls_connect(Fd fd, const std::string& host, const TlsOptions& options, int timeout_ms,
                                       TlsError& error);

}  // namespace veskal
