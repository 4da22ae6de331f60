// The HTML sanitiser on hostile markup: its output must be inert when a
// browser parses it again (and load nothing from another server unless
// remote images are asked for), and the URL and style cleaners keep to the same
// rules on their own. Whatever bytes come in, UTF-8 goes out, from the text
// rendering that a reply quotes too.
//
// Input: the HTML of a message part.
#include <cstdint>
#include <string>

#include "common/utf8.h"
#include "fuzz_support.h"
#include "html_check.h"
#include "mime/sanitize.h"

using namespace veskal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view html(reinterpret_cast<const char*>(data), size);
    const std::string clean = sanitize_html(html);
    fuzz::check_inert_html(clean, false);
    fuzz::check_inert_html(sanitize_html(html, HtmlPolicy{true, {}}));
    fuzz::check(valid_utf8(clean), "sanitised HTML is not UTF-8");
    fuzz::check(valid_utf8(html_text(html)), "the text of the HTML is not UTF-8");

    for (bool image : {false, true})
        if (auto url = clean_url(html, image))
            fuzz::check_url(image ? GUMBO_TAG_IMG : GUMBO_TAG_A, image ? "src" : "href", *url);
    fuzz::check_style(clean_style(html));
    return 0;
}
