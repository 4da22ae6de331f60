// The attachment download against a scripted POP3 server: the part sent with
// its own type and name, the POP3 dialogue, the failure pages, and the
// temporary message file gone on every path.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/context.h"
#include "app/workdir.h"
#include "cgi/response.h"
#include "common/base64.h"
#include "common/fd.h"
#include "common/files.h"
#include "pages/attachment.h"
#include "support/capture.h"
#include "support/cgi_process.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/text_util.h"
#include "support/fake_server.h"

using namespace veskal;
using veskal::test::capture_output;
using veskal::test::FakeServer;
using veskal::test::multiline;

namespace {

using veskal::test::crlf;
using veskal::test::fixture;
using veskal::test::ScratchDir;

namespace fs = std::filesystem;

using veskal::test::contains;

class AttachmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary files go to a directory of the test's own, so that
        // what is left behind can be seen.
        ASSERT_FALSE(scratch_.path().empty());
        temp_ = scratch_.path();
        temp_env_.emplace("temp", temp_.string());
        ctx_.session = {"127.0.0.1", "ann", "pw"};
        ctx_.settings.CSSFile = "/c.css";
        ctx_.settings.POPSecurity = "none";  // the scripted servers speak plain POP3
    }
    void TearDown() override { temp_env_.reset(); }

    // The response for msg and seq against a server that plays `script`
    // after the greeting; checks the dialogue and that no file is left.
    std::string download(FakeServer& server, int msg, std::optional<std::string> seq) {
        server.start();
        ctx_.settings.POPPort = server.port();
        ActionArgs args;
        args.msg = msg;
        args.seq = std::move(seq);
        auto captured = capture_output([&] { att_action(ctx_, Action::Att, args); });
        EXPECT_TRUE(captured.ended);
        server.finish();
        EXPECT_TRUE(server.errors().empty()) << ::testing::PrintToString(server.errors());
        EXPECT_TRUE(fs::is_empty(temp_)) << "a temporary file was left behind";
        return captured.text;
    }

    // Login, RETR and TOP of message n holding `message`, then QUIT. A server
    // with PIPELINING gets USER and PASS together and RETR alone: the header
    // comes from the message.
    void script(FakeServer& server, int n, const std::string& message, bool pipelining = false) {
        const std::string header = message.substr(0, message.find("\r\n\r\n") + 4);
        if (pipelining) {
            server.send("+OK\r\n").expect("CAPA").send("+OK\r\nPIPELINING\r\n.\r\n");
            server.expect("USER ann").expect("PASS pw").send("+OK\r\n+OK\r\n");
            server.expect("RETR " + std::to_string(n)).send(multiline(message)).expect("QUIT");
            return;
        }
        server.send("+OK\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
        server.expect("RETR " + std::to_string(n)).send(multiline(message));
        server.expect("TOP " + std::to_string(n) + " 0").send(multiline(header));
        server.expect("QUIT");
    }

    veskal::test::ScratchDir scratch_{"veskal-att"};
    fs::path temp_;
    std::optional<veskal::test::ScopedEnv> temp_env_;
    RequestContext ctx_;
};

constexpr const char* kSafe = "X-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\n\n";

// Parts numbered through the nested alternative (a part without a type
// counted as text/plain); a name on a continuation
// line with its space made "_"; a name found only in filename=; the bytes
// decoded from Base64 lines.
TEST_F(AttachmentTest, SendsThePartTheViewNumbered) {
    const std::string message = crlf(fixture("mime/nested.eml"));
    for (bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining);
        {
            FakeServer server;
            script(server, 2, message, pipelining);
            EXPECT_EQ(download(server, 2, "5"), std::string("Content-type: application/pdf\nContent-disposition: attachment; "
                                                            "filename=\"my_report.pdf\"\n") + kSafe + "%PDF-1.4\n");
        }
        {
            FakeServer server;
            script(server, 2, message, pipelining);
            const std::string png = download(server, 2, "6");
            EXPECT_EQ(png, std::string("Content-type: image/png\nContent-disposition: inline; filename=\"x.png\"\n") + kSafe +
                               "\x89PNG\r\n\x1a\n");
        }
        {
            // A part beyond the last.
            FakeServer server;
            script(server, 2, message, pipelining);
            EXPECT_TRUE(contains(download(server, 2, "7"), "<b>Error: No data was returned for this attachment - try again</b>"));
        }
    }
}

// A message without a boundary has nothing to download, and its file goes too.
TEST_F(AttachmentTest, MessageWithoutBoundary) {
    FakeServer server;
    script(server, 1, crlf("Subject: plain\n\nJust text.\n"));
    EXPECT_TRUE(contains(download(server, 1, "1"), "<b>Error: No data was returned for this attachment - try again</b>"));
}

TEST_F(AttachmentTest, FailurePages) {
    {
        FakeServer server;
        server.send("+OK\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("-ERR [IN-USE] locked\r\n");
        EXPECT_TRUE(contains(download(server, 1, "1"), "<b>The mailbox is already in use and is currently locked</b>"));
    }
    {
        FakeServer server;
        server.send("+OK\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("-ERR no such user\r\n");
        EXPECT_TRUE(contains(download(server, 1, "1"), "<b>Can't access the mailbox - it may be busy</b>"));
    }
    {
        // RETR refused: the file holds the refusal, which has no parts.
        FakeServer server;
        server.send("+OK\r\n").expect("CAPA").send("-ERR unknown command\r\n").expect("USER ann").send("+OK\r\n").expect("PASS pw").send("+OK\r\n");
        server.expect("RETR 7").send("-ERR no such message\r\n");
        // A refused TOP is tried again as RETR.
        server.expect("TOP 7 0").send("-ERR no such message\r\n");
        server.expect("RETR 7").send("-ERR no such message\r\n").expect("QUIT");
        EXPECT_TRUE(contains(download(server, 7, "1"), "<b>Error: No data was returned for this attachment - try again</b>"));
    }
    ctx_.settings.POPPort = 1;  // nothing listens there
    ActionArgs args;
    args.msg = 1;
    args.seq = "1";
    auto none = capture_output([&] { att_action(ctx_, Action::Att, args); });
    EXPECT_TRUE(none.ended);
    EXPECT_TRUE(contains(none.text, "<b>Can't connect to remote server on specified port</b>"));
    EXPECT_TRUE(fs::is_empty(temp_));

    // Without seq, or without a message number, nothing at all is written.
    args.seq.reset();
    EXPECT_EQ(capture_output([&] { att_action(ctx_, Action::Att, args); }).text, "");
}

// ---- The response for one part ------------------------------------------------

TEST(AttSend, SafeHeadersByType) {
    const struct {
        const char* name;
        std::string part;
        std::string expected_head;
    } cases[] = {
        {"image inline with its name",
         "Content-Type: image/png; name=\"a.png\"\r\n\r\nx",
         "Content-type: image/png\nContent-disposition: inline; filename=\"a.png\"\n"},
        {"plain text inline", "Content-Type: TEXT/PLAIN; name=t.txt\r\n\r\nx",
         "Content-type: text/plain\nContent-disposition: inline; filename=\"t.txt\"\n"},
        {"html as an attachment", "Content-Type: text/html; name=\"p.html\"\r\n\r\nx",
         "Content-type: text/html\nContent-disposition: attachment; filename=\"p.html\"\n"},
        {"svg as an attachment", "Content-Type: image/svg+xml; name=\"p.svg\"\r\n\r\nx",
         "Content-type: image/svg+xml\nContent-disposition: attachment; filename=\"p.svg\"\n"},
        {"unnamed html still an attachment", "Content-Type: text/html\r\n\r\nx",
         "Content-type: text/html\nContent-disposition: attachment\n"},
        {"unnamed image inline without disposition", "Content-Type: image/gif\r\n\r\nx",
         "Content-type: image/gif\n"},
        {"no type is text/plain", "X-A: 1\r\n\r\nx", "Content-type: text/plain\n"},
        {"type with junk", "Content-Type: text/html\"x<y\r\n\r\nx",
         "Content-type: application/octet-stream\nContent-disposition: attachment\n"},
        {"name cleaned", "Content-Type: application/pdf; name=\"..\\\\a/b\tc'd.pdf\r\n\r\nx",
         "Content-type: application/pdf\nContent-disposition: attachment; filename=\"..abcd.pdf\"\n"},
    };
    for (const auto& c : cases) {
        const test::Captured got = test::capture_output([&] { att_send(c.part, true); });
        EXPECT_EQ(got.text, c.expected_head + "X-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\n\nx")
            << c.name;
    }
    // Without inline display everything is an attachment.
    const test::Captured no_inline =
        test::capture_output([] { att_send("Content-Type: image/png; name=a.png\r\n\r\nx", false); });
    EXPECT_NE(no_inline.text.find("Content-disposition: attachment; filename=\"a.png\"\n"), std::string::npos);
    EXPECT_EQ(test::capture_output([] { att_send(" \r\n", true); }).text, "");

    // Raw mode starts with the status line; a download names its type and
    // keeps its safety lines even when the program sends no page headers.
    response_options().SendHTTPHeaders = false;
    response_options().NoReferrer = true;
    const test::Captured raw = test::capture_output([] { att_send("Content-Type: image/gif\r\n\r\nx", true, true); });
    response_options() = ResponseOptions{};
    EXPECT_EQ(raw.text, std::string("HTTP/1.0 200 OK\nContent-type: image/gif\n") + kSafe + "x");
}

// The file name the view shows, decoded, goes out twice (RFC 6266): an ASCII
// fallback with "_" for each character beyond ASCII, and the UTF-8 name
// percent-encoded. The disposition's filename wins over the type's name.
TEST(AttSend, FileNamesBeyondAscii) {
    const struct {
        const char* name;
        std::string head;
        std::string disposition;
    } cases[] = {
        {"RFC 2231 UTF-8 continuations",
         "Content-Type: application/pdf; name=\"other.pdf\"\r\nContent-Disposition: attachment;\r\n"
         " filename*0*=UTF-8''Gr%C3%BC%C3%9Fe%20aus;\r\n filename*1*=%20K%C3%B6ln%20%E2%82%AC.pdf\r\n",
         "attachment; filename=\"Gr__e_aus_K_ln__.pdf\"; "
         "filename*=UTF-8''Gr%C3%BC%C3%9Fe_aus_K%C3%B6ln_%E2%82%AC.pdf"},
        {"RFC 2047 in name, Latin-1",
         "Content-Type: image/png; name=\"=?ISO-8859-1?Q?caf=E9.png?=\"\r\n",
         "inline; filename=\"caf_.png\"; filename*=UTF-8''caf%C3%A9.png"},
        {"emoji and CJK, quotes and a path made safe",
         "Content-Type: application/zip; name*=utf-8''..%2F%22%F0%9F%98%80%E6%97%A5%5C%27%0D%0A.zip\r\n",
         "attachment; filename=\"..__.zip\"; filename*=UTF-8''..%F0%9F%98%80%E6%97%A5.zip"},
        {"plain ASCII name from RFC 2231 has no second form",
         "Content-Type: text/plain; name*=us-ascii'en'notes%20v2.txt\r\n",
         "inline; filename=\"notes_v2.txt\""},
    };
    for (const auto& c : cases) {
        const std::string got = test::capture_output([&] { att_send(c.head + "\r\nx", true); }).text;
        EXPECT_EQ(test::header_value(got, "Content-disposition"), c.disposition) << c.name << "\n" << got;
    }
}

TEST(AttSend, BodiesDecodedFromBase64AndQuotedPrintable) {
    auto body_of_response = [](const std::string& part) {
        const std::string text = test::capture_output([&] { att_send(part, true); }).text;
        return text.substr(text.find("\n\n") + 2);
    };
    const std::string head = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: BASE64\r\n\r\n";
    EXPECT_EQ(body_of_response(head + "  \r\naGVsbG8g\r\nd29y\r\nbGQ=\r\n"), "hello world");
    EXPECT_EQ(body_of_response(head + "aGVsbG8gd29ybGQ="), "hello world");
    const std::string qp = "Content-Type: text/csv\r\nContent-Transfer-Encoding: Quoted-Printable\r\n\r\n";
    EXPECT_EQ(body_of_response(qp + "a=3Db,=C3=A9\r\nlong=\r\n line\r\n"), "a=b,\xC3\xA9\r\nlong line");
    EXPECT_EQ(body_of_response("Content-Type: text/plain\r\n\r\n7bit"), "7bit");

    // A large body is decoded in pieces: the bytes are those of one decode.
    std::string bytes;
    for (int i = 0; i < 3000000; ++i) bytes += static_cast<char>(i * 7 % 251);
    EXPECT_EQ(body_of_response(head + EncodeString64(bytes, 76)), bytes);
    // So is a large quoted-printable one, whose soft breaks and escapes
    // fall across the pieces.
    std::string encoded, decoded;
    for (int i = 0; i < 200000; ++i) {
        encoded += "row " + std::to_string(i) + " =3D=\r\nend\r\n";
        decoded += "row " + std::to_string(i) + " =end\r\n";
    }
    decoded.resize(decoded.size() - 2);
    EXPECT_EQ(body_of_response(qp + encoded), decoded);
}

TEST(AttSendFromFile, WalksToThePartAndSendsIt) {
    static constexpr std::string_view kOuter = "multipart/mixed;\r\n\tboundary=\"outer\"";
    ScratchDir dir("veskal-mime");
    const std::string name = dir.path() + "/msg.tmp";
    ASSERT_TRUE(write_file(name, crlf(fixture("mime/nested.eml")), true));
    Fd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));

    const test::Captured pdf = test::capture_output([&] { att_send_from_file(file.get(), 5, kOuter, "/c.css", false); });
    EXPECT_EQ(pdf.text,
              "Content-type: application/pdf\nContent-disposition: attachment; filename=\"my_report.pdf\"\n"
              "X-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\n\n%PDF-1.4\n");

    // Named only by filename= on a later line.
    const test::Captured png = test::capture_output([&] { att_send_from_file(file.get(), 6, kOuter, "/c.css", false); });
    EXPECT_TRUE(png.text.starts_with("Content-type: image/png\nContent-disposition: inline; filename=\"x.png\"\n"));

    const test::Captured missing =
        test::capture_output([&] { att_send_from_file(file.get(), 7, kOuter, "/c.css", false); });
    EXPECT_TRUE(missing.ended);
    EXPECT_NE(missing.text.find("Error: No data was returned for this attachment - try again"), std::string::npos);

    const test::Captured single = test::capture_output([&] { att_send_from_file(file.get(), 1, "", "/c.css", false); });
    EXPECT_NE(single.text.find("Error: No data was returned for this attachment - try again"), std::string::npos);

    // A message cut at its cap: walked by the Content-Type of the header it
    // holds, and only a part that arrived whole is sent.
    ASSERT_TRUE(write_file(name,
                           "+OK\r\nContent-Type: multipart/mixed; boundary=c\r\n\r\n--c\r\nContent-Type: text/csv\r\n\r\n"
                           "x,y\r\n--c\r\nContent-Type: application/pdf\r\n\r\nJVBE",
                           true));
    const test::Captured whole = test::capture_output([&] { att_send_from_file(file.get(), 1, "", "/c.css", false, 1); });
    EXPECT_EQ(whole.text, "Content-type: text/csv\nContent-disposition: attachment\n" + std::string(kSafe) + "x,y");
    const test::Captured cut = test::capture_output([&] { att_send_from_file(file.get(), 2, "", "/c.css", false, 1); });
    EXPECT_TRUE(cut.ended);
    EXPECT_NE(cut.text.find("This message is too large to download (over 1 MB)"), std::string::npos) << cut.text;

    ASSERT_TRUE(write_file(name, "", true));
    const test::Captured empty = test::capture_output([&] { att_send_from_file(file.get(), 1, kOuter, "/c.css", false); });
    EXPECT_TRUE(empty.ended);
    EXPECT_NE(empty.text.find("Error: Local cache file is empty - try again"), std::string::npos);
}

}  // namespace
