// Header text decoding of a hostile value, and charset conversion with a
// hostile charset name: the result is always valid UTF-8, never longer than
// its cap, and a capped result is the beginning of the uncapped one.
//
// Input: a byte for the cap (0: the default cap), a charset name up to the
// first LF, then the value.
#include <cstdint>
#include <string>

#include "common/limits.h"
#include "fuzz_support.h"
#include "mime/charset.h"
#include "mime/encoded_words.h"

using namespace veskal;
using veskal::fuzz::check;

namespace {

void check_capped(const std::string& cut, const std::string& whole, std::size_t cap, const char* what) {
    check(valid_utf8(cut), what, cut);
    check(cut.size() <= cap, "result over its cap", cut);
    check(whole.compare(0, cut.size(), cut) == 0, "capped result is not the start of the whole", cut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const unsigned byte = fuzz::take_byte(in);
    const std::size_t cap = byte == 0 ? kMaxDecodedHeader : byte;
    const std::string_view charset = fuzz::take_line(in);

    const std::string whole = decode_header_text(in, kMaxDecodedHeader);
    check(valid_utf8(whole), "decoded header is not UTF-8", whole);
    check(whole.size() <= kMaxDecodedHeader, "decoded header over its cap", whole);
    check_capped(decode_header_text(in, cap), whole, cap, "capped decoded header is not UTF-8");

    const std::string converted = to_utf8(in, charset, kMaxDecodedHeader);
    check(valid_utf8(converted), "converted text is not UTF-8", converted);
    check_capped(to_utf8(in, charset, cap), converted, cap, "capped converted text is not UTF-8");
    return 0;
}
