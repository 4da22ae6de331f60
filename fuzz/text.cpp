// Text utilities on hostile text: the skipping case-blind search against a
// plain one, the 1-based searches built on it, splitting, and URL decoding.
//
// Input: the needle (also the delimiter set) on the first line, the haystack after it.
#include <algorithm>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "fuzz_support.h"

using namespace veskal;
using veskal::fuzz::check;

namespace {

// Reference for ifind: std::search over the same bytes compared through lowchr, starting at from.
// An empty needle is found at from itself, since std::search then returns its first iterator, and
// a from past the end gives npos.
std::size_t plain_ifind(std::string_view haystack, std::string_view needle, std::size_t from) {
    if (from > haystack.size()) return std::string_view::npos;
    auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(from), haystack.end(), needle.begin(),
                          needle.end(), [](char a, char b) { return lowchr(a) == lowchr(b); });
    return it == haystack.end() && !needle.empty() ? std::string_view::npos
                                                   : static_cast<std::size_t>(it - haystack.begin());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string_view needle = fuzz::take_line(in);
    std::string_view haystack = in;

    // Three starting points: 0, one that moves with the needle (a nine-byte needle starts at 9 % 7
    // = 2), and the end, where only an empty needle is found.
    for (std::size_t from : {std::size_t{0}, needle.size() % 7, haystack.size()}) {
        check(ifind(haystack, needle, from) == plain_ifind(haystack, needle, from),
              "ifind differs from a plain case-blind search", needle);
    }
    if (!haystack.empty() && needle.size() <= haystack.size()) {
        std::size_t at = plain_ifind(haystack, needle, 0);
        // instri answers 1-based: a match at index 4 must give 5, and no match gives 0.
        int expected = at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
        check(instri(haystack, needle) == expected, "instri disagrees with the plain search", needle);
    }

    // Every byte of the needle line is a delimiter here.
    for (const std::string& token : splitstr(haystack, needle)) {
        check(!token.empty(), "splitstr gave an empty token");
        check(token.find_first_of(needle) == std::string::npos, "a token holds a delimiter", token);
    }

    check(urldecode(haystack).size() <= haystack.size(), "urldecode grew the text");
    std::string copy(haystack);
    // Its result is not checked; only a fault inside the call shows.
    urlunescape(copy, true, '?');
    int count = 0;
    hexval(haystack, &count);
    check(count >= 0 && count <= 2, "hexval counted more than two digits");
    return 0;
}
