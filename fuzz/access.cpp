// Client address checks: address lists and patterns, network items, the
// dotted-address readers, the bounded line reader and the IP block file.
//
// Input: the client address on the first line, one pattern or network item
// on the second, then the list (also written out as the block file).
#include <cstdint>
#include <sstream>
#include <string>

#include "app/access.h"
#include "fuzz_support.h"

using namespace veskal;
using veskal::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fuzz::ScratchFile file;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view address = fuzz::take_line(in);
    std::string_view item = fuzz::take_line(in);
    std::string_view list = in;

    bool strict = is_ip_address(address, false);
    if (strict) check(is_ip_address(address, true), "a strict address fails the wildcard check", address);
    ip_to_int(address);
    ip_to_int(item);
    ip_pattern_match(item, address);
    cidr_match(item, address);
    ip_list_valid(item);

    bool valid = ip_list_valid(list);
    if (ip_list_match(list, address))
        check(valid && strict, "a list admitted an address although one of them is malformed", address);
    if (ip_list_match(item, address)) check(ip_list_valid(item), "a malformed item admitted an address", item);

    // The bounded line reader keeps to its length and reports its end.
    std::istringstream stream{std::string(list)};
    std::string line;
    int n = 1 + static_cast<int>(item.size() % 300);
    for (int lines = 0; lines < 10000; ++lines) {
        int got = fgetstr(stream, line, n, static_cast<int>(address.size() % 9));
        if (got == -1) break;
        check(line.size() <= static_cast<std::size_t>(n), "fgetstr stored more than n characters");
        check(got == 10 || (got >= 0 && got <= 255), "fgetstr returned an impossible value");
    }

    if (file.write(list)) blockfile_match(address, file.path(), CgiVariables{});
    return 0;
}
