// Body rendering of a hostile message: the rows of the message view for a
// multipart or a single-part body, and each text printer alone. Whatever the
// message holds, the markup written must be inert in a browser, load nothing
// from another server, and be UTF-8.
//
// Input: a byte (bit 0: wrap; the rest: the line length), the walk's
// Content-Type value on the first line (take_content_type), the Content-type and Content-Transfer-Encoding of the
// message on the next two, the body after them. The Content-type line also
// serves the printers as a charset name.
#include <cstdint>
#include <string>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "html_check.h"
#include "mime/header.h"
#include "mime/render.h"

using namespace veskal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string& page = fuzz::discard_output();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    unsigned choice = fuzz::take_byte(in);
    const std::string content_type = fuzz::take_content_type(in);
    std::string_view type = fuzz::take_line(in);
    std::string_view encoding = fuzz::take_line(in);
    std::string_view body = in;

    std::string header = "+OK\r\nContent-Type: " + std::string(type) + "\r\nContent-Transfer-Encoding: " +
                         std::string(encoding) + "\r\n\r\n";
    HeaderCache cache([&](int) -> std::optional<std::string> { return header; });

    BodyView view;
    view.msg = 1;
    view.script_url = "/cgi-bin/veskal.cgi";
    view.sess = "s";
    view.max_line_length = static_cast<int>(choice >> 1);
    view.debug = (choice & 2) != 0;
    bool wrap = (choice & 1) != 0;

    print_mime(view, cache, body, content_type);
    out().flush();
    fuzz::check_inert_html(page, false);
    fuzz::check(valid_utf8(page), "message rows are not UTF-8");

    page.clear();
    print_quoted_printable(body, type, wrap, view.max_line_length);
    print_text(body, wrap, view.max_line_length);
    print_plaintext(body, wrap, view.max_line_length);
    print_html_body(body);
    out().flush();
    fuzz::check_inert_html(page);
    fuzz::check(valid_utf8(page), "printed text is not UTF-8");
    return 0;
}
