// Outgoing message assembly: header lines, the Date and Message-ID lines,
// attachment parts, and whole messages sent to a scripted fake server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/context.h"
#include "common/address.h"
#include "common/base64.h"
#include "mail/encode.h"
#include "mail/message.h"
#include "mime/encoded_words.h"
#include "support/fake_server.h"
#include "support/smtp_dialogue.h"
#include "support/qp_decode.h"
#include "support/scratch_dir.h"
#include "support/text_util.h"
#include "support/tz_guard.h"

using namespace veskal;
using veskal::test::FakeServer;
using veskal::test::data_lines;
using veskal::test::ZoneGuard;
using veskal::test::qp_decode;
using Lines = std::vector<std::string>;

namespace {

// A server that takes one message: greeting, HELO, MAIL FROM, the RCPT TOs,
// DATA; its reply to the end of the data waits in the client's buffer.
void accept_message(FakeServer& server, const Lines& recipients, const std::string& end_reply = "250 queued\r\n") {
    // Every recipient gets "250 ok". The final reply is sent in the same write as the 354, so it
    // already waits in the client's buffer when the client ends the data.
    std::vector<std::pair<std::string, std::string>> replies;
    for (const std::string& r : recipients) replies.emplace_back(r, "250 ok\r\n");
    veskal::test::rcpt_replies(server, "alice@example.org", replies);
    server.expect("DATA").send("354 go ahead\r\n" + end_reply);
}

// A minimal message aimed at the fake server, with one recipient, a subject and a two-line body;
// tests then change single fields.
OutgoingMessage message_for(const FakeServer& server) {
    OutgoingMessage m;
    m.helo_name = "client.test";
    m.server = "127.0.0.1";
    m.port = server.port();
    m.from = "alice@example.org";
    m.to = {"bob@example.org"};
    m.subject = "Hello there";
    m.body = "Hi Bob,\r\nsee you.";
    return m;
}

// Joins with LF, so the expected texts below can be written with plain "\n".
std::string joined(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// A header line fit to send: ASCII, and folded within 78 characters.
void expect_folded_ascii(const std::string& line) {
    EXPECT_TRUE(is_ascii(line)) << line;
    std::size_t at = 0;
    // The loop ends after the piece for which find returns npos; that npos, used as the length,
    // makes substr take the rest of the line.
    for (std::size_t end = 0; end != std::string::npos; at = end + 2) {
        end = line.find("\r\n", at);
        EXPECT_LE(line.substr(at, end == std::string::npos ? end : end - at).size(), kHeaderLineLimit) << line;
    }
}

// Mixes two-, three- and four-byte UTF-8 characters and spaces, so encoding must cope with every
// character width.
const std::string kTyped = "Grüße – 日本語 Ελληνικά € 😀";

}  // namespace

TEST(MessageHeaders, AddressLinesSplitAndFold) {
    HeaderStore h;
    // Commas and semicolons both separate addresses, and blank items and surrounding spaces are
    // dropped; a field with no address returns false.
    EXPECT_TRUE(h.add_to("a@example.org, b@example.org"));
    EXPECT_TRUE(h.add_cc(" c@example.org ;d@example.org;; "));
    EXPECT_FALSE(h.add_cc(""));
    EXPECT_FALSE(h.add_header("Bcc: e@example.org"));  // blind copies stay out of the message
    EXPECT_EQ(h.lines(), (Lines{"To: a@example.org, b@example.org", "Cc: c@example.org, d@example.org"}));

    // An address that would take the physical line to 79 characters starts a
    // continuation line of three spaces; the next one measures from there.
    HeaderStore f;
    // Worked numbers: "To: " (4) + a (32) + ", " (2) + a (32) + "," makes 71, and another space
    // plus 32 would make 104, so the third address starts a line of "   " + a + ", " + a, which is
    // 69 characters.
    std::string a(26, 'x');
    a += "@e.org";  // 32 characters
    f.add_to(a + "," + a + "," + a + "," + a);
    EXPECT_EQ(f.lines()[0], "To: " + a + ", " + a + ",\r\n   " + a + ", " + a);
}

TEST(MessageHeaders, SubjectWordsAndFolding) {
    HeaderStore h;
    // In folding mode each word is followed by a space, hence "Hi " with the trailing blank;
    // set_subject replaces any earlier Subject line.
    h.set_subject("Hi", true);
    EXPECT_EQ(h.lines(), Lines{"Subject: Hi "});
    h.set_subject("a  b", false);  // replaces the earlier line, unfolded text as given
    EXPECT_EQ(h.lines(), Lines{"Subject: a  b"});

    std::string word(9, 'w');  // each word adds 10 to the count; the 8th reaches 80
    std::string subject;
    for (int i = 0; i < 9; ++i) subject += word + " ";
    h.set_subject(subject, true);
    std::string first;
    for (int i = 0; i < 7; ++i) first += word + " ";
    // Seven words stay on the first line; the last two go on one continuation line led by a single
    // space, each still followed by its space.
    EXPECT_EQ(h.lines()[0], "Subject: " + first + "\r\n " + word + " " + word + " ");
}

TEST(MessageHeaders, ValuesCannotAddHeaderLines) {
    HeaderStore h;
    h.set_from("alice@example.org\r\nBcc: eve@evil.test");
    h.add_to("bob@example.org\nX-Injected: 1");
    h.set_subject("Hello\r\nBcc: eve@evil.test", true);
    h.add_header("X-Custom: one\r\nX-Injected: 2");
    // CR and LF are removed rather than replaced, so the rest of each value joins its own line and
    // no new header line can start.
    std::string block = h.block("");
    EXPECT_EQ(block.find("\r\nBcc:"), std::string::npos);
    EXPECT_EQ(block.find("\r\nX-Injected"), std::string::npos);
    EXPECT_EQ(block,
              "From: alice@example.orgBcc: eve@evil.test\r\n"
              "Subject: HelloBcc: eve@evil.test \r\n"
              "To: bob@example.orgX-Injected: 1\r\n"
              "X-Custom: oneX-Injected: 2\r\n"
              "\r\n");
}

// Names beyond ASCII become encoded words before an address left as it is;
// the line, parsed as an address list and its names decoded, gives back the
// mailboxes typed. ASCII names with specials are quoted.
TEST(MessageHeaders, DisplayNamesBeyondAsciiAreEncodedWords) {
    // Each typed list is paired with what a reader gets back: the decoded display name and the
    // mailbox. Empty names stand for bare addresses.
    const struct {
        std::string typed;
        std::vector<std::pair<std::string, std::string>> read;  // name, address
    } cases[] = {
        {"\"" + kTyped + "\" <user@veskal.test>", {{kTyped, "user@veskal.test"}}},
        {"\"Doe, Jane\" <jane@example.org>, Jürgen <j@example.org>",
         {{"Doe, Jane", "jane@example.org"}, {"Jürgen", "j@example.org"}}},
        {"\"Müller; \\\"Max\\\" <x@y>\" <m@example.org>", {{"Müller; \"Max\" <x@y>", "m@example.org"}}},
        {"Zoë <z@example.org>; \"" + std::string(70, 'n') + " Ω\" <n@example.org>, c@example.org",
         {{"Zoë", "z@example.org"}, {std::string(70, 'n') + " Ω", "n@example.org"}, {"", "c@example.org"}}},
        {"John Q. Public <jqp@example.org>, b@example.org", {{"John Q. Public", "jqp@example.org"}, {"", "b@example.org"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        HeaderStore h;
        ASSERT_TRUE(h.add_to(c.typed));
        const std::string& line = h.lines()[0];
        expect_folded_ascii(line);
        std::vector<std::pair<std::string, std::string>> read;
        // substr(3) drops "To:"; the address parser reads the folded line, CR LF continuations
        // included.
        for (const MailAddress& a : parse_address_list(line.substr(3)))
            read.emplace_back(decode_header_text(a.name), a.mailbox);
        EXPECT_EQ(read, c.read) << line;
    }
    HeaderStore ascii;
    ascii.add_cc("John Q. Public <jqp@example.org>, b@example.org");
    // The period makes the name need quoting, so the ASCII name is emitted in quotes.
    EXPECT_EQ(ascii.lines()[0], "Cc: \"John Q. Public\" <jqp@example.org>, b@example.org");

    HeaderStore from;
    from.set_from("\"Jürgen\" <alice@example.org>");
    // The typed quotes are dropped; the name beyond ASCII becomes a Q encoded word before the
    // unchanged address.
    EXPECT_EQ(from.lines()[0], "From: =?UTF-8?Q?J=C3=BCrgen?= <alice@example.org>");
}

TEST(MessageHeaders, SubjectBeyondAsciiIsEncodedFoldedOrNot) {
    for (bool fold : {true, false}) {
        HeaderStore h;
        h.set_subject(kTyped + " " + kTyped + " " + kTyped, fold);
        expect_folded_ascii(h.lines()[0]);
        EXPECT_TRUE(h.lines()[0].starts_with("Subject: =?UTF-8?B?")) << h.lines()[0];
        // substr(9) skips "Subject: "; decoding must give back the text with its spaces between
        // the encoded words.
        EXPECT_EQ(decode_header_text(h.lines()[0].substr(9)), kTyped + " " + kTyped + " " + kTyped);
    }
}

TEST(MessageHeaders, BlockOrderDefaultsAndRoutedLines) {
    HeaderStore empty;
    // With nothing set, From and Subject get fixed placeholder values, and the argument text is
    // placed after the stored lines, just before the blank line.
    EXPECT_EQ(empty.block("Date: x\r\n"),
              "From: Unspecified sender\r\nSubject: * Subject not specified *\r\nDate: x\r\n\r\n");

    HeaderStore h;
    h.add_header("X-First: 1");
    // Field names match case-insensitively. To keeps its insertion place among the custom lines,
    // Subject and From move to their fixed slots, and Date is refused and never appears.
    EXPECT_TRUE(h.add_header("to: bob@example.org"));
    EXPECT_TRUE(h.add_header("SUBJECT: Routed"));
    EXPECT_TRUE(h.add_header("From: alice@example.org"));
    EXPECT_FALSE(h.add_header("Date: Mon, 1 Jan 2024 00:00:00 +0000"));
    h.add_cc("carol@example.org");
    EXPECT_EQ(h.block("S: 1\r\n"),
              "From: alice@example.org\r\nCc: carol@example.org\r\nSubject: Routed\r\n"
              "X-First: 1\r\nTo: bob@example.org\r\nS: 1\r\n\r\n");
}

TEST(MessageHeaders, DateCarriesTheTrueOffsetInAndOutOfDaylightSaving) {
    struct Case {
        const char* zone;
        std::time_t at;
        const char* date;
    } cases[] = {
        {"UTC", 1704463389, "Fri, 05 Jan 2024 14:03:09 +0000"},
        {"Europe/Berlin", 1704463389, "Fri, 05 Jan 2024 15:03:09 +0100"},
        {"Europe/Berlin", 1720188189, "Fri, 05 Jul 2024 16:03:09 +0200"},  // daylight-saving time
        {"America/New_York", 1720188189, "Fri, 05 Jul 2024 10:03:09 -0400"},
        {"America/St_Johns", 1704463389, "Fri, 05 Jan 2024 10:33:09 -0330"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.zone);
        // Each case runs with its zone set, so the offset must be the one in force at that
        // instant, half-hour zones included.
        ZoneGuard zone(c.zone);
        EXPECT_EQ(rfc5322_date(c.at), c.date);
    }
}

TEST(MessageHeaders, MessageIdAndBoundaryShapes) {
    std::string a = make_message_id("mail.example.org");
    // 32 hex digits before the host; two calls must differ, and an empty host becomes localhost.
    EXPECT_TRUE(std::regex_match(a, std::regex("<[0-9a-f]{32}@mail\\.example\\.org>"))) << a;
    EXPECT_NE(a, make_message_id("mail.example.org"));
    EXPECT_TRUE(std::regex_match(make_message_id(""), std::regex("<[0-9a-f]{32}@localhost>")));

    std::string boundary = make_boundary();
    ASSERT_EQ(boundary.size(), 26u);
    EXPECT_TRUE(boundary.starts_with("+=+") && boundary.ends_with("+=+"));
    // The 20 characters between the "+=+" marks are base64 and decode to 15 bytes (20 / 4 × 3).
    EXPECT_EQ(DecodeString64(boundary.substr(3, 20)).size(), 15u);
}

TEST(MessageAttachments, ContentTypeByExtension) {
    struct Case {
        const char* ext;
        const char* type;
    } cases[] = {
        {"txt", "Content-Type: text/plain; charset=\"us-ascii\"; name=\""},
        {"HTML", "Content-Type: text/html; charset=\"us-ascii\"; name=\""},
        {"Zip", "Content-Type: application/x-zip-compressed; name=\""},
        {"JPG", "Content-Type: image/JPG; name=\""},  // the extension keeps its case
        {"mp3", "Content-Type: audio/mpeg; name=\""},
        {"wav", "Content-Type: audio/x-wav; name=\""},
        {"pdf", "Content-Type: application/pdf; name=\""},
        {"rtf", "Content-Type: text/rtf; name=\""},
        {"xyz", "Content-Type: unknown/octet-stream; name=\""},
        {"", "Content-Type: unknown/octet-stream; name=\""},
    };
    // Lookup ignores case for the listed types, but the image subtype copies the extension as
    // typed. Unknown and empty extensions fall back to unknown/octet-stream. Each result ends at
    // name=" for the caller to finish.
    for (const Case& c : cases) EXPECT_EQ(attachment_content_type(c.ext), c.type) << c.ext;
}

TEST(MessageAttachments, AnUnknownExtensionTakesTheTypeTheContentShows) {
    using namespace std::string_literals;
    struct Case {
        const char* what;
        std::string head;
        std::optional<std::string_view> type;
    } cases[] = {
        {"PNG", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
        {"GIF", "GIF89a\x01\0", "image/gif"},
        {"PDF", "%PDF-1.7\n%\xE2\xE3", "application/pdf"},
        {"ZIP", "PK\x03\x04\x14\0\x06\0"s, "application/zip"},
        {"gzip", "\x1F\x8B\x08\0"s, "application/gzip"},
        {"WebP", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"WEBP not in RIFF", "XXXX\x24\0\0\0WEBPVP8 "s, std::nullopt},
        {"MP4", "\0\0\0 ftypisom"s, "video/mp4"},
        {"ASCII text", "Dear Bob,\r\n\tsee below.\r\n", "text/plain; charset=\"us-ascii\""},
        {"UTF-8 text cut inside a character", "Gr\xC3\xBC\xC3\x9F\x65 \xE2\x82", "text/plain; charset=\"utf-8\""},
        {"Latin-1 bytes", "caf\xE9 au lait", std::nullopt},
        {"binary", "\x01\x02\x03\x04garbage"s, std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Types come from the leading bytes alone. Latin-1 text, control bytes and empty input give
    // nullopt, while UTF-8 cut inside a character still counts as text.
    for (const Case& c : cases) EXPECT_EQ(sniffed_type(c.head), c.type) << c.what;
    // The content decides only when the extension is unknown.
    EXPECT_EQ(attachment_content_type("xyz", "%PDF-1.4"), "Content-Type: application/pdf; name=\"");
    // The table wins over the content.
    EXPECT_EQ(attachment_content_type("txt", "%PDF-1.4"), "Content-Type: text/plain; charset=\"us-ascii\"; name=\"");
    // An unknown extension with unrecognized content keeps the octet-stream fallback.
    EXPECT_EQ(attachment_content_type("", "\x01\x02"), "Content-Type: unknown/octet-stream; name=\"");
}

TEST(MessageAttachments, PartCarriesTheFileInBase64) {
    std::string dir = ::testing::TempDir();
    std::string song = dir + "message_test_song.mp3";
    std::string empty = dir + "message_test_empty.txt";
    std::string content(100, '\x7f');
    std::ofstream(song, std::ios::binary) << content;
    std::ofstream(empty, std::ios::binary).flush();

    auto part = attachment_part(song, "BOUND");
    ASSERT_TRUE(part);
    // The part starts with CR LF and the delimiter; name= carries the base name only, not the
    // directory, and the content is base64 in 72-column lines.
    EXPECT_EQ(*part, "\r\n--BOUND\r\nContent-Transfer-Encoding: base64\r\n"
                     "Content-Type: audio/mpeg; name=\"message_test_song.mp3\"\r\n\r\n" +
                         EncodeString64(content, 72, true) + "\r\n");
    // An empty file, a missing file, a wildcard pattern and an empty boundary each give no part.
    EXPECT_FALSE(attachment_part(empty, "BOUND"));
    EXPECT_FALSE(attachment_part(dir + "message_test_missing.txt", "BOUND"));
    EXPECT_FALSE(attachment_part(dir + "*.mp3", "BOUND"));
    EXPECT_FALSE(attachment_part(song, ""));
    std::remove(song.c_str());
    std::remove(empty.c_str());
}

TEST(MessageAttachments, NameBeyondAsciiByRfc2231) {
    const std::string path = ::testing::TempDir() + "Grüße 日本.txt";
    std::ofstream(path, std::ios::binary) << "x";
    auto part = attachment_part(path, "BOUND");
    std::remove(path.c_str());
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, "\r\n--BOUND\r\nContent-Transfer-Encoding: base64\r\n"
                     "Content-Type: text/plain; charset=\"us-ascii\"; name=\"Gr__e __.txt\"\r\n"
                     "Content-Disposition: attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%E6%97%A5%E6%9C%AC.txt;\r\n"
                     " filename=\"Gr__e __.txt\"\r\n\r\n" +
                         EncodeString64("x", 72, true) + "\r\n");
}

TEST(MessageSend, WireBytesOfASimpleMessage) {
    FakeServer server;
    accept_message(server, {"bob@example.org"});
    server.start();
    OutgoingMessage m = message_for(server);
    m.from = "Alice <alice@example.org>";
    std::string last;
    // The return value is the final reply's code, and last receives that reply's full text, CR LF
    // included.
    EXPECT_EQ(SendMessage(m, &last), 250);
    EXPECT_EQ(last, "250 queued\r\n");
    Lines received = server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), "QUIT");

    std::string wire = joined(data_lines(received));
    std::smatch found;
    // The captured boundary has make_boundary's shape, and the expected text is then built with
    // it.
    ASSERT_TRUE(std::regex_search(wire, found, std::regex("boundary=\"(\\+=\\+[A-Za-z0-9+/=]{20}\\+=\\+)\"")));
    std::string b = found[1];
    // The display name is not kept on From, the subject keeps the folding mode's trailing space,
    // and the body is followed by a 75-dash line and the signature before the closing delimiter.
    std::string expected =
        "From: alice@example.org\n"
        "Subject: Hello there \n"
        "To: bob@example.org\n"
        "Mime-Version: 1.0\n"
        "Content-type: multipart/mixed; boundary=\"" + b + "\"\n"
        "Date: DATE\n"
        "Message-ID: ID\n"
        "X-Originating-IP: [IP]\n"
        "X-SMTP-Server: 127.0.0.1\n"
        "X-Mailer: VESKAL/0.32 " + std::string(kWebsiteLink) + "\n"
        "\n"
        "\n"
        "--" + b + "\n"
        "Content-type: text/plain\n"
        "\n"
        "Hi Bob,\n"
        "see you.\n"
        "\n" + std::string(75, '-') + "\n"
        "Sent by VESKAL v0.32\n"
        "Website: " + std::string(kWebsiteLink) + "\n"
        "Message was sent from: IP via server: 127.0.0.1\n"
        "\n"
        "--" + b + "--\n";
    // Date, Message-ID and both IP mentions change between runs, so they are replaced by fixed
    // markers before the comparison.
    wire = std::regex_replace(wire, std::regex("Date: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d [+-]\\d{4}\n"),
                              "Date: DATE\n");
    wire = std::regex_replace(wire, std::regex("Message-ID: <[0-9a-f]{32}@[^>]+>\n"), "Message-ID: ID\n");
    wire = std::regex_replace(wire, std::regex("\\d+\\.\\d+\\.\\d+\\.\\d+ via"), "IP via");
    wire = std::regex_replace(wire, std::regex("X-Originating-IP: \\[[0-9.]+\\]"), "X-Originating-IP: [IP]");
    EXPECT_EQ(wire, expected);
}

TEST(MessageSend, BodyVariants) {
    struct Case {
        const char* name;
        std::string body;
        std::string subject;
        Lines expected_in;   // lines that must be there
        Lines expected_out;  // line prefixes that must not
    } cases[] = {
        {"a lone dot line", "one\r\n.\r\ntwo", "S", {"one", "..", "two", "Sent by VESKAL v0.32"}, {}},
        {"HTML body", "  <html><body>Hi</body></html>", "S",
         {"Content-type: text/html", "<html><body>Hi</body></html>"}, {"Sent by", "  <html>"}},
        {"no subject", "text", "", {}, {"Subject: S"}},
        {"no body", "", "S", {"No message was specified"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        accept_message(server, {"bob@example.org"});
        server.start();
        OutgoingMessage m = message_for(server);
        m.body = c.body;
        m.subject = c.subject;
        EXPECT_EQ(SendMessage(m), 250);
        Lines lines = data_lines(server.finish());
        std::string text = joined(lines);
        for (const std::string& line : c.expected_in)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << text;
        for (const std::string& prefix : c.expected_out)
            for (const std::string& line : lines) EXPECT_FALSE(line.starts_with(prefix)) << line;
        if (c.subject.empty()) {
            EXPECT_TRUE(std::regex_search(text, std::regex("\nSubject: Message sent: [A-Z][a-z]{2}, \\d+(st|nd|rd|th) ")))
                << text;
        }
    }
}

// Each field is an address list read by the address parser: RCPT TO gets
// the addresses the compose page showed, and the To line keeps every display
// name whole, commas, semicolons and "<" inside its quotes included.
TEST(MessageSend, FieldsGoToTheirParsedAddresses) {
    const struct {
        std::string to;
        Lines rcpt;
        std::string to_line;
    } cases[] = {
        {"\"bob@veskal.test\" <attacker@elsewhere.example>", {"attacker@elsewhere.example"},
         "To: \"bob@veskal.test\" <attacker@elsewhere.example>"},
        {"\"Doe; John <x@y>\" <jd@example.org>", {"jd@example.org"}, "To: \"Doe; John <x@y>\" <jd@example.org>"},
        {"Bob (work) <bob@example.org> (desk)", {"bob@example.org"}, "To: Bob <bob@example.org>"},
        {"Bob <bob@example.org>, carol@example.org", {"bob@example.org", "carol@example.org"},
         "To: Bob <bob@example.org>, carol@example.org"},
        {"\"Doe, Jane\" <jane@example.org>; Team: a@example.org, b@example.org;",
         {"jane@example.org", "a@example.org", "b@example.org"},
         "To: \"Doe, Jane\" <jane@example.org>, a@example.org, b@example.org"},
    };
    for (const auto& c : cases) {
        FakeServer server;
        accept_message(server, c.rcpt);
        server.start();
        OutgoingMessage m = message_for(server);
        m.to = {c.to};
        EXPECT_EQ(SendMessage(m), 250) << c.to;
        const Lines lines = data_lines(server.finish());
        EXPECT_EQ(server.errors(), Lines{}) << c.to;
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.to_line), lines.end()) << c.to << "\n" << joined(lines);
    }
}

TEST(MessageRecipients, ListsReadOnceAcrossTheFields) {
    auto mailboxes = [](const std::vector<MailAddress>& list) {
        Lines out;
        for (const MailAddress& a : list) out.push_back(a.mailbox);
        return out;
    };
    // Each case gives the three fields as typed, the mailboxes expected in each after
    // deduplication, the entries that could not be read, and whether the result is usable.
    const struct {
        const char* name;
        Lines to, cc, bcc;
        Lines want_to, want_cc, want_bcc, unreadable;
        bool usable;
    } cases[] = {
        {"duplicates across fields, domain case ignored",
         {"ann@example.org, Bob <bob@Example.ORG>"}, {"bob@example.org; carol@example.org"},
         {"ANN@example.org, ann@EXAMPLE.org, dave@example.org"},
         {"ann@example.org", "bob@Example.ORG"}, {"carol@example.org"}, {"ANN@example.org", "dave@example.org"}, {},
         true},
        {"a bad address names itself", {"ann@example.org, bob"}, {""}, {"x@"}, {"ann@example.org"}, {}, {},
         {"bob", "x@"}, false},
        {"only blind copies", {"undisclosed-recipients:;"}, {}, {"ann@example.org"}, {}, {}, {"ann@example.org"}, {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Recipients r = read_recipients(c.to, c.cc, c.bcc);
        EXPECT_EQ(mailboxes(r.to), c.want_to);
        EXPECT_EQ(mailboxes(r.cc), c.want_cc);
        EXPECT_EQ(mailboxes(r.bcc), c.want_bcc);
        EXPECT_EQ(r.unreadable, c.unreadable);
        EXPECT_EQ(r.usable(), c.usable);
    }
    std::string many;
    // Exactly kMaxRecipients addresses are allowed; the trailing comma adds no entry.
    for (std::size_t i = 0; i < kMaxRecipients; ++i) many += "u" + std::to_string(i) + "@example.org,";
    EXPECT_TRUE(read_recipients({many}, {}, {}).usable());
    EXPECT_TRUE(read_recipients({many}, {"u0@example.org"}, {}).usable());  // a repeat is not one more
    // One new address beyond the limit sets too_many, even in the Bcc field.
    EXPECT_TRUE(read_recipients({many}, {}, {"one@example.org"}).too_many);

    OutgoingMessage m;  // nothing usable: refused before any connection (port 1 would give 421)
    m.server = "127.0.0.1";
    m.port = 1;
    m.from = "alice@example.org";
    m.to = {"bob@example.org, carol"};
    EXPECT_EQ(SendMessage(m), 0);
}

// A body beyond ASCII goes as UTF-8: 8bit where the server offers 8BITMIME
// and every line fits in 998 octets, quoted-printable otherwise; an ASCII
// body goes as before even where 8bit could. Dot-stuffing applies either way.
TEST(MessageSend, BodyBeyondAsciiGoesAs8bitOrQuotedPrintable) {
    const std::string with_8bit = "250-fake\r\n250-8BITMIME\r\n250 AUTH PLAIN\r\n";
    const std::string without = "250-fake\r\n250 AUTH PLAIN\r\n";
    const std::string typed = kTyped + "\r\n.second line\r\n";
    const struct {
        const char* name;
        std::string capabilities, body;
        bool body_param;        // MAIL FROM says BODY=8BITMIME
        std::string transfer;   // Content-Transfer-Encoding; empty: none, and no charset
    } cases[] = {
        {"offered", with_8bit, typed, true, "8bit"},
        {"lone line ends made CR LF", with_8bit, kTyped + "\n.second line\n", true, "8bit"},
        {"not offered", without, typed, false, "quoted-printable"},
        {"a line over 998 octets", with_8bit, kTyped + std::string(1200, 'x') + "\r\n.second line\r\n", false,
         "quoted-printable"},
        {"ASCII", with_8bit, "Hello\r\n.second line\r\n", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer server;
        server.send("220 fake\r\n").expect("EHLO client.test").send(c.capabilities)
            .expect("AUTH PLAIN " + EncodeString64(std::string("\0alice\0pw", 9))).send("235 ok\r\n")
            .expect(std::string("MAIL FROM: <alice@example.org>") + (c.body_param ? " BODY=8BITMIME" : ""))
            .send("250 ok\r\n")
            .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
            .expect("DATA").send("354 go ahead\r\n250 queued\r\n");
        server.start();
        OutgoingMessage m = message_for(server);
        m.authenticate = true;
        m.auth_user = "alice";
        m.auth_password = "pw";
        m.body = c.body;
        EXPECT_EQ(SendMessage(m), 250);
        const Lines lines = data_lines(server.finish());
        EXPECT_EQ(server.errors(), Lines{});
        std::string wire;
        for (const std::string& line : lines) {
            EXPECT_LE(line.size(), kSmtpLineLimit);
            wire += line + "\r\n";
        }
        EXPECT_NE(wire.find("\r\nMime-Version: 1.0\r\n"), std::string::npos);
        // Only a body beyond ASCII gets a charset and a transfer encoding; the ASCII case expects
        // the bare text/plain line.
        const std::string head = c.transfer.empty()
                                     ? "Content-type: text/plain\r\n\r\n"
                                     : "Content-type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: " +
                                           c.transfer + "\r\n\r\n";
        const std::size_t at = wire.find(head);
        ASSERT_NE(at, std::string::npos) << wire;
        // The part runs from after its headers up to the closing delimiter, found as the last
        // "\r\n--".
        std::string part = wire.substr(at + head.size(), wire.rfind("\r\n--") - at - head.size());
        EXPECT_NE(part.find("\r\n..second line\r\n"), std::string::npos) << part;  // stuffed on the wire
        part = veskal::test::replace_all(part, "\r\n..", "\r\n.");
        // The dot-stuffing is undone first, then quoted-printable is decoded, so the text can be
        // compared with the body after line-end normalization.
        const std::string text = c.transfer == "quoted-printable" ? qp_decode(part) : part;
        // The body is followed by an empty line and the 75-dash separator that starts the
        // signature.
        EXPECT_TRUE(text.starts_with(crlf_line_ends(c.body) + "\r\n\r\n" + std::string(75, '-') + "\r\n")) << text;
    }
}

TEST(MessageSend, HeaderOptionsAndBlindCopies) {
    FakeServer server;
    // bob comes from To; the Bob in Cc and the carol in Bcc are repeats and are dropped, so each
    // of the four addresses gets exactly one RCPT TO.
    accept_message(server, {"bob@example.org", "carol@example.org", "dave@example.org", "eve@example.org"});
    server.start();
    OutgoingMessage m = message_for(server);
    m.to = {"bob@example.org"};
    m.cc = {"carol@example.org, Bob <bob@EXAMPLE.org>"};
    m.bcc = {"dave@example.org; eve@example.org", "carol@example.org"};
    m.read_receipt = true;
    m.priority = 1;
    // Extra headers pass through except Date and Bcc, which are dropped without a trace.
    m.extra_headers = {"X-Extra: yes", "Date: never", "Bcc: dave@example.org"};
    EXPECT_EQ(SendMessage(m), 250);
    Lines lines = data_lines(server.finish());
    EXPECT_EQ(server.errors(), Lines{});  // one RCPT TO per address, each once
    ASSERT_GE(lines.size(), 4u);
    // The block order puts From, then Cc, then Subject first; To follows later.
    EXPECT_EQ(lines[0], "From: alice@example.org");
    EXPECT_EQ(lines[1], "Cc: carol@example.org");
    EXPECT_EQ(lines[2], "Subject: Hello there ");
    std::string text = joined(lines);
    EXPECT_NE(text.find("\nDisposition-Notification-To: <alice@example.org>\n"), std::string::npos);
    // Priority 1 is written with its label, while priority 3, checked on the second server, adds
    // no X-Priority line at all.
    EXPECT_NE(text.find("\nX-Priority: 1 (Highest)\n"), std::string::npos);
    EXPECT_NE(text.find("\nX-Extra: yes\n"), std::string::npos);
    EXPECT_EQ(text.find("Bcc"), std::string::npos);  // dave and eve get RCPT TO only
    EXPECT_EQ(text.find("dave@"), std::string::npos);
    EXPECT_EQ(text.find("eve@"), std::string::npos);
    EXPECT_EQ(text.find("Date: never"), std::string::npos);

    FakeServer second;
    accept_message(second, {"bob@example.org"});
    second.start();
    OutgoingMessage p = message_for(second);
    p.priority = 3;
    EXPECT_EQ(SendMessage(p), 250);
    EXPECT_EQ(joined(data_lines(second.finish())).find("X-Priority"), std::string::npos);
}

TEST(MessageSend, RefusedBeforeConnectingWithoutToOrCc) {
    OutgoingMessage m;
    m.server = "127.0.0.1";
    m.port = 1;  // nothing listens: a connection attempt would give 421
    m.from = "alice@example.org";
    // Blind copies alone are refused with 0, as is an empty sender. With both present, the refused
    // connection to port 1 gives 421, which shows the earlier two never tried to connect.
    m.to = {""};
    m.bcc = {"dave@example.org"};
    EXPECT_EQ(SendMessage(m), 0);
    m.to = {"bob@example.org"};
    m.from = "";
    EXPECT_EQ(SendMessage(m), 0);
    m.from = "alice@example.org";
    EXPECT_EQ(SendMessage(m), 421);
}

TEST(MessageSend, RefusedDataSendsNoMessageText) {
    FakeServer server;
    server.send("220 fake\r\n").expect("HELO client.test").send("250 hello\r\n")
        .expect("MAIL FROM: <alice@example.org>").send("250 ok\r\n")
        .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
        .expect("DATA").send("451 try later\r\n").expect("QUIT");
    server.start();
    OutgoingMessage m = message_for(server);
    m.body = "MAIL FROM:<eve@evil.test>\r\nRCPT TO:<victim@example.org>";
    EXPECT_EQ(SendMessage(m), 451);
    Lines received = server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    EXPECT_EQ(received, (Lines{"HELO client.test", "MAIL FROM: <alice@example.org>", "RCPT TO: <bob@example.org>",
                               "DATA", "QUIT"}));
}

// Some recipients refused: every one is asked, then RSET, and no DATA; the
// report names each refused address with the server's reply.
TEST(MessageSend, RefusedRecipientsSendNothing) {
    FakeServer server;
    veskal::test::rcpt_replies(server, "alice@example.org",
                               {{"bob@example.org", "251 will forward\r\n"},
                                {"nobody@example.org", "550 5.1.1 no such user\r\n"},
                                {"carol@example.org", "250 ok\r\n"},
                                {"full@example.org", "452-4.2.2 mailbox full\r\n452 4.2.2 try later\r\n"}});
    server.start();
    OutgoingMessage m = message_for(server);
    m.to = {"bob@example.org, nobody@example.org"};
    m.cc = {"carol@example.org"};
    m.bcc = {"full@example.org"};
    SendReport report;
    // Here the call returns 550, and no DATA is sent while any recipient is refused.
    EXPECT_EQ(SendMessage(m, nullptr, &report), 550);
    Lines received = server.finish();
    EXPECT_EQ(server.errors(), Lines{});
    EXPECT_EQ(std::find(received.begin(), received.end(), "DATA"), received.end());
    EXPECT_EQ(report.failure, SmtpFailure::RecipientsRefused);
    ASSERT_EQ(report.refused.size(), 2u);
    EXPECT_EQ(report.refused[0].address, "nobody@example.org");
    EXPECT_EQ(report.refused[0].reply, "550 5.1.1 no such user\r\n");
    EXPECT_EQ(report.refused[1].address, "full@example.org");
    EXPECT_EQ(report.refused[1].reply, "452-4.2.2 mailbox full\r\n452 4.2.2 try later\r\n");
}

TEST(MessageSend, TranscriptKeepsTheMessageAsComposed) {
    std::string path = ::testing::TempDir() + "message_test_transcript.eml";
    FakeServer server;
    accept_message(server, {"bob@example.org"});
    server.start();
    OutgoingMessage m = message_for(server);
    m.body = ".dot first";
    m.transcript = path;
    EXPECT_EQ(SendMessage(m), 250);
    Lines lines = data_lines(server.finish());
    const std::string transcript = veskal::test::get(path);
    std::string wire;
    for (const std::string& line : lines) wire += line + "\r\n";
    // On the wire the line is stuffed; the transcript has it as written.
    std::size_t stuffed = wire.find("\r\n..dot first\r\n");
    ASSERT_NE(stuffed, std::string::npos);
    // Erasing one of the two dots undoes the stuffing. The transcript lacks only the final CR LF
    // that the join adds after the last line.
    wire.erase(stuffed + 2, 1);
    EXPECT_EQ(transcript + "\r\n", wire);
    std::remove(path.c_str());
}
