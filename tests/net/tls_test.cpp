// The TLS handshake under the socket: certificate checks, bounded waits,
// plaintext refused, and data over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "mail/linereader.h"
#include "net/socket.h"
#include "net/tls.h"
#include "support/fake_server.h"
#include "support/test_certs.h"

using namespace veskal;
using veskal::test::CertPair;
using veskal::test::FakeServer;
using veskal::test::TestPki;
using Lines = std::vector<std::string>;

namespace {

void open(Socket& socket, const FakeServer& server, const char* host = "127.0.0.1", int read_timeout_ms = 2000) {
    socket.sethost(host);
    socket.setport(server.port());
    socket.setreadtimeout(read_timeout_ms);
    ASSERT_TRUE(socket.connect(5, false));
}

// Only the test CA is trusted: by file, with a CA directory that has nothing.
TlsOptions test_ca() { return {TestPki::get().ca, TestPki::get().empty_dir}; }

}  // namespace

TEST(Tls, CertificateChecks) {
    const TestPki& pki = TestPki::get();
    struct Case {
        const char* name;
        CertPair cert;
        const char* host;
        TlsOptions options;
        TlsFailure kind;
        std::string detail;
    } cases[] = {
        {"by address, CA file", pki.server, "127.0.0.1", test_ca(), TlsFailure::None, ""},
        // The way the program runs: the CA found by its hash in the directory, the name sent as SNI.
        {"by name, CA directory", pki.server, "localhost", {"", pki.ca_dir}, TlsFailure::None, ""},
        {"for another name, by address", pki.other_name, "127.0.0.1", test_ca(), TlsFailure::NameMismatch,
         "IP address mismatch"},
        {"for another name, by name", pki.other_name, "localhost", test_ca(), TlsFailure::NameMismatch,
         "hostname mismatch"},
        {"self-signed", pki.self_signed, "127.0.0.1", test_ca(), TlsFailure::Untrusted, "self-signed certificate"},
        {"expired", pki.expired, "127.0.0.1", test_ca(), TlsFailure::Untrusted, "certificate has expired"},
        {"CA not trusted", pki.server, "127.0.0.1", {"", pki.empty_dir}, TlsFailure::Untrusted,
         "unable to get local issuer certificate"},
        {"CA file missing", pki.server, "127.0.0.1", {pki.empty_dir + "/none.pem", ""}, TlsFailure::Handshake,
         "the CA file cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.tls(c.cert).send("+OK secure\r\n").expect("NOOP").send("+OK\r\n");
        server.start();
        {
            Socket socket;
            open(socket, server, c.host);
            bool ok = socket.starttls(c.options);
            EXPECT_EQ(ok, c.kind == TlsFailure::None);
            EXPECT_EQ(socket.secure(), ok);
            EXPECT_EQ(socket.tlserror().kind, c.kind);
            EXPECT_EQ(socket.tlserror().detail, c.detail);
            if (ok) {
                LineReader reader(socket);
                EXPECT_EQ(reader.readline(100), "+OK secure");
                EXPECT_EQ(socket.sendddata("NOOP\r\n"), 6);
                EXPECT_EQ(reader.readline(100), "+OK");
            } else {
                // A failed upgrade leaves no connection to send on.
                EXPECT_FALSE(socket.dataready());
                EXPECT_EQ(socket.sendddata("NOOP\r\n"), -1);
            }
        }
        Lines received = server.finish();
        if (c.kind == TlsFailure::None) {
            EXPECT_EQ(server.errors(), Lines{});
            EXPECT_EQ(server.over_tls(), Lines{"NOOP"});
        } else {
            EXPECT_EQ(server.errors(), Lines{"TLS handshake failed"});
            EXPECT_EQ(received, Lines{});
        }
    }
}

// A server that accepts the connection and never answers the hello.
TEST(Tls, StalledHandshakeEndsAtTheReadTimeOut) {
    FakeServer server;
    server.start();
    Socket socket;
    open(socket, server, "127.0.0.1", 300);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(socket.starttls(test_ca()));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(250));
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    EXPECT_EQ(socket.tlserror().kind, TlsFailure::Handshake);
    EXPECT_EQ(socket.tlserror().detail, "time-out");
    server.finish();
}

// Plaintext that is there when the upgrade begins, whether the socket has
// buffered it or it still waits in the kernel, refuses the upgrade.
TEST(Tls, PlaintextBeforeTheHandshakeIsRefused) {
    for (bool buffered : {true, false}) {
        SCOPED_TRACE(buffered ? "buffered" : "not yet read");
        FakeServer server;
        server.send("+OK go ahead\r\n+OK forged\r\n");
        server.start();
        {
            Socket socket;
            open(socket, server);
            if (buffered) {
                EXPECT_EQ(LineReader(socket).readline(100), "+OK go ahead");
            } else {
                // The server writes as soon as it accepts; this is ample time for the bytes to arrive.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            EXPECT_FALSE(socket.starttls(test_ca()));
            EXPECT_EQ(socket.tlserror().kind, TlsFailure::Handshake);
            EXPECT_EQ(socket.tlserror().detail, "plaintext before the handshake");
            EXPECT_FALSE(socket.secure());
        }
        server.finish();
    }
}

// Records of every size, a session ticket before the first one, and a reply
// far larger than one record arrive whole and in order.
TEST(Tls, LargeRepliesOverTls) {
    std::string big;
    for (int i = 0; big.size() < 200000; ++i) big += "line " + std::to_string(i) + std::string(i % 97, 'x') + "\r\n";
    FakeServer server;
    server.tls(TestPki::get().server).send_split(big, 70001, 20).expect("QUIT");
    server.start();
    std::string got;
    {
        Socket socket;
        open(socket, server);
        ASSERT_TRUE(socket.starttls(test_ca()));
        LineReader reader(socket);
        while (got.size() < big.size()) {
            auto line = reader.readline(1000);
            if (!line) break;
            got += *line + "\r\n";
        }
        socket.sendddata("QUIT\r\n");
    }
    server.finish();
    EXPECT_EQ(got, big);
    EXPECT_EQ(server.errors(), Lines{});
}
