// POP3 and SMTP over TLS: implicit TLS, the STLS and STARTTLS upgrades, and
// what the server saw in clear when an upgrade is missing or refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "mail/message.h"
#include "mail/pop3.h"
#include "mail/smtp.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/smtp_dialogue.h"
#include "support/test_certs.h"

using namespace veskal;
using veskal::test::FakeServer;
using veskal::test::TestPki;
using Lines = std::vector<std::string>;

namespace {

// Trust settings for every TLS test: the CA and empty directory of the one shared TestPki
// instance.
TlsOptions test_ca() { return {TestPki::get().ca, TestPki::get().empty_dir}; }

const char* const kMessage = "Subject: hi\r\n\r\nover TLS\r\n";

// This only configures the client; popconnect() makes the connection. The failure tests pass 300
// ms so a stalled handshake gives up well inside their 2000 ms bound.
void pop_to(POP3Class& pop, const FakeServer& server, Security security, int read_timeout_ms = 2000) {
    pop.sethost("127.0.0.1");
    pop.setport(server.port());
    pop.setreadtimeout(read_timeout_ms);
    pop.setsecurity(security, test_ca());
}

// Every SMTP dialogue here authenticates, so each test also shows whether the credentials travel
// before or after TLS is on.
SmtpDialogue smtp_to(const FakeServer& server, Security security) {
    SmtpDialogue d = veskal::test::dialogue_for(server);
    d.security = security;
    d.tls = test_ca();
    d.auth_user = "alice";
    d.auth_password = "s3cret";
    d.authenticate = true;
    return d;
}

}  // namespace

// ---- POP3 ----------------------------------------------------------------------------------

TEST(Pop3Tls, ImplicitTlsLogsInAndReadsAMessage) {
    FakeServer server;
    // tls() makes the server speak TLS from its first byte, which is why in_clear() must stay
    // empty here.
    server.tls(TestPki::get().server)
        .send("+OK ready\r\n").expect("USER bob").send("+OK\r\n").expect("PASS secret").send("+OK Logged in.\r\n")
        .expect("RETR 1").send(veskal::test::multiline(kMessage)).expect("QUIT");
    server.start();
    {
        POP3Class pop;
        pop_to(pop, server, Security::Tls);
        // popconnect() returns the greeting on success and nullopt when the connection or its TLS
        // setup fails.
        EXPECT_EQ(pop.popconnect(), "+OK ready\r\n");
        EXPECT_TRUE(pop.secure());
        EXPECT_EQ(pop.user("bob"), 1);
        EXPECT_EQ(pop.pass("secret"), 1);
        EXPECT_EQ(pop.retr(1), "+OK\r\n" + std::string(kMessage));
        pop.quit();
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    EXPECT_EQ(server.in_clear(), Lines{});
}

// A batch goes through TLS like any command: one write, then the replies
// read in order as if each command had been sent alone, here split at every
// byte. The batch is only written once CAPA offered PIPELINING.
TEST(Pop3Tls, BatchOverTlsReadsEachReplyAsAlone) {
    const std::string header = "Subject: hi\r\n\r\n";
    FakeServer server;
    // send_bytewise hands the replies over one byte at a time. Each reply, multiline ones
    // included, must therefore be assembled across many TLS reads.
    server.tls(TestPki::get().server)
        .send("+OK ready\r\n").expect("CAPA").send("+OK\r\nTOP\r\nPIPELINING\r\n.\r\n")
        .expect("USER bob").expect("PASS secret").send_bytewise("+OK\r\n+OK Logged in.\r\n")
        .expect("TOP 1 0").expect("RETR 1").expect("UIDL 1").expect("RETR 2")
        .send_bytewise(veskal::test::multiline(header) + veskal::test::multiline(kMessage) + "+OK 1 id-1\r\n" +
                       "-ERR no such message\r\n")
        .expect("QUIT");
    server.start();
    {
        POP3Class pop;
        pop_to(pop, server, Security::Tls);
        // setpipelining only asks for batching. pipelining() turns true only after the CAPA reply
        // listed PIPELINING.
        pop.setpipelining(true);
        EXPECT_EQ(pop.popconnect(), "+OK ready\r\n");
        EXPECT_TRUE(pop.pipelining());
        // Both commands are written in one go. The script expects USER and PASS only once each, so
        // user() and pass() must read the waiting replies rather than send their commands again.
        pop.sendahead({"USER bob", "PASS secret"});
        EXPECT_EQ(pop.user("bob"), 1);
        EXPECT_EQ(pop.pass("secret"), 1);
        pop.sendahead({"TOP 1 0", "RETR 1", "UIDL 1", "RETR 2"});
        EXPECT_EQ(pop.top(1), "+OK\r\n" + header);
        EXPECT_EQ(pop.retr(1), "+OK\r\n" + std::string(kMessage));
        // uidl() returns only the identifier taken from "+OK 1 id-1".
        EXPECT_EQ(pop.uidl(1), "id-1");
        // The -ERR reply comes back whole, read in its turn after the three replies before it.
        EXPECT_EQ(pop.retr(2), "-ERR no such message\r\n");
        pop.quit();
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    EXPECT_EQ(server.in_clear(), Lines{});
}

// CAPA is asked again once TLS is on, and only that answer counts.
TEST(Pop3Tls, StlsUpgradesAndAsksCapaAgain) {
    FakeServer server;
    server.send("+OK ready\r\n")
        .expect("CAPA").send("+OK\r\nUSER\r\nSTLS\r\n.\r\n")
        .expect("STLS").send("+OK Begin TLS negotiation now.\r\n")
        .starttls(TestPki::get().server)
        .expect("CAPA").send("+OK\r\nUSER\r\nsasl PLAIN\r\nUIDL\r\n.\r\n")
        .expect("USER bob").send("+OK\r\n").expect("PASS secret").send("+OK Logged in.\r\n")
        .expect("STAT").send("+OK 3 300\r\n").expect("QUIT");
    server.start();
    {
        POP3Class pop;
        pop_to(pop, server, Security::StartTls);
        EXPECT_EQ(pop.popconnect(), "+OK ready\r\n");
        EXPECT_TRUE(pop.secure());
        // The keywords come only from the CAPA asked over TLS, so STLS from the first answer is
        // gone. "sasl PLAIN" is kept as its upper-cased keyword without its argument.
        EXPECT_EQ(pop.capabilities(), (Lines{"USER", "SASL", "UIDL"}));
        EXPECT_EQ(pop.user("bob"), 1);
        EXPECT_EQ(pop.pass("secret"), 1);
        EXPECT_EQ(pop.stat(), 3);
        pop.quit();
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    EXPECT_EQ(server.in_clear(), (Lines{"CAPA", "STLS"}));
    // Everything from the second CAPA on, QUIT included, went over TLS.
    EXPECT_EQ(server.over_tls(), (Lines{"CAPA", "USER bob", "PASS secret", "STAT", "QUIT"}));
}

// However the upgrade fails, the user name and password never go out: the
// client says QUIT where the server still reads plain commands, and a page
// that goes on to log in sends nothing.
TEST(Pop3Tls, FailedUpgradeNeverSendsTheCredentials) {
    const TestPki& pki = TestPki::get();
    // Each case scripts the server after its greeting and gives the TlsFailure kind and detail the
    // client must report. It also lists the commands the server may read in clear. QUIT follows
    // only where the server still reads plain commands, and nothing more is sent in clear once a
    // handshake is due.
    struct Case {
        const char* name;
        std::function<void(FakeServer&)> script;  // after the greeting
        TlsFailure kind;
        std::string detail;
        Lines in_clear;
    } cases[] = {
        {"no STLS in CAPA", [](FakeServer& s) { s.expect("CAPA").send("+OK\r\nUSER\r\nSTLSX\r\n.\r\n"); },
         TlsFailure::NotOffered, "the server does not offer STLS", {"CAPA", "QUIT"}},
        {"CAPA refused", [](FakeServer& s) { s.expect("CAPA").send("-ERR unknown command\r\n"); },
         TlsFailure::NotOffered, "the server does not offer STLS", {"CAPA", "QUIT"}},
        {"STLS refused",
         [](FakeServer& s) { s.expect("CAPA").send("+OK\r\nSTLS\r\n.\r\n").expect("STLS").send("-ERR not now\r\n"); },
         TlsFailure::Refused, "-ERR not now", {"CAPA", "STLS", "QUIT"}},
        // A reply smuggled in behind the go-ahead, in the same packet.
        {"plaintext after +OK",
         [](FakeServer& s) {
             // The login reply rides behind the go-ahead in one write. The client sees bytes
             // before any handshake and must fail with Handshake rather than act on them.
             s.expect("CAPA").send("+OK\r\nSTLS\r\n.\r\n").expect("STLS").send("+OK go\r\n+OK Logged in.\r\n");
         },
         TlsFailure::Handshake, "plaintext before the handshake", {"CAPA", "STLS"}},
        {"certificate for another name",
         [&pki](FakeServer& s) {
             s.expect("CAPA").send("+OK\r\nSTLS\r\n.\r\n").expect("STLS").send("+OK go\r\n").starttls(pki.other_name);
         },
         TlsFailure::NameMismatch, "IP address mismatch", {"CAPA", "STLS"}},
        {"handshake never answered",
         [](FakeServer& s) { s.expect("CAPA").send("+OK\r\nSTLS\r\n.\r\n").expect("STLS").send("+OK go\r\n"); },
         TlsFailure::Handshake, "time-out", {"CAPA", "STLS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.send("+OK ready\r\n");
        c.script(server);
        server.start();
        {
            POP3Class pop;
            pop_to(pop, server, Security::StartTls, 300);
            auto start = std::chrono::steady_clock::now();
            EXPECT_EQ(pop.popconnect(), std::nullopt);
            // The 2000 ms bound shows the failed upgrade ends within a bounded wait, whatever went
            // wrong.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
            EXPECT_EQ(pop.tlserror().kind, c.kind);
            EXPECT_EQ(pop.tlserror().detail, c.detail);
            // After the failed connect, user() and pass() return 0. The empty over_tls() and the
            // clear lists without USER or PASS show that nothing was written for them.
            EXPECT_EQ(pop.user("bob"), 0);
            EXPECT_EQ(pop.pass("secret"), 0);
        }
        server.finish();
        // What the server read in clear as commands. The time-out case's
        // ClientHello is random bytes, which may hold a CRLF and so read as a
        // "line": only lines of printable text can be commands.
        Lines commands;
        for (const std::string& line : server.in_clear()) {
            // Keeps lines made only of bytes 0x20 to 0x7E; a single control or high byte marks a
            // line as handshake bytes, not a command.
            if (std::all_of(line.begin(), line.end(), [](unsigned char ch) { return ch >= 0x20 && ch < 0x7f; }))
                commands.push_back(line);
        }
        EXPECT_EQ(commands, c.in_clear);
        EXPECT_EQ(server.over_tls(), Lines{});
    }
}

TEST(Pop3Tls, PlainConnectFailureIsNoTlsFailure) {
    POP3Class pop;
    pop.sethost("127.0.0.1");
    // Nothing is started on this port, so the plain TCP connect fails before any TLS begins. That
    // failure must leave tlserror() at None.
    pop.setport(veskal::test::free_port());
    pop.setsecurity(Security::Tls, test_ca());
    EXPECT_EQ(pop.popconnect(), std::nullopt);
    EXPECT_EQ(pop.tlserror().kind, TlsFailure::None);
}

// ---- SMTP ----------------------------------------------------------------------------------

// AUTH is offered only after the upgrade, as servers do, and the second EHLO
// reply is the one the client reads it from.
TEST(SmtpTls, StartTlsThenEhloAgainThenAuth) {
    const std::string plain64 = EncodeString64(std::string("\0alice\0s3cret", 13));
    FakeServer server;
    server.send("220 fake ESMTP\r\n")
        .expect("EHLO client.test").send("250-fake\r\n250-STARTTLS\r\n250 SIZE 1000\r\n")
        .expect("STARTTLS").send("220 go ahead\r\n")
        .starttls(TestPki::get().server)
        .expect("EHLO client.test").send("250-fake\r\n250-AUTH LOGIN PLAIN\r\n250 SIZE 1000\r\n")
        .expect("AUTH PLAIN " + plain64).send("235 ok\r\n")
        .expect("MAIL FROM: <alice@example.org>").send("250 ok\r\n")
        .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
        .expect("DATA").send("354 go ahead\r\n").expect("Hello").expect(".").send("250 queued\r\n")
        .expect("QUIT");
    server.start();
    int code = 0;
    {
        SMTPClass smtp;
        ASSERT_EQ(smtp.start_dialogue(smtp_to(server, Security::StartTls)), std::nullopt);
        EXPECT_TRUE(smtp.secure());
        smtp.data("Hello", false);
        code = smtp.close_data_conversation();
        smtp.quit();
    }
    EXPECT_EQ(code, 250);
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    // Only the first EHLO and STARTTLS were read in clear, so the AUTH PLAIN payload travelled
    // over TLS.
    EXPECT_EQ(server.in_clear(), (Lines{"EHLO client.test", "STARTTLS"}));
}

TEST(SmtpTls, FailedStartTlsEndsWithQuitAndNoAuth) {
    struct Case {
        const char* name;
        std::string capabilities;
        std::string starttls_reply;  // empty: STARTTLS is not sent
        TlsFailure kind;
        std::string detail;
    } cases[] = {
        {"not offered", "250-fake\r\n250 AUTH PLAIN\r\n", "", TlsFailure::NotOffered,
         "the server does not offer STARTTLS"},
        {"454", "250-fake\r\n250 STARTTLS\r\n", "454 4.7.0 TLS not available due to local problem\r\n",
         TlsFailure::Refused, "454 4.7.0 TLS not available due to local problem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.send("220 fake\r\n").expect("EHLO client.test").send(c.capabilities);
        if (!c.starttls_reply.empty()) server.expect("STARTTLS").send(c.starttls_reply);
        // QUIT is the last command either way. No AUTH follows the failed upgrade, because the
        // script does not expect one.
        server.expect("QUIT");
        server.start();
        {
            SMTPClass smtp;
            // Both cases give 421 and SmtpFailure::Tls. tlserror() tells them apart, and the
            // refusal carries the server's reply without its CRLF.
            EXPECT_EQ(smtp.start_dialogue(smtp_to(server, Security::StartTls)), 421);
            EXPECT_EQ(smtp.failure(), SmtpFailure::Tls);
            EXPECT_EQ(smtp.tlserror().kind, c.kind);
            EXPECT_EQ(smtp.tlserror().detail, c.detail);
        }
        server.finish();
        EXPECT_EQ(server.errors(), Lines{});
    }
}

// A refused login keeps the server's words for the page; the password shows
// in no trace line, neither as text nor in Base64.
TEST(SmtpTls, RefusedAuthCarriesTheReplyAndHidesThePassword) {
    const std::string plain64 = EncodeString64(std::string("\0alice\0s3cret", 13));
    FakeServer server;
    server.tls(TestPki::get().server)
        .send("220 fake\r\n").expect("EHLO client.test").send("250-fake\r\n250 AUTH PLAIN\r\n")
        .expect("AUTH PLAIN " + plain64).send("535 5.7.8 Authentication credentials invalid\r\n")
        .expect("QUIT");
    server.start();
    SmtpFailure failure = SmtpFailure::None;
    std::string reply;
    auto traced = veskal::test::capture_output([&] {
        SMTPClass smtp;
        SmtpDialogue d = smtp_to(server, Security::Tls);
        d.trace = true;
        // Both traces are on, so the checks below cover dialogue and socket trace lines alike.
        d.socket_trace = true;
        // A refused login returns 0, as in the plain failure table.
        EXPECT_EQ(smtp.start_dialogue(d), 0);
        failure = smtp.failure();
        // last_reply() keeps the refusal as received, CRLF included.
        reply = smtp.last_reply();
    });
    EXPECT_EQ(failure, SmtpFailure::AuthRefused);
    EXPECT_EQ(reply, "535 5.7.8 Authentication credentials invalid\r\n");
    // The AUTH PLAIN command still appears in the trace, with asterisks where the payload would
    // be.
    EXPECT_NE(traced.text.find("AUTH PLAIN *******"), std::string::npos) << traced.text;
    EXPECT_EQ(traced.text.find("s3cret"), std::string::npos);
    // Neither the PLAIN payload nor the password's own Base64 may appear, since either one would
    // reveal the password.
    EXPECT_EQ(traced.text.find(plain64), std::string::npos);
    EXPECT_EQ(traced.text.find(EncodeString64("s3cret")), std::string::npos);
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    EXPECT_EQ(server.in_clear(), Lines{});
}

// A whole message through SendMessage over implicit TLS, with the TLS
// failure reported to the caller when the certificate is wrong.
TEST(SmtpTls, ImplicitTlsSend) {
    const TestPki& pki = TestPki::get();
    for (bool good_certificate : {true, false}) {
        SCOPED_TRACE(good_certificate ? "trusted" : "self-signed");
        FakeServer server;
        // With the self-signed certificate the client must stop at the handshake, so the scripted
        // EHLO is never reached.
        server.tls(good_certificate ? pki.server : pki.self_signed)
            .send("220 fake\r\n").expect("EHLO client.test").send("250-fake\r\n250 SIZE 1000\r\n")
            .expect("MAIL FROM: <alice@example.org>").send("250 ok\r\n")
            .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
            .expect("DATA").send("354 go ahead\r\n250 queued\r\n");
        server.start();
        OutgoingMessage m;
        m.server = "127.0.0.1";
        m.port = server.port();
        m.helo_name = "client.test";
        m.from = "alice@example.org";
        m.to = {"bob@example.org"};
        m.subject = "over TLS";
        m.body = "hello over TLS";
        m.security = Security::Tls;
        m.tls = test_ca();
        std::string last_reply;
        SendReport report;
        // SendMessage runs the whole dialogue for the message, returns the final reply code and
        // fills the report.
        int code = SendMessage(m, &last_reply, &report);
        // finish() returns the lines the server read; data_lines picks the message lines out of
        // them.
        Lines received = server.finish();
        if (good_certificate) {
            Lines data = veskal::test::data_lines(received);
            EXPECT_EQ(code, 250);
            EXPECT_NE(std::find(data.begin(), data.end(), "hello over TLS"), data.end());
            EXPECT_EQ(server.in_clear(), Lines{});
            EXPECT_EQ(report.failure, SmtpFailure::None);
        } else {
            EXPECT_EQ(code, 421);
            EXPECT_EQ(report.failure, SmtpFailure::Tls);
            EXPECT_EQ(report.tls.kind, TlsFailure::Untrusted);
            EXPECT_EQ(report.tls.detail, "self-signed certificate");
            // The untrusted certificate stops the client before any command, so the server read no
            // line at all.
            EXPECT_EQ(received, Lines{});
        }
    }
}
