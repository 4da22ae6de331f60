// Base64: decoding hostile text, the strict URL-safe form used for tokens, and every encoding (one line or wrapped at
// any allowed width, either line end) decoding back to the bytes it came from.
//
// Input: a width byte, then the bytes to encode (also decoded as text).
#include <cstdint>
#include <optional>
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

    // The URL-safe form is strict: a text decodes only when it is exactly the
    // encoding of what it decodes to, so nothing can be appended to a token.
    if (auto strict = DecodeBase64Url(in))
        check(EncodeBase64Url(*strict) == in, "strict decoding accepted a text that is not an encoding");
    check(DecodeBase64Url(EncodeBase64Url(in)) == std::optional<std::string>(std::string(in)),
          "URL-safe encoding does not decode back");
    return 0;
}
