#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "mime/mime.h"
#include "mime/parameters.h"
#include "support/scratch_dir.h"
#include "support/text_util.h"

using namespace veskal;

namespace {

using veskal::test::crlf;
using veskal::test::fixture;

std::string nested_message() { return crlf(fixture("mime/nested.eml")); }

std::string_view body_of(std::string_view message) { return message.substr(message.find("\r\n\r\n") + 4); }

// The multipart/mixed Content-Type value of a boundary.
std::string mixed(std::string_view boundary) { return "multipart/mixed; boundary=\"" + std::string(boundary) + "\""; }

// The leaf parts met by the walk, one line each: number, type, file name.
std::string leaf_tree(std::string_view body, std::string_view content_type) {
    std::string tree;
    mime_walk(body, content_type, [&](const MimeChunk& c) {
        if (c.kind != MimeChunk::Kind::Leaf) return true;
        tree += std::to_string(c.number) + " " + part_type(c.text);
        if (const std::string name = part_filename(c.text); !name.empty()) tree += " name=" + name;
        tree += "\n";
        return true;
    });
    return tree;
}

}  // namespace

TEST(PartField, FieldsTypeAndBody) {
    const struct {
        const char* name;
        std::string part;
        std::optional<std::string> encoding;
        std::string type;
        std::string body;
    } cases[] = {
        {"fields of the part", "\r\nContent-Type: text/html; charset=x\r\nContent-Transfer-Encoding: base64\r\n\r\nPGI+",
         "base64", "text/html", "PGI+"},
        {"either case, no space after the colon, folded after ;",
         "\r\nCONTENT-TYPE:Image/GIF\r\n ;name=a.gif\r\ncontent-transfer-encoding:\t7bit \r\n\r\nx", "7bit",
         "Image/GIF", "x"},
        {"no fields: text/plain", "\r\n\r\nContent-Type: text/html\r\n", std::nullopt, "text/plain",
         "Content-Type: text/html\r\n"},
        {"a type without / is text/plain", "\r\nContent-Type: html\r\n\r\nx", std::nullopt, "text/plain", "x"},
        {"field names never matched inside others", "\r\nX-Content-Type: text/html\r\n\r\nx", std::nullopt,
         "text/plain", "x"},
        {"no blank line: no body", "\r\nContent-Type: text/html", std::nullopt, "text/html", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(part_field(c.part, "Content-Transfer-Encoding"), c.encoding) << c.name;
        EXPECT_EQ(part_type(c.part), c.type) << c.name;
        EXPECT_EQ(part_body(c.part), c.body) << c.name;
    }
}

TEST(MimeWalk, NumbersLeavesThroughNestedMultiparts) {
    const std::string message = nested_message();
    // The inner boundary begins with the outer one: its lines must not count
    // as parts of the outer multipart.
    EXPECT_EQ(leaf_tree(body_of(message), mixed("outer")), fixture("mime/nested.tree"));

    const std::optional<std::string_view> pdf = part_find(5, body_of(message), mixed("outer"));
    ASSERT_TRUE(pdf);
    EXPECT_TRUE(pdf->starts_with("\r\nContent-Type: application/pdf;"));
    EXPECT_TRUE(pdf->ends_with("LjQK\r\n"));
    EXPECT_FALSE(part_find(7, body_of(message), mixed("outer")));
    EXPECT_FALSE(part_find(0, body_of(message), mixed("outer")));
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
    // The inner multipart lacks its close delimiter: its last part ends where its own part does.
    EXPECT_EQ(leaf_tree(body, mixed("b")), "1 text/plain\n2 text/html\n3 text/x-unclosed\n4 image/gif\n");
    const std::optional<std::string_view> first = part_find(1, body, mixed("b"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->ends_with("see --b here\r\n--bx\r\nnot a marker\r\n"));
    const std::optional<std::string_view> gif = part_find(4, body, mixed("b"));
    ASSERT_TRUE(gif);
    EXPECT_TRUE(gif->ends_with("x\r\n--i\r\n"));
}

TEST(MimeWalk, PartsWithoutTypeSingleBodiesAndLimits) {
    // Every part between delimiters is numbered, with a type or not; the
    // preamble and the epilogue are not parts.
    const std::string body = crlf(
        "preamble\n--b\nContent-Type: text/plain\n\none\n--b\nX-Content-Type: text/x\n--b\nX-A: 1\n\nno\n--b--\n"
        "--b\nContent-Type: text/html\n\nepilogue\n");
    std::vector<std::string> seen;
    mime_walk(body, mixed("b"), [&](const MimeChunk& c) {
        seen.push_back(std::to_string(static_cast<int>(c.kind)) + ":" + std::to_string(c.number) + ":" + part_type(c.text));
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"0:1:text/plain", "0:2:text/plain", "0:3:text/plain"}));

    // Not multipart, or multipart without one delimiter line: the whole body,
    // CR LF at its start skipped, as one piece.
    for (const std::string type : {"", "text/plain; boundary=b", "multipart/mixed; boundary=zz"}) {
        int pieces = 0;
        mime_walk("\r\n\r\n--b\r\nplain text", type, [&](const MimeChunk& c) {
            EXPECT_EQ(c.kind, MimeChunk::Kind::Single) << type;
            EXPECT_EQ(c.text, "--b\r\nplain text") << type;
            return ++pieces, true;
        });
        EXPECT_EQ(pieces, 1) << type;
    }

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
    EXPECT_EQ(leaf_tree(deep, mixed("m0")), "1 text/plain\n2 text/html\n3 image/gif\n");

    // A flood of parts stops at the part limit.
    std::string flood;
    for (int i = 0; i < kMimeMaxParts + 50; ++i) flood += "--f\r\nContent-Type: text/plain\r\n\r\nx\r\n";
    int leaves = 0;
    mime_walk(flood, mixed("f"), [&](const MimeChunk&) { return ++leaves, true; });
    EXPECT_EQ(leaves, kMimeMaxParts);
}

TEST(Base64Size, MatchesTheDecoder) {
    const std::string cases[] = {
        "", "QQ", "QQ==", "QUI=", "QUJD", "QUJDRA==\r\nQUI=", "A=BC", "AB=C", "==AB", "QUJD\0RA==", "  Q U J D ",
        "!!!!QUJD????", EncodeString64(std::string(3001, 'x'), 76),
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decoded_size(c), DecodeString64(c).size()) << c;
}

// The tree walk gives each part that holds parts before what it holds, with
// the numbers mime_walk gives; a multipart part without a delimiter line is
// a leaf, not a container.
TEST(MimeWalk, TreeGivesContainersBeforeTheirParts) {
    const std::string body = crlf(
        "--o\nContent-Type: text/plain\n\none\n"
        "--o\nContent-Type: message/rfc822\n\nSubject: fwd\nContent-Type: multipart/alternative; boundary=i\n\n"
        "--i\nContent-Type: text/plain\n\ntwo\n--i\nContent-Type: text/html\n\nthree\n--i--\n"
        "--o\nContent-Type: multipart/mixed; boundary=none\n\nno delimiter\n--o--\n");
    std::vector<std::string> seen;
    mime_walk_tree(body, mixed("o"), [&](const MimeChunk& c) {
        std::string line = std::to_string(static_cast<int>(c.kind)) + ":" + std::to_string(c.number);
        if (c.kind == MimeChunk::Kind::Multipart) line += ":" + part_field(c.text, "Content-Type").value_or("");
        seen.push_back(line);
        return true;
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"0:1", "3:1:message/rfc822", "1:1", "3:1:multipart/alternative",
                                              "0:2", "0:3", "0:4"}));
    std::vector<int> leaves;
    mime_walk(body, mixed("o"), [&](const MimeChunk& c) {
        if (c.kind == MimeChunk::Kind::Leaf) leaves.push_back(c.number);
        return true;
    });
    EXPECT_EQ(leaves, (std::vector<int>{1, 2, 3, 4}));
}
