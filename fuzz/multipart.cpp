// multipart/form-data bodies: the boundary taken from the body's first line
// and the field lookup between delimiters.
//
// Input: the field name on the first line, the boundary of CONTENT_TYPE on
// the second, the body after them.
#include <cstdint>
#include <string>

#include "cgi/request.h"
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
    return 0;
}
