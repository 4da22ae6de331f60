// Header fields of a hostile message header: every routine over the header
// cache, encoded words, and parameters of a block of header lines. The two
// routines that write markup must keep header text from breaking out of it.
//
// Input: a byte for the link width, then the TOP reply as the server sent it.
#include <cstdint>
#include <string>

#include "common/address.h"
#include "fuzz_support.h"
#include "mime/charset.h"
#include "mime/header.h"
#include "mime/parameters.h"

using namespace veskal;
using veskal::fuzz::check;

namespace {

bool has_markup_char(std::string_view text) { return text.find_first_of("<>\"") != std::string_view::npos; }

// Either escaped text without markup, or one link of exactly this shape:
// <a class="f" href="mailto:ADDRESS">TEXT</a>, or with title="ADDRESS" behind
// the address when TEXT is a display name.
void check_link(std::string_view link) {
    constexpr std::string_view open = "<a class=\"f\" href=\"mailto:";
    if (!link.starts_with(open)) {
        check(!has_markup_char(link), "address text without a link holds markup", link);
        return;
    }
    std::string_view rest = link.substr(open.size());
    std::size_t quote = rest.find('"');
    check(quote != std::string_view::npos && rest.ends_with("</a>"), "malformed address link", link);
    const std::string_view address = rest.substr(0, quote);
    check(!has_markup_char(address), "address in a link escapes its attribute", link);
    rest.remove_prefix(quote + 1);
    const std::string title = " title=\"" + std::string(address) + "\"";
    if (rest.starts_with(title)) rest.remove_prefix(title.size());
    check(rest.starts_with(">"), "malformed address link", link);
    std::string_view text = rest.substr(1, rest.size() - 1 - 4);
    check(!has_markup_char(text), "link text holds markup", link);
    check(valid_utf8(text), "link text is not UTF-8", link);
}

// Progress comments "<!- ... -->", one after the other: header text inside
// (line ends included) can neither end one early nor open markup.
void check_comments(std::string_view page) {
    while (!page.empty()) {
        check(page.starts_with("<!-"), "progress output outside a comment", page);
        std::size_t end = page.find('>');
        check(end != std::string_view::npos && page.substr(0, end + 1).ends_with("-->"),
              "header text ends a comment early", page);
        check(page.substr(1, end).find('<') == std::string_view::npos, "header text opens markup", page);
        page.remove_prefix(end + 1);
        if (page.starts_with('\n')) page.remove_prefix(1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string& page = fuzz::discard_output();
    std::string_view in(reinterpret_cast<const char*>(data), size);
    int width = static_cast<int>(static_cast<std::int8_t>(fuzz::take_byte(in)));
    std::string reply(in);

    int fetches = 0;
    HeaderCache cache([&](int) -> std::optional<std::string> {
        ++fetches;
        return reply;
    });
    hdr_unfolded(cache, "Subject: ", 1);
    hdr_unfolded(cache, "Received:", 1);
    const std::string subject = hdr_subject(cache, 1, true);
    check(valid_utf8(subject), "subject is not UTF-8", subject);
    // The reply address: one line, no control characters, and read back by
    // the parser it is the same mailbox, so what a page shows is what the
    // send path takes.
    for (std::string_view name : {"To:", "Reply-To:", "From:"}) {
        const std::optional<std::string> first = hdr_firstaddress(cache, name, 1);
        if (!first) continue;
        for (char c : *first)
            check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "control character in a reply address", *first);
        const std::optional<MailAddress> again = single_address(*first);
        check(again.has_value() && format_address(*again) == *first, "reply address does not read back", *first);
    }
    hdr_fromaddress(cache, 1);
    for (const MailAddress& a : parse_address_list(reply)) {
        const std::optional<MailAddress> again = single_address(format_address(a));
        check(again && again->mailbox == a.mailbox && again->name == a.name, "mailbox does not read back",
              format_address(a));
    }
    for (std::string_view name : {"From:", "To:", "Reply-To:"})
        if (auto link = hdr_addresslinks(cache, name, 1, width, "f")) check_link(*link);
    hdr_date(cache, 1, false);
    hdr_date(cache, 1, true);
    hdr_encoding(cache, 1);
    hdr_contenttype(cache, 1);
    hdr_ismultipart(cache, 1);
    hdr_boundary(cache, 1);
    check(fetches == 1, "the header was fetched more than once for one message");

    out().flush();
    page.clear();
    hdr_shortdate(cache, 1, 1700000000);
    out().flush();
    check_comments(page);

    if (auto unfolded = hdr_unfolded(cache, "Subject:", 1))
        check(unfolded->size() <= 16 * 1024, "unfolded value over 16 KiB");
    if (auto value = header_field_value(reply, "Content-Type", 16 * 1024))
        if (auto boundary = multipart_boundary(*value)) check(!boundary->empty(), "an empty boundary was given");
    return 0;
}
