#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "mime/mime.h"
#include "support/scratch_dir.h"
#include "support/text_util.h"

using namespace veskal;

namespace {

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

TEST(Base64Size, MatchesTheDecoder) {
    const std::string cases[] = {
        "", "QQ", "QQ==", "QUI=", "QUJD", "QUJDRA==\r\nQUI=", "A=BC", "AB=C", "==AB", "QUJD\0RA==", "  Q U J D ",
        "!!!!QUJD????", EncodeString64(std::string(3001, 'x'), 76),
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decoded_size(c), DecodeString64(c).size()) << c;
}
