#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/workdir.h"
#include "common/base64.h"
#include "common/fd.h"
#include "mime/mime.h"
#include "pages/attachment.h"
#include "support/capture.h"
#include "support/text_util.h"
#include "support/scratch_dir.h"

using namespace veskal;
namespace fs = std::filesystem;

namespace {

using veskal::test::ScratchDir;

using veskal::test::crlf;
using veskal::test::fixture;

std::string nested_message() { return crlf(fixture("mime/nested.eml")); }

std::string_view body_of(std::string_view message) { return message.substr(message.find("\r\n\r\n") + 4); }

// The leaf parts met by the walk, one line each: number, type, file name.
std::string leaf_tree(std::string_view body, std::string_view marker) {
    std::string tree;
    mime_walk(body, marker, [&](const MimeChunk& c) {
        if (c.kind != MimeChunk::Kind::Leaf) return true;
        tree += std::to_string(c.number) + " " + part_field(c.text, "Content-type: ").value_or("?");
        if (auto name = part_field(c.text, "Content-type: ", "name=")) tree += " name=" + *name;
        tree += "\n";
        return true;
    });
    return tree;
}

}  // namespace

TEST(PartField, FieldsAndParameters) {
    const struct {
        const char* name;
        std::string block;
        const char* field;
        const char* parameter;
        std::optional<std::string> expected;
    } cases[] = {
        {"value up to ;", "Content-Type: text/plain; charset=us-ascii\r\n", "content-type: ", "", "text/plain"},
        {"field in either case", "CONTENT-TYPE: Text/HTML\r\n", "Content-type: ", "", "Text/HTML"},
        {"leading line ends skipped", "\r\n\r\nContent-Type: image/gif\r\n", "Content-type: ", "", "image/gif"},
        {"header ends at the blank line", "X-A: 1\r\n\r\nContent-Type: text/html\r\n", "Content-type: ", "",
         std::nullopt},
        {"absent field", "X-A: 1\r\n", "Content-type: ", "", std::nullopt},
        {"field must begin the line", "X-Content-Type: text/html\r\n", "Content-type: ", "", std::nullopt},
        {"lone ; takes the next line", "Content-Type: ;\r\n\ttext/plain\r\n", "Content-type: ", "", "text/plain"},
        {"lone ; at the end", "Content-Type: ;\r\n", "Content-type: ", "", std::nullopt},
        {"boundary on a continuation line", "Content-Type: multipart/mixed;\r\n\tboundary=\"XYZ\"\r\n",
         "content-type: ", "boundary=", "XYZ"},
        {"quoted name with spaces", "Content-Type: application/pdf;\r\n name=\"my report.pdf\"\r\n",
         "Content-type: ", "name=", "my report.pdf"},
        {"unquoted name cut at space", "Content-Type: a/b; name=one two\r\n", "Content-type: ", "name=", "one"},
        {"cut at ; before the quote", "Content-Type: a/b; name=\"x.txt\"; size=3\r\n", "Content-type: ", "name=",
         "x.txt"},
        {"name= inside filename= of a later field",
         "Content-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"x.pdf\"\r\n",
         "Content-type: ", "name=", "x.pdf"},
        {"a field before the content type is not searched",
         "Content-Disposition: attachment; filename=\"x.pdf\"\r\nContent-Type: application/pdf\r\n",
         "Content-type: ", "name=", std::nullopt},
        {"empty parameter value", "Content-Type: a/b; name=\"\"\r\n", "Content-type: ", "name=", ""},
        {"empty block", "", "Content-type: ", "", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(part_field(c.block, c.field, c.parameter), c.expected) << c.name;
}

TEST(MimeWalk, NumbersLeavesThroughNestedMultiparts) {
    const std::string message = nested_message();
    // The inner boundary begins with the outer one: its lines must not count
    // as parts of the outer multipart.
    EXPECT_EQ(leaf_tree(body_of(message), "--outer"), fixture("mime/nested.tree"));

    const std::optional<std::string_view> pdf = part_find(4, body_of(message), "--outer");
    ASSERT_TRUE(pdf);
    EXPECT_TRUE(pdf->starts_with("\r\nContent-Type: application/pdf;"));
    EXPECT_TRUE(pdf->ends_with("LjQK\r\n"));
    EXPECT_FALSE(part_find(6, body_of(message), "--outer"));
    EXPECT_FALSE(part_find(0, body_of(message), "--outer"));
}

// A marker is a boundary line: padded or closing, in any case, but never
// inside a line or followed by other text. A nested multipart ends with its
// own part: an unclosed inner boundary does not reach into later outer parts.
TEST(MimeWalk, BoundaryLinesAndNestedPartsInsideTheirPart) {
    const std::string body = crlf(
        "--b  \nContent-Type: text/plain\n\nsee --b here\n--bx\nnot a marker\n"
        "--B\nContent-Type: multipart/mixed; boundary=i\n\n--i\nContent-Type: text/html\n\ninner\n"
        "--i\nContent-Type: text/x-unclosed\n\nrest\n"
        "--b\nContent-Type: image/gif\n\nx\n--i\n--b--  \n");
    EXPECT_EQ(leaf_tree(body, "--b"), "1 text/plain\n2 text/html\n3 image/gif\n");
    const std::optional<std::string_view> first = part_find(1, body, "--b");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ends_with("see --b here\r\n--bx\r\nnot a marker\r\n"));
    const std::optional<std::string_view> gif = part_find(3, body, "--b");
    ASSERT_TRUE(gif);
    EXPECT_TRUE(gif->ends_with("x\r\n--i\r\n"));
}

TEST(MimeWalk, LoosePartsSingleBodiesAndLimits) {
    // A part without a Content-type field whose first line names one is
    // passed on with the last number given; a preamble is not.
    const std::string body = crlf(
        "preamble\n--b\nContent-Type: text/plain\n\none\n--b\nX-Content-Type: text/x\n--b\nX-A: 1\n\nno\n--b--\n");
    std::vector<std::string> seen;
    mime_walk(body, "--b", [&](const MimeChunk& c) {
        seen.push_back(std::to_string(static_cast<int>(c.kind)) + ":" + std::to_string(c.number));
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"0:1", "1:1"}));

    // No marker: the whole body, CR LF at its start skipped, as one piece.
    mime_walk("\r\n\r\nplain text", "", [&](const MimeChunk& c) {
        EXPECT_EQ(c.kind, MimeChunk::Kind::Single);
        EXPECT_EQ(c.text, "plain text");
        return true;
    });

    // Nesting beyond the depth limit is not descended into; parts around it count.
    std::string deep = "--m0\r\nContent-Type: text/plain\r\n\r\nfirst\r\n";
    for (int i = 0; i <= kMimeMaxDepth; ++i) {
        const std::string m = "--m" + std::to_string(i);
        if (i == kMimeMaxDepth) deep += m + "\r\nContent-Type: text/html\r\n\r\nlast counted\r\n";
        deep += m + "\r\nContent-Type: multipart/mixed; boundary=\"m" + std::to_string(i + 1) + "\"\r\n\r\n";
    }
    deep += "--m" + std::to_string(kMimeMaxDepth + 1) + "\r\nContent-Type: text/plain\r\n\r\ndeep\r\n";
    for (int i = kMimeMaxDepth + 1; i > 0; --i) deep += "--m" + std::to_string(i) + "--\r\n";
    deep += "--m0\r\nContent-Type: image/gif\r\n\r\nx\r\n--m0--\r\n";
    EXPECT_EQ(leaf_tree(deep, "--m0"), "1 text/plain\n2 text/html\n3 image/gif\n");

    // A flood of parts stops at the part limit.
    std::string flood;
    for (int i = 0; i < kMimeMaxParts + 50; ++i) flood += "--f\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    int leaves = 0;
    mime_walk(flood, "--f", [&](const MimeChunk&) { return ++leaves, true; });
    EXPECT_EQ(leaves, kMimeMaxParts - 1);  // the empty preamble counts as one part
}

TEST(BlockWrite, PartFilesForReplyAndForward) {
    ScratchDir dir("veskal-mime");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_TRUE(block_write(dir.path(), 1, "\r\n\r\nbody <b>\r\n", "text/plain", "7bit"));
    EXPECT_EQ(read_file(part_file_name(dir.path(), 1)),
              "Content-type: text/plain\r\nContent-transfer-encoding: 7bit\r\n\r\nbody <b>\r\n");
    ASSERT_TRUE(block_write(dir.path(), 0, "text", "", ""));
    EXPECT_EQ(read_file(part_file_name(dir.path(), 0)), "text");
    // Only line ends: the header lines alone; a second write replaces the file.
    ASSERT_TRUE(block_write(dir.path(), 1, "\r\n\r\n", "text/html", ""));
    EXPECT_EQ(read_file(part_file_name(dir.path(), 1)), "Content-type: text/html\r\n\r\n");

    EXPECT_FALSE(block_write("", 1, "x", "", ""));
    EXPECT_FALSE(block_write(dir.path(), -1, "x", "", ""));
    EXPECT_FALSE(block_write(dir.path(), 2, "", "text/plain", ""));
    EXPECT_FALSE(block_write(std::string(254, 'd'), 2, "x", "", ""));
    EXPECT_FALSE(block_write(dir.path() + "/missing", 2, "x", "", ""));
}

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
        {"no type", "X-A: 1\r\n\r\nx",
         "Content-type: Application/Octet-Stream\nContent-disposition: attachment\n"},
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
}

TEST(AttSend, BodiesDecodedOnlyFromBase64) {
    auto body_of_response = [](const std::string& part) {
        const std::string text = test::capture_output([&] { att_send(part, true); }).text;
        return text.substr(text.find("\n\n") + 2);
    };
    const std::string head = "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: BASE64\r\n\r\n";
    EXPECT_EQ(body_of_response(head + "  \r\naGVsbG8g\r\nd29y\r\nbGQ=\r\n"), "hello world");
    EXPECT_EQ(body_of_response(head + "aGVsbG8gd29ybGQ="), "hello world");
    EXPECT_EQ(body_of_response("Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\na=3Db"),
              "a=3Db");
    EXPECT_EQ(body_of_response("Content-Type: text/plain\r\n\r\n7bit"), "7bit");

    // A large body is decoded in pieces: the bytes are those of one decode.
    std::string bytes;
    for (int i = 0; i < 3000000; ++i) bytes += static_cast<char>(i * 7 % 251);
    EXPECT_EQ(body_of_response(head + EncodeString64(bytes, 76)), bytes);
}

TEST(AttSendFromFile, WalksToThePartAndSendsIt) {
    ScratchDir dir("veskal-mime");
    const std::string name = dir.path() + "/msg.tmp";
    ASSERT_TRUE(write_file(name, nested_message(), true));
    Fd file(::open(name.c_str(), O_RDONLY | O_CLOEXEC));

    const test::Captured pdf = test::capture_output([&] { att_send_from_file(file.get(), 4, "outer", "/c.css", false); });
    EXPECT_EQ(pdf.text,
              "Content-type: application/pdf\nContent-disposition: attachment; filename=\"my_report.pdf\"\n"
              "X-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\n\n%PDF-1.4\n");

    // Named only by filename= on a later line.
    const test::Captured png = test::capture_output([&] { att_send_from_file(file.get(), 5, "outer", "/c.css", false); });
    EXPECT_TRUE(png.text.starts_with("Content-type: image/png\nContent-disposition: inline; filename=\"x.png\"\n"));

    const test::Captured missing =
        test::capture_output([&] { att_send_from_file(file.get(), 6, "outer", "/c.css", false); });
    EXPECT_TRUE(missing.ended);
    EXPECT_NE(missing.text.find("Error: No data was returned for this attachment - try again"), std::string::npos);

    const test::Captured single = test::capture_output([&] { att_send_from_file(file.get(), 1, "", "/c.css", false); });
    EXPECT_NE(single.text.find("Error: No data was returned for this attachment - try again"), std::string::npos);

    ASSERT_TRUE(write_file(name, "", true));
    const test::Captured empty = test::capture_output([&] { att_send_from_file(file.get(), 1, "outer", "/c.css", false); });
    EXPECT_TRUE(empty.ended);
    EXPECT_NE(empty.text.find("Error: Local cache file is empty - try again"), std::string::npos);
}

TEST(Base64Size, MatchesTheDecoder) {
    const std::string cases[] = {
        "", "QQ", "QQ==", "QUI=", "QUJD", "QUJDRA==\r\nQUI=", "A=BC", "AB=C", "==AB", "QUJD\0RA==", "  Q U J D ",
        "!!!!QUJD????", EncodeString64(std::string(3001, 'x'), 76),
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decoded_size(c), DecodeString64(c).size()) << c;
}
