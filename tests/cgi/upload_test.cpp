/*
 * These tests check read_uploads on multipart/form-data bodies built from small helpers around the
 * boundary kB. The result holds an error code and the file parts in order, each with its field
 * name, filename and raw bytes. upload_field looks up plain fields by name. The tests cover binary
 * content that imitates delimiters, filename escapes, and bodies refused whole. They also cover
 * the kMaxUploadParts cap, where exactly the cap is accepted.
 */
#include <gtest/gtest.h>

#include <string>

#include "cgi/upload.h"

using namespace veskal;
using namespace std::string_literals;

namespace {

// The boundary as a Content-Type parameter would give it. Each delimiter line in the body is "--"
// followed by this.
constexpr std::string_view kB = "----WebKitFormBoundaryX3";

// A part without a filename parameter, which read_uploads treats as a plain field. The trailing
// CRLF belongs to the next delimiter, not to the value.
std::string field_part(std::string_view name, std::string_view value) {
    return "--" + std::string(kB) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
}

// A part with a filename parameter, so read_uploads reads it as a file. The field name defaults to
// "attach".
std::string file_part(std::string_view filename, std::string_view bytes, std::string_view name = "attach") {
    return "--" + std::string(kB) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
           std::string(bytes) + "\r\n";
}

// The closing delimiter, with "--" after the boundary.
std::string closing() { return "--" + std::string(kB) + "--\r\n"; }

TEST(Upload, ReadsEveryFilePartWithItsBytesAndSkipsTheOtherFields) {
    // Binary content that holds CR LF, a lone "--" and the boundary without its line end.
    const std::string binary = "\x89PNG\r\n\x1a\n\0--"s + std::string(kB) + "x\r\n-";
    // The empty file part stands for an unfilled file input. It is left out, so only two files
    // come back.
    const std::string body = field_part("text", "hello") + file_part("a.png", binary) +
                             file_part("Gr\xC3\xBC\xC3\x9F" "e %22q%22%0D%0A.txt", "utf8", "more") +
                             file_part("", "") +  // a file input left empty
                             field_part("emsu", "subject") + closing();
    const UploadReading r = read_uploads(body, kB);
    ASSERT_EQ(r.error, UploadError::None);
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].field, "attach");
    EXPECT_EQ(r.files[0].filename, "a.png");
    EXPECT_EQ(r.files[0].bytes, binary);
    EXPECT_EQ(r.files[1].field, "more");
    // In a filename, %22, %0D and %0A become a quote, CR and LF. The UTF-8 bytes pass through
    // unchanged.
    EXPECT_EQ(r.files[1].filename, "Gr\xC3\xBC\xC3\x9F" "e \"q\"\r\n.txt");
    EXPECT_EQ(r.files[1].bytes, "utf8");
    EXPECT_EQ(upload_field(r, "text"), "hello");
    EXPECT_EQ(upload_field(r, "emsu"), "subject");
    // upload_field finds plain fields only; a file part's field name gives nullopt.
    EXPECT_EQ(upload_field(r, "attach"), std::nullopt);
}

TEST(Upload, AFieldIsNeverFoundInsideAFile) {
    // The file content is a complete multipart body of its own with another boundary. Its inner
    // field must stay file bytes.
    const std::string inner = "--other\r\nContent-Disposition: form-data; name=\"rmatt\"\r\n\r\nvictim.txt\r\n--other--\r\n";
    const std::string body = field_part("text", "hi") + file_part("form.eml", inner) + closing();
    const UploadReading r = read_uploads(body, kB);
    ASSERT_EQ(r.error, UploadError::None);
    EXPECT_EQ(upload_field(r, "rmatt"), std::nullopt);
    ASSERT_EQ(r.files.size(), 1u);
}

TEST(Upload, NamesAsBrowsersWriteThem) {
    struct Row {
        std::string disposition, filename;
    } rows[] = {
        {"form-data; name=\"f\"; filename=\"C:\\dir\\x.txt\"", "C:\\dir\\x.txt"},  // no backslash escapes
        {"form-data; filename=plain.txt; name=f", "plain.txt"},
        {"FORM-DATA; NAME=\"f\"; FILENAME=\"up.txt\"", "up.txt"},
        {"form-data; name=\"f\"; filename=\"100%25.txt\"", "100%25.txt"},  // only %22, %0D and %0A are escapes
        {"form-data; name=\"a;b\"; filename=\"semi;colon.txt\"", "semi;colon.txt"},
    };
    // Each row wraps its disposition line in a single part whose content is "data".
    for (const Row& row : rows) {
        const std::string body = "--" + std::string(kB) + "\r\nContent-Disposition: " + row.disposition +
                                 "\r\n\r\ndata\r\n" + closing();
        const UploadReading r = read_uploads(body, kB);
        ASSERT_EQ(r.error, UploadError::None) << row.disposition;
        ASSERT_EQ(r.files.size(), 1u) << row.disposition;
        EXPECT_EQ(r.files[0].filename, row.filename);
        EXPECT_EQ(r.files[0].bytes, "data");
    }
}

// For each broken body the reading yields an error and no files at all, even when good parts came
// before.
TEST(Upload, BrokenBodiesAreRefusedWhole) {
    const std::string good = file_part("a.txt", "a");
    std::string thousand;
    // A thousand file parts, well over kMaxUploadParts, must be refused as TooManyParts.
    for (int i = 0; i < 1000; ++i) thousand += file_part("f" + std::to_string(i) + ".txt", "x");
    struct Row {
        const char* what;
        std::string body;
        UploadError error;
    } rows[] = {
        {"a body cut inside a part", (good + file_part("b.txt", std::string(100, 'z')) + closing()).substr(0, 300),
         UploadError::Unterminated},
        {"a part whose content never ends", good + "--" + std::string(kB) +
                                                "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\nno end",
         UploadError::Unterminated},
        {"no closing delimiter at all", good, UploadError::Unterminated},
        {"a header block that never ends", "--" + std::string(kB) + "\r\nContent-Disposition: form-data; name=\"f\"",
         UploadError::Unterminated},
        {"a thousand file parts", thousand + closing(), UploadError::TooManyParts},
        {"another boundary", "--other\r\n\r\nx\r\n--other--\r\n", UploadError::NoBoundary},
        {"an empty body", "", UploadError::NoBoundary},
    };
    for (const Row& row : rows) {
        const UploadReading r = read_uploads(row.body, kB);
        EXPECT_EQ(r.error, row.error) << row.what;
        EXPECT_TRUE(r.files.empty()) << row.what;
    }
    // An empty boundary is refused as NoBoundary, even for a body that would otherwise read.
    EXPECT_EQ(read_uploads(good + closing(), "").error, UploadError::NoBoundary);
    // At the cap itself the body is read.
    std::string hundred;
    // Exactly kMaxUploadParts parts must still be read in full.
    for (std::size_t i = 0; i < kMaxUploadParts; ++i) hundred += file_part("f.txt", "x");
    EXPECT_EQ(read_uploads(hundred + closing(), kB).files.size(), kMaxUploadParts);
}

TEST(Upload, ABoundaryTakenFromTheBodyKeepsItsDashes) {
    const std::string body = file_part("a.txt", "a") + closing();
    // The boundary is given with the leading "--" of its delimiter line, as if read off the body's
    // first line. It still finds the part.
    const UploadReading r = read_uploads(body, "--" + std::string(kB));
    ASSERT_EQ(r.error, UploadError::None);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].bytes, "a");
}

}  // namespace
