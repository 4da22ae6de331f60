// Messages as mail programs and mailing lists write them, each with the
// leniency it needs: the parts the view walks, in order, and what the
// download of each numbered part sends, found by the same walk.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <string>

#include "common/fd.h"
#include "common/files.h"
#include "common/text.h"
#include "mime/header.h"
#include "mime/mime.h"
#include "mime/parameters.h"
#include "pages/attachment.h"
#include "support/capture.h"
#include "support/scratch_dir.h"
#include "support/text_util.h"

using namespace veskal;

namespace {

using veskal::test::crlf;
using veskal::test::fixture;
using veskal::test::ScratchDir;

// Bytes shown in an outline: printable ASCII as it is, the rest as \xNN.
std::string printable(std::string_view bytes) {
    std::string shown;
    for (unsigned char c : bytes.substr(0, 24)) {
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            shown += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        }
    }
    return shown;
}

// One line per piece of the message: an attached message by its subject, a
// lone body by its first bytes, a numbered part by its type and name, then
// what its download sends (type, disposition and the first decoded bytes).
std::string outline(const std::string& file_name) {
    const std::string message = crlf(fixture("mime/real/" + file_name));
    const std::size_t blank = message.find("\r\n\r\n");
    const std::string content_type =
        header_field_value(message.substr(0, blank + 2), "Content-Type", 16 * 1024).value_or("");
    const std::string_view body = std::string_view(message).substr(blank + 4);

    ScratchDir dir("veskal-real-mail");
    const std::string path = dir.path() + "/msg.tmp";
    EXPECT_TRUE(write_file(path, message, true));
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));

    std::string lines;
    mime_walk(body, content_type, [&](const MimeChunk& c) {
        switch (c.kind) {
            case MimeChunk::Kind::Message:
                lines += "message: " + std::string(trimset_view(header_field_value(c.text, "Subject", 1024).value_or(""), " ")) + "\n";
                break;
            case MimeChunk::Kind::Single:
                lines += "single: " + printable(c.text) + "\n";
                break;
            case MimeChunk::Kind::Multipart:  // mime_walk_tree only
                break;
            case MimeChunk::Kind::Leaf: {
                lines += std::to_string(c.number) + " " + part_type(c.text);
                if (const std::string name = part_filename(c.text); !name.empty()) lines += " \"" + name + "\"";
                const std::string sent =
                    test::capture_output([&] { att_send_from_file(fd.get(), c.number, content_type, "/c.css", false); })
                        .text;
                const std::size_t end = sent.find("\n\n");
                std::string head = sent.substr(0, end);
                head = test::replace_all(head, "\nX-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox", "");
                lines += "\n  -> " + test::replace_all(head, "\n", " | ") + " | " +
                         printable(end == std::string::npos ? "" : sent.substr(end + 2)) + "\n";
                break;
            }
        }
        return true;
    });
    return lines;
}

TEST(RealMail, PartsShownInOrderAndTheirDownloads) {
    for (const char* name : {"ses-folded-boundary", "yahoo-unquoted-space", "list-comment-parameter",
                             "padded-unclosed", "digest", "forwarded-rfc822", "text-boundary-ignored",
                             "apple-related-in-alternative", "outlook-cid", "calendar-csv-pdf"}) {
        const std::string expected = fixture(std::string("mime/real/") + name + ".outline");
        EXPECT_EQ(outline(std::string(name) + ".eml"), expected) << name;
    }
}

}  // namespace
