// Base64 (RFC 4648 section 4 alphabet, "=" padding).
//
// The encoder writes one unbroken line for tokens and credentials, or lines
// of `width` characters for attachments. The decoder is tolerant: every byte
// outside the alphabet is skipped, so wrapped or indented text decodes alike.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veskal {

// The four alphabet characters of one 3-byte group.
std::array<char, 4> EncodeBlock64(unsigned char b0, unsigned char b1, unsigned char b2);

// Encodes all bytes of source. A width of 0 to 3 gives one unbroken line;
// otherwise width must be a multiple of 4 and a line break (CR LF when crlf,
// else LF) follows every full line, also the last one when it ends the
// text. The padded tail never gets a break. Empty source gives "".
std::string EncodeString64(std::string_view source, int width = 0, bool crlf = true);

// Encodes the whole file at path as EncodeString64 does. A missing,
// unreadable or empty file gives "" (a non-empty file never encodes to "").
std::string EncodeFile64(const std::string& path, int width, bool crlf);

// Decodes text up to its first NUL byte. Bytes outside the alphabet and "="
// are skipped; counted characters are taken four at a time and a trailing
// piece of fewer than four is dropped. A pad in the third or fourth place
// takes back the bytes it stands for, so padded encodings written one after
// the other decode into one result. Text shorter than 4 bytes gives "".
std::string DecodeString64(std::string_view text);

// The URL-safe alphabet of RFC 4648 section 5 ("-" and "_"), without padding:
// nothing in it is ever percent-encoded by a browser, proxy or mail client, and
// no form decoder reads any of it as a space.
std::string EncodeBase64Url(std::string_view source);
inline constexpr const char* kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Strict inverse of EncodeBase64Url: nullopt for any byte outside the alphabet
// (padding included), an impossible length, or non-zero unused bits, so a text
// decodes only when it is exactly the encoding of its result.
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace veskal
