// SMTP client against a scripted fake server, and the dot-stuffing filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "mail/smtp.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/smtp_dialogue.h"

using namespace veskal;
using veskal::test::FakeServer;
using veskal::test::data_lines;
using veskal::test::dialogue_for;
using Lines = std::vector<std::string>;

namespace {

// Greeting, HELO and MAIL FROM accepted; the recipients are the caller's.
FakeServer& envelope(FakeServer& server) {
    // Scripts the opening that the plain dialogues share and returns the same server, so each
    // caller chains its own RCPT TO and later steps. It fits only dialogues that greet with HELO,
    // which means dialogues without authentication.
    return server.send("220 fake\r\n").expect("HELO client.test").send("250 hello\r\n")
        .expect("MAIL FROM: <alice@example.org>").send("250 ok\r\n");
}

}  // namespace

// Each case runs twice: once as a single filter call, and once byte by byte. The byte-by-byte run
// passes only if the stuffer remembers across calls whether the next byte opens a line. A freshly
// built stuffer starts at the beginning of a line, as the ".first line" case requires.
TEST(SmtpDotStuffing, StuffsEveryLineThatBeginsWithADot) {
    struct Case {
        const char* text;
        const char* wire;
    } cases[] = {
        {"plain\r\ntext", "plain\r\ntext"},
        {".\r\n", "..\r\n"},                          // a lone dot would end the data
        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
        {".first line", "..first line"},              // the first line counts too
        {"a\r\n..two\r\n", "a\r\n...two\r\n"},
        {"a.b\r\n x.\r\n", "a.b\r\n x.\r\n"},         // dots inside lines stay
        {"bare\n.lf", "bare\n..lf"},                  // a bare LF still starts a line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DotStuffer().filter(c.text), c.wire);
        // Fed one byte at a time, as if every byte were its own block.
        DotStuffer stuffer;
        std::string wire;
        // Each one-byte string goes through the same stuffer and the returned pieces are joined. A
        // dot arriving alone must still be doubled when the line feed before it came in an earlier
        // call.
        for (char ch : std::string(c.text)) wire += stuffer.filter(std::string(1, ch));
        EXPECT_EQ(wire, c.wire);
    }
}

// With no credentials the client greets with HELO. The expected transcript shows the text going
// out as given and then a line break and a lone dot. That is why an empty line sits between
// "Hello" and the dot.
TEST(SmtpDialogueTest, WithoutPasswordNoEhloIsSent) {
    FakeServer server;
    server.send("220 fake ESMTP\r\n")
        .expect("HELO client.test").send("250 hello\r\n")
        .expect("MAIL FROM: <alice@example.org>").send("250 ok\r\n")
        .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
        .expect("DATA").send("354 go ahead\r\n250 queued\r\n");
    server.start();
    int code = 0;
    {
        SMTPClass smtp;
        ASSERT_EQ(smtp.start_dialogue(dialogue_for(server)), std::nullopt);
        EXPECT_TRUE(smtp.data("Hello\r\n", false));
        // This returns the code of the reply to the end of data. The fake server sent that 250
        // right behind the 354, in the same write.
        code = smtp.close_data_conversation();
        smtp.quit();
    }
    EXPECT_EQ(code, 250);
    EXPECT_EQ(server.finish(), (Lines{"HELO client.test", "MAIL FROM: <alice@example.org>",
                                      "RCPT TO: <bob@example.org>", "DATA", "Hello", "", ".", "QUIT"}));
    EXPECT_EQ(server.errors(), Lines{});
}

// PLAIN when the server offers it, LOGIN otherwise; the identity is the
// user name, never the sender address.
TEST(SmtpDialogueTest, AuthMechanismFollowsTheAuthLine) {
    const std::string user64 = EncodeString64("alice");
    const std::string pass64 = EncodeString64("s3cret");
    // The PLAIN payload is NUL, user, NUL, password: 1 + 5 + 1 + 6 = 13 bytes. The length is
    // passed explicitly because building the string from the literal alone would stop at its first
    // NUL.
    const std::string plain64 = EncodeString64(std::string("\0alice\0s3cret", 13));
    // The first two cases show that PLAIN wins wherever it stands on the AUTH line. The AUTH= form
    // is read like AUTH. A mechanism counts only on the AUTH line itself, so X-PLAIN on another
    // line leaves LOGIN.
    struct Case {
        const char* name;
        std::string capabilities;
        Lines auth;  // the commands between EHLO and MAIL FROM
    } cases[] = {
        {"LOGIN listed first", "250-fake\r\n250-AUTH LOGIN PLAIN\r\n250 SIZE 1000\r\n", {"AUTH PLAIN " + plain64}},
        {"PLAIN only", "250-fake\r\n250-AUTH PLAIN\r\n250 HELP\r\n", {"AUTH PLAIN " + plain64}},
        {"LOGIN only", "250-fake\r\n250-AUTH LOGIN CRAM-MD5\r\n250 HELP\r\n", {"AUTH LOGIN", user64, pass64}},
        {"AUTH= form", "250-fake\r\n250 AUTH=LOGIN\r\n", {"AUTH LOGIN", user64, pass64}},
        {"PLAIN only as a word of another line", "250-fake\r\n250-X-PLAIN\r\n250 AUTH LOGIN\r\n",
         {"AUTH LOGIN", user64, pass64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.send("220 fake\r\n").expect("EHLO client.test").send(c.capabilities);
        for (const std::string& line : c.auth) {
            server.expect(line);
            // AUTH LOGIN and the user name each get a 334 continuation, while the password and
            // AUTH PLAIN get 235. This lets one loop script both mechanisms.
            server.send(line == "AUTH LOGIN" || line == user64 ? "334 VXNlcm5hbWU6\r\n" : "235 ok\r\n");
        }
        server.expect("MAIL FROM: <alice@example.org>").send("250 ok\r\n")
            .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n");
        server.start();
        {
            SMTPClass smtp;
            SmtpDialogue d = dialogue_for(server);
            d.auth_user = "alice";
            d.auth_password = "s3cret";
            d.authenticate = true;
            EXPECT_EQ(smtp.start_dialogue(d), std::nullopt);
            EXPECT_EQ(smtp.failure(), SmtpFailure::None);
            smtp.quit();
        }
        server.finish();
        EXPECT_EQ(server.errors(), Lines{});
    }
}

// A password alone does not make the client authenticate: only the flag does.
TEST(SmtpDialogueTest, PasswordWithoutAuthenticateSendsHelo) {
    FakeServer server;
    // The script expects HELO, so the dialogue matches only if the set password alone did not
    // switch the client to EHLO.
    envelope(server).expect("RCPT TO: <bob@example.org>").send("250 ok\r\n");
    server.start();
    {
        SMTPClass smtp;
        SmtpDialogue d = dialogue_for(server);
        d.auth_user = "alice";
        d.auth_password = "s3cret";
        EXPECT_EQ(smtp.start_dialogue(d), std::nullopt);
        smtp.quit();
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
}

TEST(SmtpDialogueTest, EhloReplyIsWholeWhereverThePacketsBreak) {
    // The four lines are 18, 16, 16 and 19 bytes long, 69 in all. So offset 53 falls between "250"
    // and the space of the last line, and offset 68 is just before its final LF.
    const std::string reply = "250-fake.example\r\n250-PIPELINING\r\n250-AUTH PLAIN\r\n250 SIZE 52428800\r\n";
    // Inside the first code, after a "250-" line's CR, inside "250 " of the last line, before its LF.
    for (std::size_t at : {2u, 17u, 53u, static_cast<unsigned>(reply.size() - 1)}) {
        SCOPED_TRACE(at);
        FakeServer server;
        server.send("220 fake\r\n").expect("EHLO client.test").send_split(reply, at, 30);
        server.start();
        std::optional<std::string> got;
        {
            SMTPClass smtp;
            smtp.sethost("127.0.0.1");
            smtp.setport(server.port());
            ASSERT_TRUE(smtp.connect(10, false));
            // ehlo() must return all four lines joined exactly as sent, however the packets broke
            // them.
            got = smtp.ehlo("client.test");
            EXPECT_TRUE(smtp.greeted());
            smtp.quit();
        }
        EXPECT_EQ(got, reply);
        // The SIZE value is read from the last line, so a split inside that line must not truncate
        // the number.
        EXPECT_EQ(SMTPClass::get_size_from_ehlo_capa(*got), 52428800);
        server.finish();
    }
}

TEST(SmtpDialogueTest, FailuresEndWithTheirCodeAndQuit) {
    struct Case {
        const char* name;
        std::string script_after_greeting;  // replies, in order, to the commands below
        Lines commands;
        int result;
        SmtpFailure failure;
    } cases[] = {
        {"501 to EHLO", "501 syntax\r\n", {"EHLO client.test"}, 421, SmtpFailure::Refused},
        {"EHLO ends in 550", "250-fake\r\n550 no\r\n", {"EHLO client.test"}, 421, SmtpFailure::Refused},
        {"AUTH LOGIN refused", "250-fake\r\n250 AUTH LOGIN\r\n|334 VXNlcm5hbWU6\r\n|334 UGFzc3dvcmQ6\r\n|535 bad\r\n",
         {"EHLO client.test", "AUTH LOGIN", EncodeString64("alice"), EncodeString64("s3cret")}, 0,
         SmtpFailure::AuthRefused},
        {"AUTH LOGIN not taken up", "250-fake\r\n250 AUTH LOGIN\r\n|504 not now\r\n", {"EHLO client.test", "AUTH LOGIN"},
         0, SmtpFailure::AuthRefused},
        {"no AUTH offered", "250-fake\r\n250 SIZE 1000\r\n", {"EHLO client.test"}, 0, SmtpFailure::AuthUnavailable},
        {"only other mechanisms", "250-fake\r\n250 AUTH CRAM-MD5 XOAUTH2\r\n", {"EHLO client.test"}, 0,
         SmtpFailure::AuthUnavailable},
        // A refused recipient resets the transaction before QUIT.
        {"550 to RCPT TO", "250 hello\r\n|250 ok\r\n|550 5.1.1 no such user\r\n|250 reset\r\n",
         {"HELO client.test", "MAIL FROM: <alice@example.org>", "RCPT TO: <bob@example.org>", "RSET"}, 550,
         SmtpFailure::RecipientsRefused},
        // A refusal is judged by its code, whatever its text mentions.
        {"550 mentioning 250", "250 hello\r\n|250 ok\r\n|550 mailbox 250 full\r\n|250 reset\r\n",
         {"HELO client.test", "MAIL FROM: <alice@example.org>", "RCPT TO: <bob@example.org>", "RSET"}, 550,
         SmtpFailure::RecipientsRefused},
        {"MAIL FROM refused", "250 hello\r\n|553 sender rejected\r\n",
         {"HELO client.test", "MAIL FROM: <alice@example.org>"}, 553, SmtpFailure::Refused},
        {"HELO refused", "502 no\r\n", {"HELO client.test"}, 421, SmtpFailure::Refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A dialogue without the authenticate flag greets with HELO. So the first scripted command
        // tells whether this case needs credentials set.
        bool authenticating = c.commands[0].starts_with("EHLO");
        FakeServer server;
        server.send("220 fake\r\n");
        std::string replies = c.script_after_greeting;
        for (const std::string& command : c.commands) {
            // The replies are cut at each bar, one piece per command in order. When no bar is
            // left, the whole remainder goes to that command and any later command gets an empty
            // reply.
            std::size_t bar = replies.find('|');
            server.expect(command).send(replies.substr(0, bar));
            replies = bar == std::string::npos ? "" : replies.substr(bar + 1);
        }
        // Every case, including a refusal in the greeting step or in authentication, must end with
        // the client sending QUIT.
        server.expect("QUIT");
        server.start();
        std::optional<int> result;
        SmtpFailure failure = SmtpFailure::None;
        {
            SMTPClass smtp;
            SmtpDialogue d = dialogue_for(server);
            if (authenticating) {
                d.auth_user = "alice";
                d.auth_password = "s3cret";
                d.authenticate = true;
            }
            result = smtp.start_dialogue(d);
            failure = smtp.failure();
        }
        // Refusing EHLO or HELO gives 421 and authentication failures give 0. A refused MAIL FROM
        // or RCPT TO gives the server's own code.
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(failure, c.failure);
        server.finish();
        EXPECT_EQ(server.errors(), Lines{});
    }
}

TEST(SmtpDialogueTest, NoConnectionOrRefusingGreetingGives421) {
    FakeServer server;
    server.send("421 busy, try later\r\n").expect("QUIT");
    server.start();
    SMTPClass busy;
    // A 421 greeting counts as unreachable, and the client still answers it with QUIT.
    EXPECT_EQ(busy.start_dialogue(dialogue_for(server)), 421);
    EXPECT_EQ(busy.failure(), SmtpFailure::Unreachable);
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});

    SMTPClass nobody;
    SmtpDialogue d = dialogue_for(server);  // its listener is closed now
    // Nothing accepts connections on that port any more, and the same 421 and Unreachable come
    // back with no server to check.
    EXPECT_EQ(nobody.start_dialogue(d), 421);
    EXPECT_EQ(nobody.failure(), SmtpFailure::Unreachable);
}

// A server that checks its recipients may take its time: every reply, RCPT
// TO's too, is awaited for the read time-out, and only a reply later than
// that ends the dialogue (with 0: no reply).
TEST(SmtpDialogueTest, RcptReplyIsAwaitedForTheReadTimeOut) {
    const struct {
        int read_timeout_ms, pause_ms;
        std::optional<int> result;
    } cases[] = {{2000, 600, std::nullopt}, {300, 1000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pause_ms);
        FakeServer server;
        envelope(server)
            .expect("RCPT TO: <bob@example.org>").pause(c.pause_ms).send("250 ok\r\n");
        server.start();
        {
            SMTPClass smtp;
            smtp.setreadtimeout(c.read_timeout_ms);
            EXPECT_EQ(smtp.start_dialogue(dialogue_for(server)), c.result);
            EXPECT_EQ(smtp.readtimeout(), c.read_timeout_ms);  // the configured wait stays for the next reply
            smtp.quit();
        }
        server.finish();
        EXPECT_EQ(server.errors(), Lines{});
    }
}

TEST(SmtpDialogueTest, AddressesAreCleanedIntoOneCommandLine) {
    FakeServer server;
    envelope(server)
        .expect("RCPT TO: <bob@example.orgRSET>").send("250 ok\r\n")
        .expect("RCPT TO: <carol@example.org>").send("250 ok\r\n");
    server.start();
    {
        SMTPClass smtp;
        SmtpDialogue d = dialogue_for(server);
        d.from = "Alice Example <alice@example.org>";  // MAIL FROM names only the bracketed address
        // The CR LF inside the first recipient is dropped, so "RSET" stays inside its address
        // instead of becoming a command line of its own. The empty recipient sends no RCPT TO. The
        // third recipient loses its spaces and display name.
        d.recipients = {"bob@example.org\r\nRSET", "", " Carol <carol@example.org> "};
        EXPECT_EQ(smtp.start_dialogue(d), std::nullopt);
        smtp.quit();
    }
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});

    SMTPClass smtp;  // a double quote without "<" is refused before anything is sent
    // The client is never connected, so the 0 comes from the address check alone.
    EXPECT_EQ(smtp.mail_from("\"Alice\" alice@example.org"), 0);
}

TEST(SmtpData, LongTextGoesInBlocksAndStaysTransparent) {
    // 2500 lines of 100 bytes; the lines that open the second and third block begin with a dot.
    std::string text;
    for (int i = 0; i < 2500; ++i) {
        std::string line = (i == 1024 || i == 2048) ? "." : "x";
        line += std::to_string(i);
        line.resize(98, 'y');
        text += line + "\r\n";
    }
    // 2500 lines of 100 bytes give 250000 bytes before any stuffing.
    ASSERT_EQ(text.size(), 250000u);
    FakeServer server;
    envelope(server)
        .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
        .expect("DATA").send("354 go ahead\r\n250 queued\r\n");
    server.start();
    int code = 0;
    auto traced = veskal::test::capture_output([&] {
        SMTPClass smtp;
        SmtpDialogue d = dialogue_for(server);
        d.trace = true;
        ASSERT_EQ(smtp.start_dialogue(d), std::nullopt);
        smtp.data(text, false);
        code = smtp.close_data_conversation();
        smtp.quit();
    });
    EXPECT_EQ(code, 250);
    std::size_t blocks = 0;
    for (std::size_t at = 0; (at = traced.text.find("Sending DATA block - size [102400] bytes", at)) != std::string::npos; ++at)
        ++blocks;
    EXPECT_EQ(blocks, 3u);

    Lines lines = data_lines(server.finish());
    ASSERT_EQ(lines.size(), 2501u);  // the text's lines, then the empty line before "."
    // Only the two dotted lines that open a block gain a second dot on the wire.
    EXPECT_EQ(lines[1024].substr(0, 6), "..1024");
    EXPECT_EQ(lines[2048].substr(0, 6), "..2048");
    std::string rebuilt;
    for (std::size_t i = 0; i < 2500; ++i)
        rebuilt += (i == 1024 || i == 2048 ? lines[i].substr(1) : lines[i]) + "\r\n";
    EXPECT_EQ(rebuilt, text);
}

TEST(SmtpData, NoReplyToTheEndOfDataGives554) {
    FakeServer server;
    envelope(server)
        .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
        .expect("DATA").send("354 go ahead\r\n").expect("Hello").expect(".");
    server.start();
    SMTPClass smtp;
    ASSERT_EQ(smtp.start_dialogue(dialogue_for(server)), std::nullopt);
    smtp.data("Hello", false);
    // The server reads the text and the dot but never replies, and that missing reply is reported
    // as 554.
    EXPECT_EQ(smtp.close_data_conversation(), 554);
    smtp.quit();
    smtp.close();
    server.finish();
    EXPECT_EQ(server.errors(), Lines{});
}
