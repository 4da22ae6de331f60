// The send action: reading the posted compose form, and the pages that
// report what the SMTP server answered.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/workdir.h"
#include "common/address.h"
#include "pages/send.h"
#include "support/scratch_dir.h"
#include "support/text_util.h"
#include "support/capture.h"
#include "support/cgi_process.h"
#include "support/fake_server.h"
#include "support/smtp_dialogue.h"
#include "support/page_fixture.h"
#include "support/test_certs.h"

using namespace veskal;
using veskal::test::capture_output;
using veskal::test::FakeServer;
using Fields = std::vector<std::pair<std::string, std::string>>;

namespace {

namespace fs = std::filesystem;

// Boundary used by every multipart body built here; kMultipart names it in the content type so
// read_send_form can split the body, and the refused-forms test shows a bare multipart type
// without it is rejected.
const std::string kBoundary = "----WebKitFormBoundaryS9";
const std::string kMultipart = "multipart/form-data; boundary=" + kBoundary;
const std::string kUrlEncoded = "application/x-www-form-urlencoded";

using veskal::test::contains;
using veskal::test::replace_all;

class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        veskal::test::sign_in(ctx_, dir_, "pop.example");
        ctx_.settings.SMTPServer = "127.0.0.1";
    }
    // Keeps a CONTENT_TYPE left in the process environment by one test from reaching the next.
    void TearDown() override {
        ::unsetenv("CONTENT_TYPE");
    }

    // The form as read, or the page that refused it.
    struct Read {
        SendForm form;
        // Everything read_send_form wrote while reading. The tests take an empty page to mean the
        // form was accepted, and a page holding "<b>...</b>" to name why it was refused.
        std::string page;
    };
    // The type goes both into the context and into the call, so read_send_form sees the same value
    // either way.
    Read read(const std::string& type, const std::string& body) {
        ctx_.env.cgi.content_type = type;
        Read result;
        // capture_output records what the lambda writes, which is how a refusal page is caught
        // without a real response.
        result.page = capture_output([&] { result.form = read_send_form(ctx_, body, type); }).text;
        return result;
    }
    Read read_multipart(const Fields& fields) { return read(kMultipart, veskal::test::multipart_body(kBoundary, fields)); }

    // Every test here expects send_form to finish its response (captured.ended); the page text is
    // returned so the caller can search it.
    std::string send(const SendForm& form) {
        auto captured = capture_output([&] { send_form(ctx_, form); });
        EXPECT_TRUE(captured.ended);
        return captured.text;
    }

    // Declared before dir_ and ctx_ so it is constructed first; SetUp copies its path into dir_.
    veskal::test::ScratchDir scratch_{"veskal-send"};
    fs::path dir_;
    RequestContext ctx_;
};

TEST_F(SendTest, MultipartFieldsBecomeTheMessage) {
    Read r = read_multipart({{"emto", "bob@example.org, carl@example.org"}, {"emcc", ""}, {"emsu", ""},
                             {"embc", "Team: dora@example.org, BOB@example.org;"}, {"text", "Hello\r\nBob"}});
    ASSERT_EQ(r.page, "");
    const OutgoingMessage& m = r.form.message;
    EXPECT_EQ(m.from, "ann@pop.example");     // no emfr: the user id qualified with the mail host
    EXPECT_EQ(m.subject, "No Subject");
    // One entry per address, each address once across the fields.
    EXPECT_EQ(m.to, (std::vector<std::string>{"bob@example.org", "carl@example.org"}));
    EXPECT_EQ(m.bcc, (std::vector<std::string>{"dora@example.org", "BOB@example.org"}));
    EXPECT_EQ(m.body, "Hello\r\nBob");
    EXPECT_EQ(m.server, "127.0.0.1");
    EXPECT_EQ(m.port, 25);
    EXPECT_TRUE(m.trailer);
    EXPECT_FALSE(r.form.url_encoded);

    // A 300-character From is cut to its first 260 characters, the same cap PostedTextIsUtf8 shows
    // for the subject. A Cc alone is enough for the recipient check.
    Read cut = read_multipart({{"emfr", std::string(300, 'f')}, {"emcc", "c@example.org"}, {"text", ""}});
    EXPECT_EQ(cut.form.message.from.size(), 260u);
    EXPECT_EQ(cut.form.message.cc, std::vector<std::string>{"c@example.org"});
}

// This route percent-decodes and turns "+" into a space: "Hi+there" gives "Hi there" and "%0D%0A"
// gives CRLF. The form records in url_encoded that it came this way.
TEST_F(SendTest, UrlEncodedFieldsAreDecoded) {
    Read r = read(kUrlEncoded, "emfr=ann%40example.org&emto=bob%40example.org&emsu=Hi+there&text=a%0D%0Ab");
    ASSERT_EQ(r.page, "");
    const OutgoingMessage& m = r.form.message;
    EXPECT_EQ(m.from, "ann@example.org");
    EXPECT_EQ(m.to, std::vector<std::string>{"bob@example.org"});
    EXPECT_TRUE(m.cc.empty());
    EXPECT_EQ(m.subject, "Hi there");
    EXPECT_EQ(m.body, "a\r\nb");
    EXPECT_TRUE(r.form.url_encoded);

    // Without emfr the user id is qualified as in a multipart post. An absent emsu, however,
    // leaves the subject empty here, where an empty emsu in the multipart case became "No
    // Subject".
    Read bare = read(kUrlEncoded, "emcc=c%40example.org&x=1");
    EXPECT_EQ(bare.form.message.from, "ann@pop.example");  // no emfr: as in a multipart post
    EXPECT_EQ(bare.form.message.subject, "");
}

// The form posts UTF-8, which goes on byte for byte; text that is not UTF-8
// came from an older page in Windows-1252 and is read so; "&#NNNN;" that a
// browser made of a character stays. A field is cut after 260 characters,
// never inside one.
TEST_F(SendTest, PostedTextIsUtf8) {
    // The typed text mixes two-, three- and four-byte UTF-8 sequences and several scripts, so a
    // pass shows each byte survived in the quoted display name, the subject and the body.
    const std::string typed = "Grüße – 日本語 Ελληνικά € 😀";
    Read r = read_multipart({{"emto", "\"" + typed + "\" <bob@example.org>"}, {"emsu", typed},
                             {"text", typed + "\r\n&#26085; stays"}});
    ASSERT_EQ(r.page, "");
    ASSERT_EQ(r.form.message.to.size(), 1u);
    // single_address parses the To entry again. Its display name equals typed, so the quotes came
    // off and nothing inside them changed.
    EXPECT_EQ(single_address(r.form.message.to[0])->name, typed);
    EXPECT_EQ(r.form.message.subject, typed);
    EXPECT_EQ(r.form.message.body, typed + "\r\n&#26085; stays");

    // Bytes that are not valid UTF-8 are read as Windows-1252: %FC, %DF and %80 come out as the ü,
    // ß and € the assertions expect, in UTF-8.
    Read old = read(kUrlEncoded, "emto=bob%40example.org&emsu=Gr%FC%DFe+%80&text=K%F6ln");
    EXPECT_EQ(old.form.message.subject, "Grüße €");
    EXPECT_EQ(old.form.message.body, "Köln");

    // The cap counts characters. 259 "s" plus two three-byte characters makes 261 characters, so
    // the last one is dropped. The subject keeps the first one whole: 260 characters, 262 bytes,
    // never cut at byte 260 inside it.
    Read cut = read_multipart({{"emto", "b@example.org"}, {"emsu", std::string(259, 's') + "日本"}, {"text", ""}});
    EXPECT_EQ(cut.form.message.subject, std::string(259, 's') + "日");
}

// Each case expects the message of the check that comes first. "embc=d" is no address, yet the
// page asks for To or Cc, so the recipient check comes before address parsing. A single-field
// url-encoded body, or any other type, gets the non-standard-format page. An empty group "Team:;"
// counts as no recipient. The quoted comma in "Doe, Jane" does not split that address, while each
// unreadable one is listed HTML-escaped.
TEST_F(SendTest, RefusedFormsInTheirOrder) {
    const std::string suffix = " - check your message and try again";
    struct Case {
        std::string type;
        std::string body;
        std::string message;
    } cases[] = {
        {kMultipart, veskal::test::multipart_body(kBoundary, {{"embc", "d@example.org"}, {"text", "t"}}),
         "To: or Cc: is required" + suffix},
        {kMultipart, veskal::test::multipart_body(kBoundary, {{"emto", "b@example.org"}}),
         "No message was entered" + suffix},
        {"multipart/form-data", veskal::test::multipart_body(kBoundary, {{"emto", "b"}, {"text", "t"}}),
         "Your browser hasn't submitted the data in a way I could understand"},
        {kUrlEncoded, "emto=b%40example.org", "Data was posted in non-standard format"},
        {kUrlEncoded, "embc=d&text=t", "To: or Cc: is required" + suffix},
        {kUrlEncoded, "emto=Team%3A%3B&embc=d%40example.org&text=t", "To: or Cc: is required" + suffix},
        // An address that does not read is named, escaped; nothing is sent.
        {kMultipart,
         veskal::test::multipart_body(kBoundary, {{"emto", "\"Doe, Jane\" <j@example.org>; bob"},
                                                  {"emcc", "<script>x</script>@"}, {"text", "t"}}),
         "These are not mail addresses:<br>bob<br>&lt;script&gt;x&lt;/script&gt;@<br>Nothing was sent" + suffix},
        {kUrlEncoded, "emto=a%40example.org%2C+b%40&text=t",
         "These are not mail addresses:<br>b@<br>Nothing was sent" + suffix},
        {"text/plain", "emto=b&text=t", "Data was posted in non-standard format"},
    };
    // SCOPED_TRACE labels any failure with the expected message, since the cases have no other
    // name.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_TRUE(contains(read(c.type, c.body).page, "<b>" + c.message + "</b>"));
    }
    std::string many;
    // One more distinct address than kMaxRecipients, so the count itself is what goes over.
    for (std::size_t i = 0; i <= kMaxRecipients; ++i) many += "u" + std::to_string(i) + "@example.org,";
    EXPECT_TRUE(contains(read_multipart({{"emto", many}, {"text", "t"}}).page,
                         "<b>A message goes to at most 100 recipients" + suffix + "</b>"));
}

// The local part must equal the user id's, compared without case, under any domain. A user id that
// has its own domain allows its local part anywhere. A display name is ignored and only the
// bracketed address counts, so a quoted name holding another address passes. A foreign bracketed
// address, a list, a second "@", an empty part or an empty user id fails.
TEST(SendFrom, OnlyTheUsersOwnAddresses) {
    struct Case {
        const char* from;
        const char* userid;
        bool allowed;
    } cases[] = {
        {"ann", "ann", true},
        {"ANN", "ann", true},
        {"ann@example.org", "ann", true},
        {"Ann@Other.Example", "ann", true},
        {"ann@veskal.test", "ann@example.org", true},
        {"ann@example.org", "ann@example.org", true},
        {"bob@example.org", "ann", false},
        {"anna@example.org", "ann", false},
        {"ann@", "ann", false},
        {"@example.org", "ann", false},
        {"ann@x@evil.example", "ann", false},
        {"ann@example.org <boss@evil.example>", "ann", false},
        {"Ann Example <ann@example.org>", "ann", true},    // a reply's From prefill
        {"\"boss@evil.example\" <ann@example.org>", "ann", true},
        {"Ann <boss@evil.example>", "ann", false},
        {"ann@example.org,boss@evil.example", "ann", false},
        {"", "ann", false},
        {"ann", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(from_allowed(c.from, c.userid), c.allowed) << c.from << " / " << c.userid;
}

TEST_F(SendTest, ForeignFromIsNotSent) {
    // Started with no script at all. The refused From must stop the send before any connection,
    // and finish() returning empty is taken as that proof.
    FakeServer server;  // must see no client
    server.start();
    SendForm form;
    form.message.server = "127.0.0.1";
    form.message.port = server.port();
    form.message.from = "boss@example.org";
    form.message.to = {"bob@example.org"};
    form.message.body = "Hi";
    EXPECT_TRUE(contains(send(form), "The From address must be your own user id or an address of your user name"));
    EXPECT_TRUE(server.finish().empty());
}

TEST_F(SendTest, PagesReportTheServersAnswer) {
    // form_for fixes helo_name so the fake servers can expect an exact HELO line. Otherwise it
    // leaves a bare SendForm, which the accepting script below shows greets with HELO rather than
    // EHLO.
    auto form_for = [](int port, bool url_encoded) {
        SendForm form;
        form.url_encoded = url_encoded;
        form.message.server = "127.0.0.1";
        form.message.port = port;
        form.message.helo_name = "client.test";
        form.message.from = "ann@example.org";
        form.message.to = {"bob@example.org"};
        form.message.body = "Hi";
        return form;
    };
    // Refused recipients: RSET, nothing sent, and the page names each with the reply.
    for (bool url_encoded : {false, true}) {
        FakeServer refusing;
        veskal::test::rcpt_replies(refusing, "ann@example.org",
                                   {{"bob@example.org", "550 <b>no</b> such user\r\n"},
                                    {"carl@example.org", "250 ok\r\n"},
                                    {"dora@example.org", "450-greylisted\r\n450 try later\r\n"}});
        refusing.start();
        SendForm form = form_for(refusing.port(), url_encoded);
        form.message.to = {"bob@example.org", "carl@example.org"};
        form.message.bcc = {"dora@example.org"};
        EXPECT_TRUE(contains(send(form),
                             "<b>Message send failed: The SMTP server 127.0.0.1 on port " +
                                 std::to_string(refusing.port()) +
                                 " refused these recipients, so the message was sent to nobody:"
                                 "<br>bob@example.org - 550 &lt;b&gt;no&lt;/b&gt; such user"
                                 "<br>dora@example.org - 450-greylisted 450 try later</b>"));
        refusing.finish();
        // An empty errors() shows the client did what the script expects after the refusals.
        EXPECT_EQ(refusing.errors(), std::vector<std::string>{});
    }

    // Nothing listens there.
    EXPECT_TRUE(contains(send(form_for(veskal::test::free_port(), false)), "(SMTP Code 421)"));

    // The script answers DATA with 354 and 250 in one write and expects nothing more, so the test
    // checks the success page, not the message text.
    FakeServer accepting;
    accepting.send("220 fake\r\n").expect("HELO client.test").send("250 hello\r\n")
        .expect("MAIL FROM: <ann@example.org>").send("250 ok\r\n")
        .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
        .expect("DATA").send("354 go ahead\r\n250 queued\r\n");
    accepting.start();
    std::string page = send(form_for(accepting.port(), false));
    EXPECT_TRUE(contains(page, "<title>Alert - Send Success</title>")) << page;
    EXPECT_TRUE(contains(page, "<b>The message was sent successfully<br><br>"));
    EXPECT_TRUE(contains(page, "<a href=\"http://h/v.cgi?action=inbox&start=0&sess="));
    accepting.finish();
}

// A send that fails before any message goes out says why, naming the server,
// instead of a bare SMTP code; the password shows nowhere.
TEST_F(SendTest, SecureSendingFailuresNameTheServer) {
    // One shared PKI gives the CA file every case trusts and the self-signed certificate the last
    // case serves.
    const veskal::test::TestPki& pki = veskal::test::TestPki::get();
    struct Case {
        const char* name;
        Security security;
        std::function<void(FakeServer&)> script;
        const char* page;
    };
    // An EHLO reply offering AUTH PLAIN and LOGIN but no STARTTLS, shared by the first two cases.
    const std::string ehlo = "250-fake\r\n250-AUTH PLAIN LOGIN\r\n250 SIZE 1000\r\n";
    // Each script stops where the client must give up. STARTTLS is required but not offered, so
    // the client quits before any AUTH. A 535 to AUTH PLAIN ends in QUIT, as does an EHLO without
    // AUTH. A self-signed certificate ends the TLS handshake.
    const Case cases[] = {
        {"no STARTTLS", Security::StartTls,
         [&](FakeServer& s) { s.send("220 fake\r\n").expect("EHLO client.test").send(ehlo).expect("QUIT"); },
         "Message send failed: Secure connection refused: the SMTP server 127.0.0.1 on port PORT does not offer "
         "STARTTLS, and the password is not sent without it"},
        {"login refused", Security::None,
         [&](FakeServer& s) {
             // The AUTH PLAIN line the client builds from auth_user and auth_password. The loop's
             // last check makes sure this encoded credential never reaches the page.
             s.send("220 fake\r\n").expect("EHLO client.test").send(ehlo).expect("AUTH PLAIN AGFubgBwdw==");
             s.send("535 5.7.8 Authentication credentials invalid\r\n").expect("QUIT");
         },
         "Message send failed: The SMTP server 127.0.0.1 on port PORT refused the login "
         "(535 5.7.8 Authentication credentials invalid)"},
        {"no login offered", Security::None,
         [&](FakeServer& s) {
             s.send("220 fake\r\n").expect("EHLO client.test").send("250-fake\r\n250 SIZE 1000\r\n").expect("QUIT");
         },
         "Message send failed: The SMTP server 127.0.0.1 on port PORT offers no login by AUTH PLAIN or LOGIN"},
        {"self-signed", Security::Tls, [&](FakeServer& s) { s.tls(pki.self_signed); },
         "Message send failed: The certificate of the SMTP server 127.0.0.1 on port PORT is not trusted: "
         "self-signed certificate"},
    };
    for (const Case& c : cases) {
        FakeServer server;
        c.script(server);
        server.start();
        SendForm form;
        OutgoingMessage& m = form.message;
        m.server = "127.0.0.1";
        m.port = server.port();
        m.helo_name = "client.test";
        m.from = "ann@example.org";
        m.to = {"bob@example.org"};
        m.body = "Hi";
        m.security = c.security;
        m.tls.ca_file = pki.ca;
        // Login is turned on with ann and pw, so every case reaches the point where a password
        // would be sent.
        m.authenticate = true;
        m.auth_user = "ann";
        m.auth_password = "pw";
        const std::string page = send(form);
        server.finish();
        // The client gives up the handshake with a certificate it does not trust.
        if (c.security != Security::Tls) {
            EXPECT_TRUE(server.errors().empty()) << c.name << ": " << ::testing::PrintToString(server.errors());
        }
        // replace_all turns the word PORT in the expected text into the port this server got.
        EXPECT_TRUE(contains(page, replace_all(c.page, "PORT", std::to_string(server.port())))) << c.name << "\n" << page;
        EXPECT_FALSE(contains(page, "AGFubgBwdw==")) << c.name;
    }
}

// The form becomes a message that goes out as the settings say: secured, and
// logged in with the session's own login.
TEST_F(SendTest, MessagesCarryTheConnectionSettings) {
    const Fields fields = {{"emto", "bob@example.org"}, {"text", "Hi"}};
    Read plain = read_multipart(fields);
    // Port 25 under automatic security gives STARTTLS. With SMTPAuth at its default, the message
    // logs in with the session's own user id and password.
    EXPECT_EQ(plain.form.message.security, Security::StartTls);  // port 25
    EXPECT_TRUE(plain.form.message.authenticate);
    EXPECT_EQ(plain.form.message.auth_user, "ann");
    EXPECT_EQ(plain.form.message.auth_password, "pw");

    // Port 465 alone switches to implicit TLS. The CA file is carried into the message's TLS
    // options, and SMTPAuth false turns the login off.
    ctx_.settings.SMTPPort = 465;
    ctx_.settings.SMTPAuth = false;
    ctx_.settings.TLSCAFile = "/etc/private-ca.pem";
    Read implicit = read_multipart(fields);
    EXPECT_EQ(implicit.form.message.security, Security::Tls);
    EXPECT_FALSE(implicit.form.message.authenticate);
    EXPECT_EQ(implicit.form.message.tls.ca_file, "/etc/private-ca.pem");

    // An explicit "none" wins over the port's automatic choice.
    ctx_.settings.SMTPSecurity = "none";
    EXPECT_EQ(read_multipart(fields).form.message.security, Security::None);
}

}  // namespace
