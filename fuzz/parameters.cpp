// MIME parameters and a part's file name from a hostile part header: the
// result is valid UTF-8 within its cap, holds no control character and no
// bidirectional control, and the file name is one of the values read.
//
// Input: a byte for the cap (0: the default cap), a parameter name up to the
// first LF, then the part's header lines.
#include <cstdint>
#include <string>
#include <utility>

#include "common/limits.h"
#include "common/text.h"
#include "fuzz_support.h"
#include "mime/charset.h"
#include "mime/header.h"
#include "mime/parameters.h"

using namespace veskal;
using veskal::fuzz::check;

namespace {

void check_shown(const std::string& text, std::size_t cap) {
    check(valid_utf8(text), "parameter value is not UTF-8", text);
    check(text.size() <= cap, "parameter value over its cap", text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        check((c >= 0x20 || c == '\t') && c != 0x7F, "control character in a parameter value", text);
        if (c == 0xE2 && i + 2 < text.size()) {
            const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
            check(!(b1 == 0x80 && b2 >= 0xAA && b2 <= 0xAE) && !(b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9),
                  "bidirectional control in a parameter value", text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const unsigned byte = fuzz::take_byte(in);
    const std::size_t cap = byte == 0 ? kMaxParameterValue : byte;
    const std::string_view name = fuzz::take_line(in);

    if (auto value = mime_parameter(in, name, cap)) check_shown(*value, cap);
    if (auto boundary = multipart_boundary(in))
        check(!boundary->empty() && boundary->size() <= kMaxBoundary && istarts_with(mime_value(in), "multipart/"),
              "a boundary that no multipart type holds", *boundary);
    const std::string filename = part_filename(in);
    check_shown(filename, kMaxParameterValue);
    if (!filename.empty()) {
        bool found = false;
        for (auto [field, parameter] : {std::pair{"Content-Disposition:", "filename"}, {"Content-Type:", "name"}})
            if (auto value = header_field_value(in, field, 16 * 1024))
                if (auto got = mime_parameter(*value, parameter); got && got->find(filename) != std::string::npos)
                    found = true;
        check(found, "file name is no parameter of the part", filename);
    }
    return 0;
}
