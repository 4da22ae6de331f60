// Base64: decoding hostile text, and every encoding (one line or wrapped at
// any allowed width, either line end) decoding back to the bytes it came from.
//
// Input: a width byte, then the bytes to encode (also decoded as text).
#include <cstdint>
#include <string>

#include "common/base64.h"
#include "fuzz_support.h"

using namespace veskal;
using veskal::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    unsigned choice = fuzz::take_byte(in);

    std::string decoded = DecodeString64(in);
    check(decoded.size() <= in.size() / 4 * 3, "decoding gave more bytes than four-to-three");

    int width = static_cast<int>(choice % 32) * 4;  // 0 and the multiples of 4 up to 124
    bool crlf = (choice & 0x80) != 0;
    std::string encoded = EncodeString64(in, width, crlf);
    check(in.empty() == encoded.empty(), "only empty input encodes to nothing");
    check(encoded.find('\0') == std::string::npos, "encoding holds a NUL");
    check(DecodeString64(encoded) == in, "encoding does not decode back", encoded);
    return 0;
}
