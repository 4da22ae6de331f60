// MIME structure of a hostile message: the walk that numbers the leaf parts,
// the lookup of one part by that number, part header fields, and the
// attachment response, whose header block must stay the program's own.
//
// Input: a byte (the part number to look up, inline allowed when odd), the
// message's Content-Type value on the first line (take_content_type), the
// message body after it.
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fuzz_support.h"
#include "mime/mime.h"
#include "pages/attachment.h"

using namespace veskal;
using veskal::fuzz::check;

namespace {

bool within(std::string_view part, std::string_view whole) {
    return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The lines before the first blank line: only the fields the download writes,
// each on a line of its own, ending with the two safety fields; a part shown
// inline is a raster image or plain text.
void check_response(std::string_view response) {
    std::size_t end = response.find("\n\n");
    check(end != std::string_view::npos, "the response has no header block", response);
    std::string_view header = response.substr(0, end + 1);
    check(header.ends_with("X-Content-Type-Options: nosniff\nContent-Security-Policy: sandbox\n"),
          "the safety fields are not the last header lines", header);
    std::string type;
    bool attachment = false;
    while (!header.empty()) {
        std::string_view line = fuzz::take_line(header);
        check(line.find('\r') == std::string_view::npos, "a header line holds a CR", line);
        if (istarts_with(line, "Content-type: ")) {
            type = std::string(line.substr(14));
        } else if (istarts_with(line, "Content-disposition: ")) {
            attachment = line.substr(21).starts_with("attachment");
            // The quoted name may be followed only by its RFC 2231 form,
            // which holds no quote and no further parameter.
            std::size_t name = line.find("filename=\"");
            if (name != std::string_view::npos) {
                std::size_t close = line.find('"', name + 10);
                std::string_view rest = close == std::string_view::npos ? "\"" : line.substr(close + 1);
                check(rest.empty() || (rest.starts_with("; filename*=UTF-8''") &&
                                       rest.find_first_of("\";", 1) == std::string_view::npos),
                      "the file name breaks out of its quotes", line);
            }
        } else {
            check(line == "X-Content-Type-Options: nosniff" || line == "Content-Security-Policy: sandbox",
                  "an unexpected header line", line);
        }
    }
    if (!attachment) {
        bool image = istarts_with(type, "image/") && instri(type, "svg") == 0;
        check(image || iequals(type, "text/plain"), "a part that may run is shown inline", type);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string& response = fuzz::discard_output();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    unsigned choice = fuzz::take_byte(in);
    const std::string content_type = fuzz::take_content_type(in);
    std::string_view body = in;

    int leaves = 0;
    int wanted = static_cast<int>(choice % 8) + 1;
    std::optional<std::string_view> wanted_text;
    mime_walk(body, content_type, [&](const MimeChunk& chunk) {
        check(within(chunk.text, body), "a chunk outside the body");
        if (chunk.kind == MimeChunk::Kind::Leaf) {
            check(chunk.number == leaves + 1, "leaf parts not numbered 1, 2, 3, ...");
            leaves = chunk.number;
            if (chunk.number == wanted) wanted_text = chunk.text;
        }
        return true;
    });
    check(leaves <= kMimeMaxParts, "the walk went past its part limit");

    auto found = part_find(wanted, body, content_type);
    check(found.has_value() == wanted_text.has_value() &&
              (!found || (found->data() == wanted_text->data() && found->size() == wanted_text->size())),
          "part_find and the walk disagree on a part");

    part_field(body, "Content-Type");
    part_type(body);
    part_body(body);

    if (found) {
        out().flush();
        response.clear();
        att_send(*found, (choice & 1) != 0);
        out().flush();
        if (!response.empty()) check_response(response);
    }
    return 0;
}
