// multipart/form-data bodies: the boundary taken from the body's first line,
// the field lookup between delimiters, and the part-by-part reading of
// uploads with the names their files are kept under.
//
// Input: the field name on the first line, the boundary of CONTENT_TYPE on
// the second, the body after them.
#include <cstdint>
#include <string>

#include "app/attachments.h"
#include "cgi/request.h"
#include "cgi/upload.h"
#include "common/utf8.h"
#include "fuzz_support.h"

using namespace veskal;
using veskal::fuzz::check;

namespace {

void lookup(std::string_view body, std::string_view boundary, std::string_view name) {
    auto value = multipart_get(body, boundary, name);
    if (!value) return;
    // The value is a stretch of the body, taken as it stands.
    check(body.find(*value) != std::string_view::npos, "multipart_get value not found in the body", *value);
}

// Every piece read lies inside the body; a refused body yields nothing; every
// name a file would be kept under is a plain, visible, bounded UTF-8 name.
void uploads(std::string_view body, std::string_view boundary) {
    const UploadReading r = read_uploads(body, boundary, 8);
    if (r.error != UploadError::None) check(r.files.empty() && r.fields.empty(), "a refused body yields parts", body);
    check(r.files.size() <= 8, "more file parts than the cap", body);
    auto inside = [&](std::string_view piece) {
        return piece.empty() || (piece.data() >= body.data() && piece.data() + piece.size() <= body.data() + body.size());
    };
    for (const FormPart& f : r.fields) check(inside(f.value), "a field value outside the body", f.name);
    for (const UploadedFile& f : r.files) {
        check(inside(f.bytes), "file bytes outside the body", f.filename);
        const std::string name = clean_attachment_name(f.filename);
        check(!name.empty() && name.size() <= kMaxAttachmentName && valid_utf8(name), "a cleaned name out of bounds", name);
        check(name.front() != '.' && name.find_first_of("/\\\"*?") == std::string::npos, "a cleaned name with a path or quote", name);
        for (unsigned char c : name) check(c >= 0x20 && c != 0x7f, "a control character in a cleaned name", name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view name = fuzz::take_line(in);
    std::string_view type_boundary = fuzz::take_line(in);
    std::string_view body = in;

    std::string boundary = post_boundary_from_body(body, std::string(type_boundary));
    if (body.find("\r\n") != std::string_view::npos)
        check(boundary.size() <= 256, "boundary from the body longer than 256", boundary);

    for (std::string_view field : {name, std::string_view("text"), std::string_view("userid"),
                                   std::string_view("password"), std::string_view("emto")}) {
        lookup(body, boundary, field);
        lookup(body, type_boundary, field);
    }
    uploads(body, boundary);
    uploads(body, type_boundary);
    return 0;
}
