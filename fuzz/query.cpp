// The query string and URL-encoded bodies: splitting at "&", the lookups by
// leading part of a name, and the two URL decoders the pages apply to values.
//
// Input: the name to look up on the first line, the query text after it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cgi/request.h"
#include "common/text.h"
#include "fuzz_support.h"

using namespace veskal;
using veskal::fuzz::check;

namespace {

// A lookup hands out a view into one of the table's entries, never a copy.
bool inside_table(std::string_view value, const FormTable& table) {
    for (const std::string& entry : table)
        if (value.data() >= entry.data() && value.data() + value.size() <= entry.data() + entry.size())
            return true;
    return false;
}

void decode(std::string_view value) {
    std::string once = urldecode(value);
    check(once.size() <= value.size(), "urldecode grew the text", value);
    std::string copy(value);
    urlunescape(copy, true, '_');
    check(copy.size() <= value.size(), "urlunescape grew the text", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view name = fuzz::take_line(in);

    FormTable table = cgi_split(in);
    check(table.size() <= kFormTableCapacity, "cgi_split overran its capacity");
    // Every entry but the final one is cut to 256 bytes.
    for (std::size_t i = 0; i + 1 < table.size(); ++i)
        check(table[i].size() <= 256, "an entry before the last was not cut", table[i]);

    for (std::string_view asked : {name, std::string_view("action"), std::string_view("startpos"),
                                   std::string_view("sess"), std::string_view("")}) {
        if (auto value = form_get(asked, table)) {
            check(inside_table(*value, table), "form_get value outside the table");
            decode(*value);
        }
    }

    // A small capacity keeps the count at n even when the text goes on.
    std::size_t n = name.size() % 8;
    check(cgi_split(in, n).size() <= n, "cgi_split(n) gave more than n entries");

    // The process-wide table, split from QUERY_STRING (which cannot hold a NUL).
    cgi_parse_query(in.substr(0, in.find('\0')));
    std::string asked(name.substr(0, name.find('\0')));
    if (auto value = cgi_get(asked)) decode(*value);
    cgi_has(asked);
    cgi_parse_query("");
    return 0;
}
