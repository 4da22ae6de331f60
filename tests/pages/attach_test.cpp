// The attach action (its page, and the compose page it redraws), the
// attachment column of the compose page, and what a send does with the folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/context.h"
#include "app/workdir.h"
#include "common/base64.h"
#include "pages/attach.h"
#include "pages/compose.h"
#include "pages/send.h"
#include "support/capture.h"
#include "support/fake_server.h"
#include "support/page_fixture.h"
#include "support/scratch_dir.h"
#include "support/stdin_redirect.h"
#include "support/text_util.h"

using namespace veskal;
using namespace std::string_literals;
using veskal::test::capture_output;
using veskal::test::contains;
using veskal::test::FakeServer;
using veskal::test::get;
using veskal::test::put;

namespace {

namespace fs = std::filesystem;

// Every body in this file is built with this boundary, and post puts the same value in the content
// type, so the two always agree.
const std::string kBoundary = "----WebKitFormBoundaryA7";

// One form field. A filename makes it a file part, which body_of writes with an octet-stream type.
struct Part {
    std::string name, value;
    std::optional<std::string> filename = std::nullopt;
};

// Writes the parts in order, each opened by "--" and the boundary and ended by CRLF, then the
// closing "--boundary--" line. For example, {"B1","Submit"} becomes the boundary line, a
// Content-Disposition line with name="B1", a blank line, then "Submit". When closed is false, the
// final line is left off, so the upload reads as unterminated.
std::string body_of(const std::vector<Part>& parts, bool closed = true) {
    std::string body;
    for (const Part& p : parts) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"\r\nContent-Type: application/octet-stream";
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    if (closed) body += "--" + kBoundary + "--\r\n";
    return body;
}

// Every file part uses the field name attach, the same name as the upload form's file input that
// the pages render.
Part file(std::string filename, std::string bytes) { return {"attach", std::move(bytes), std::move(filename)}; }

using veskal::test::names_in;

class AttachTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scratch directory must exist before anything is written. Files land in cache/attach
        // under it, and the message cache is cache.
        ASSERT_FALSE(scratch_.path().empty());
        dir_ = scratch_.path();
        veskal::test::sign_in(ctx_, dir_, "pop.example");
        fs::create_directories(dir_ / "cache");
        ctx_.message_cache = (dir_ / "cache").string();
        // A 1 MB limit lets the limit tests work with only a few hundred KB per file.
        ctx_.settings.MaxAttachmentMB = 1;
        folder_ = dir_ / "cache" / "attach";
    }

    // The page of the attach action, or of another action, for a posted body.
    std::string post(const std::string& body, ActionHandler action = attach_action) {
        // The content length is the body's exact size, and the body is fed on stdin while the
        // action runs. captured.ended checks that the action finished its page.
        ctx_.env.method = "POST";
        ctx_.env.cgi.content_type = "multipart/form-data; boundary=" + kBoundary;
        ctx_.env.cgi.content_length = std::to_string(body.size());
        veskal::test::StdinFrom in(body);
        auto captured = capture_output([&] { action(ctx_, Action::Attach, {}); });
        EXPECT_TRUE(captured.ended);
        return captured.text;
    }

    veskal::test::ScratchDir scratch_{"veskal-attach"};
    fs::path dir_, folder_;
    RequestContext ctx_;
};

TEST_F(AttachTest, AnUploadKeepsEveryFileUnderACleanedNameAndListsIt) {
    // The s suffix makes the literal a std::string, so the embedded NUL is kept instead of ending
    // the text.
    const std::string binary = "\x89PNG\r\n\x1a\n\0\xff--"s + std::string(3000, 'b');
    const std::string page = post(body_of({file("../../pic.png", binary), file(".hidden%0D%0AX: y", "two"),
                                           file("<b>&amp;.txt", "three"), file("", ""), {"B1", "Submit"}}));
    // The ../../ path is reduced to its last part; the leading dot, the encoded CR LF and the
    // colon are cleaned from the second name; angle brackets become "_". The part with no name and
    // no bytes and the B1 field are not kept, so three files remain, listed in name order.
    EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"_b_&amp;.txt", "hiddenX_ y", "pic.png"}));
    EXPECT_EQ(get((folder_ / "pic.png").string()), binary);
    // Stored files get owner read and write only.
    EXPECT_EQ(fs::status(folder_ / "pic.png").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(contains(page, "<title>VESKAL v0.32 - VESKAL - Attach File</title>"));
    EXPECT_TRUE(contains(page, "3 files attached.")) << page;
    EXPECT_TRUE(contains(page, "<tr><td>pic.png</td><td align=\"right\">3 KB</td>"));
    // The name already holds "&amp;", and the page escapes its ampersand again, which gives
    // "&amp;amp;".
    EXPECT_TRUE(contains(page, "<tr><td>_b_&amp;amp;.txt</td><td align=\"right\">5 bytes</td>"));
    EXPECT_TRUE(contains(page, "<input type=\"file\" name=\"attach\" aria-label=\"Files to attach\" multiple>"));
}

TEST_F(AttachTest, PastTheLimitTheUploadIsRefusedAndWhatWasAttachedStays) {
    // 600 KB is stored first. The second upload would add 1 + 500 × 1024 bytes, for a total of
    // 1,126,401 bytes, which is over 1,048,576. So all of it is refused, small.txt included.
    post(body_of({file("first.bin", std::string(600 * 1024, 'f'))}));
    const std::string page =
        post(body_of({file("small.txt", "s"), file("second.bin", std::string(500 * 1024, 's'))}));
    EXPECT_TRUE(contains(page, "The attachments of a message may come to at most 1 MB in all")) << page;
    EXPECT_TRUE(contains(page, "The files attached before are kept."));
    EXPECT_EQ(names_in(folder_), std::vector<std::string>{"first.bin"});
    EXPECT_EQ(fs::file_size(folder_ / "first.bin"), 600u * 1024);
}

TEST_F(AttachTest, BrokenBodiesAndARefusedFolderLeaveEverythingAsItWas) {
    post(body_of({file("kept.txt", "kept")}));
    std::vector<Part> thousand;
    for (int i = 0; i < 1000; ++i) thousand.push_back(file("f" + std::to_string(i), "x"));
    struct Row {
        const char* what;
        std::string body, page;
    } rows[] = {
        {"a thousand file parts", body_of(thousand), "One upload holds at most 100 files; nothing was attached"},
        {"no closing boundary", body_of({file("cut.txt", "cut")}, false),
         "The upload is incomplete (a part has no closing boundary)"},
        {"a body cut inside a file", body_of({file("a.txt", "a"), file("cut.txt", std::string(500, 'c'))}).substr(0, 400),
         "The upload is incomplete (a part has no closing boundary)"},
    };
    // Each broken body must produce its message and leave the folder holding only kept.txt: past
    // the 100-file cap, an unterminated last part, or a body cut at 400 bytes inside the second
    // file.
    for (const Row& row : rows) {
        EXPECT_TRUE(contains(post(row.body), row.page)) << row.what;
        EXPECT_EQ(names_in(folder_), std::vector<std::string>{"kept.txt"}) << row.what;
    }

    // A folder that is a link to elsewhere is never written through.
    fs::remove_all(folder_);
    fs::create_directories(dir_ / "elsewhere");
    // folder_ becomes a symlink to another directory. The action must refuse it, and the target
    // must stay empty.
    fs::create_directory_symlink(dir_ / "elsewhere", folder_);
    EXPECT_TRUE(contains(post(body_of({file("x.txt", "x")})), "Your attachment folder cannot be used"));
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

TEST_F(AttachTest, TheComposePageListsTheFilesAndRemovingOneKeepsWhatWasTyped) {
    // 2 × 1024 × 1024 / 4 is 524,288 bytes, which the page shows as 512 KB. Together with the
    // 3-byte a.txt, it stays under the limit.
    post(body_of({file("a.txt", "aaa"), file("Grüße.pdf", std::string(2 * 1024 * 1024 / 4, 'p'))}));
    auto compose = capture_output([&] { compose_action(ctx_, Action::Compose, {}); }).text;
    EXPECT_TRUE(contains(compose, "<tr><td class=\"email-cellback\" colspan=\"3\">\n"));
    EXPECT_TRUE(contains(compose, "<tr><td>Grüße.pdf</td><td align=\"right\">512 KB</td>"));
    // Each listed file gets a remove button whose value is the file name and whose formaction
    // points at the attach action with the session.
    EXPECT_TRUE(contains(compose, "<button type=\"submit\" name=\"rmatt\" value=\"a.txt\" "
                                  "formaction=\"http://h/v.cgi?action=attach&sess="));
    EXPECT_TRUE(contains(compose, "<input type=\"file\" name=\"attach\" aria-label=\"Files to attach\" multiple>"));

    // The remove button posts the whole compose form; a file posted with it is kept too.
    const std::string page = post(body_of({{"emfr", "ann@pop.example"}, {"emto", "bob@example.org, \"Ca, rl\" <c@x.org>"},
                                           {"emcc", "cc@x.org"}, {"embc", "bcc@x.org"}, {"emsu", "Plans & <more>"},
                                           {"text", "\r\nfirst line was empty\r\n</textarea> stays"},
                                           {"action", "sendmail"}, file("new.txt", "new"), {"rmatt", "a.txt"}}));
    EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"Grüße.pdf", "new.txt"}));
    EXPECT_TRUE(contains(page, "<title>VESKAL v0.32 - VESKAL - Compose Message</title>"));
    EXPECT_TRUE(contains(page, "NAME=\"emto\" id=\"emto\" SIZE=\"60\" value=\"bob@example.org, &quot;Ca, rl&quot; &lt;c@x.org&gt;\""));
    EXPECT_TRUE(contains(page, "NAME=\"emcc\" id=\"emcc\" SIZE=\"60\" value=\"cc@x.org\""));
    EXPECT_TRUE(contains(page, "NAME=\"embc\" id=\"embc\" SIZE=\"60\" value=\"bcc@x.org\""));
    EXPECT_TRUE(contains(page, "NAME=\"emsu\" id=\"emsu\" SIZE=\"60\" value=\"Plans &amp; &lt;more&gt;\""));
    // The ">\n" after the textarea's opening tag is needed because HTML drops one newline right
    // after <textarea>. Without it, the typed text's leading empty line would be lost. The typed
    // closing tag is escaped so that it cannot end the field.
    EXPECT_TRUE(contains(page, ">\n\r\nfirst line was empty\r\n&lt;/textarea&gt; stays</textarea>"));
    EXPECT_TRUE(contains(page, "<tr><td>new.txt</td>"));
    EXPECT_FALSE(contains(page, "<tr><td>a.txt</td>"));

    // A name that is not listed removes nothing, whatever path it names.
    put((dir_ / "cache" / "0.blk").string(), "part");
    // "../0.blk" is not a listed name, so nothing is removed: the cache file outside the folder
    // stays, and so do both attachments.
    post(body_of({{"rmatt", "../0.blk"}}));
    EXPECT_TRUE(fs::exists(dir_ / "cache" / "0.blk"));
    EXPECT_EQ(names_in(folder_).size(), 2u);
}

// Files posted with Send: a body that cannot be read whole, or files past the
// limit, send nothing and leave the folder as it was.
TEST_F(AttachTest, SendWithBrokenOrTooLargeUploadsSendsNothing) {
    post(body_of({file("kept.txt", "kept")}));
    FakeServer server;  // must see no client
    server.start();
    // The SMTP settings point at the fake server, so any send attempt would show up in the lines
    // its finish returns.
    ctx_.settings.SMTPServer = "127.0.0.1";
    ctx_.settings.SMTPPort = server.port();
    const std::vector<Part> fields = {{"emto", "bob@example.org"}, {"emsu", "s"}, {"text", "t"}};
    std::vector<Part> thousand = fields;
    for (int i = 0; i < 1000; ++i) thousand.push_back(file("f" + std::to_string(i), "x"));
    std::vector<Part> large = fields;
    // Exactly 1 MiB on top of the 4-byte kept.txt passes the 1 MB limit.
    large.push_back(file("large.bin", std::string(1024 * 1024, 'L')));
    std::vector<Part> unterminated = fields;
    unterminated.push_back(file("cut.txt", "cut"));
    struct Row {
        const char* what;
        std::string body, page;
    } rows[] = {
        {"a thousand file parts", body_of(thousand), "One upload holds at most 100 files; nothing was attached or sent"},
        {"no closing boundary", body_of(unterminated, false), "nothing was attached or sent"},
        {"past the limit", body_of(large), "these files would pass that; they were not attached and the message was not sent."},
    };
    for (const Row& row : rows) {
        EXPECT_TRUE(contains(post(row.body, sendmail_action), row.page)) << row.what;
        EXPECT_EQ(names_in(folder_), std::vector<std::string>{"kept.txt"}) << row.what;
    }
    // An empty list shows that no client reached the server in any of the three rows.
    EXPECT_EQ(server.finish(), std::vector<std::string>{});
}

// A message with the folder's files: each as a Base64 part that decodes to the file.
TEST_F(AttachTest, ASentMessageCarriesTheFilesAndEmptiesTheFolder) {
    const std::string binary = "\x89PNG\r\n\x1a\n\0\x01\x02\xff"s + std::string(200, 'z');
    post(body_of({file("noext", binary), file("Grüße.txt", "Grüße\r\n")}));

    SendForm form;
    form.message.server = "127.0.0.1";
    form.message.helo_name = "client.test";
    form.message.from = "ann@pop.example";
    form.message.to = {"bob@example.org"};
    form.message.body = "Hi";
    // Plays the SMTP dialogue up to DATA. end_of_data is the server's reply after the message
    // data: 554 refuses it and 250 accepts it.
    auto script = [](FakeServer& server, const std::string& end_of_data) {
        server.send("220 fake\r\n").expect("HELO client.test").send("250 hello\r\n")
            .expect("MAIL FROM: <ann@pop.example>").send("250 ok\r\n")
            .expect("RCPT TO: <bob@example.org>").send("250 ok\r\n")
            .expect("DATA").send("354 go ahead\r\n" + end_of_data);
        server.start();
    };

    // Refused at the end of the data: the folder keeps its files, less the one this post brought.
    put((folder_ / "brought.txt").string(), "b");
    // uploaded names the files this request brought. After the refusal only brought.txt is gone,
    // and the files from earlier posts stay.
    form.uploaded = {"brought.txt"};
    FakeServer refusing;
    script(refusing, "554 no\r\n");
    form.message.port = refusing.port();
    EXPECT_TRUE(contains(capture_output([&] { send_form(ctx_, form); }).text, "(SMTP Code 554)"));
    refusing.finish();
    EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"Grüße.txt", "noext"}));

    // With no files counted as brought by this request, the accepted send empties the whole
    // folder.
    form.uploaded.clear();
    FakeServer accepting;
    script(accepting, "250 queued\r\n");
    form.message.port = accepting.port();
    EXPECT_TRUE(contains(capture_output([&] { send_form(ctx_, form); }).text, "The message was sent successfully"));
    const std::vector<std::string> lines = veskal::test::data_lines(accepting.finish());
    EXPECT_TRUE(names_in(folder_).empty());

    // Each part: its headers, then Base64 lines up to the next delimiter.
    auto part_of = [&](std::string_view type_line) {
        auto at = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(type_line); });
        std::string headers, base64;
        if (at == lines.end()) return std::make_pair(headers, base64);
        for (; at != lines.end() && !at->empty(); ++at) headers += *at + "\n";
        for (++at; at != lines.end() && !at->empty() && !at->starts_with("--"); ++at) base64 += *at;
        return std::make_pair(headers, base64);
    };
    // "noext" has no extension, so image/png can only come from the file's bytes.
    auto [png_headers, png] = part_of("Content-Type: image/png; name=\"noext\"");  // a type from the content
    EXPECT_EQ(DecodeString64(png), binary);
    auto [text_headers, text] = part_of("Content-Type: text/plain");
    // The non-ASCII name goes out percent-encoded as UTF-8 in the filename* parameter.
    EXPECT_TRUE(contains(text_headers, "filename*=UTF-8''Gr%C3%BC%C3%9Fe.txt")) << text_headers;
    EXPECT_EQ(DecodeString64(text), "Grüße\r\n");
}

}  // namespace
