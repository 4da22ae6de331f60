#include "common/base64.h"

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace veskal {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPad = 64;
constexpr unsigned char kSkip = 255;

// Value of every byte: 0-63 for the alphabet, 64 for "=", 255 for the rest.
constexpr std::array<unsigned char, 256> make_reverse() {
    std::array<unsigned char, 256> table{};
    for (auto& v : table) v = kSkip;
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    table['='] = kPad;
    return table;
}
constexpr std::array<unsigned char, 256> kReverse = make_reverse();

}  // namespace

std::array<char, 4> EncodeBlock64(unsigned char b0, unsigned char b1, unsigned char b2) {
    return {kAlphabet[b0 >> 2], kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)],
            kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)], kAlphabet[b2 & 0x3f]};
}

std::string EncodeString64(std::string_view source, int width, bool crlf) {
    const bool wrap = width > 3;
    const std::size_t groups = source.size() / 3;
    const std::string_view line_break = crlf ? "\r\n" : "\n";

    std::size_t capacity = 4 * groups + 6;
    if (wrap && 4 * groups > static_cast<std::size_t>(width))
        capacity += 2 * (4 * groups / static_cast<std::size_t>(width));
    std::string text;
    text.reserve(capacity);

    const auto* bytes = reinterpret_cast<const unsigned char*>(source.data());
    std::size_t emitted = 0;
    for (std::size_t g = 0; g < groups; ++g) {
        const unsigned char* p = bytes + 3 * g;
        const auto block = EncodeBlock64(p[0], p[1], p[2]);
        text.append(block.data(), block.size());
        emitted += 4;
        if (wrap && emitted % static_cast<std::size_t>(width) == 0) text.append(line_break);
    }

    // Lines hold a multiple of 4 characters, so the tail always fits on the
    // current line and never needs a break of its own.
    const std::size_t rest = source.size() - 3 * groups;
    if (rest > 0) {
        const unsigned char* p = bytes + 3 * groups;
        const auto block = EncodeBlock64(p[0], rest == 2 ? p[1] : 0, 0);
        text.append(block.data(), rest == 2 ? 3 : 2);
        text.append(rest == 2 ? "=" : "==");
    }
    return text;
}

std::string EncodeFile64(const std::string& path, int width, bool crlf) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    const std::string data{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (data.empty()) return {};
    return EncodeString64(data, width, crlf);
}

std::string DecodeString64(std::string_view text) {
    // The text ends at its first NUL, as the senders' C strings did.
    text = text.substr(0, text.find('\0'));
    if (text.size() < 4) return {};

    std::string bytes;
    bytes.reserve(text.size() / 4 * 3 + 3);
    unsigned char v[4];
    int count = 0;
    for (char c : text) {
        const unsigned char value = kReverse[static_cast<unsigned char>(c)];
        if (value == kSkip) continue;
        v[count++] = value;
        if (count < 4) continue;
        count = 0;
        // A pad value (64) in any place still goes through the same shifts;
        // bits above the eighth are cut off.
        bytes.push_back(static_cast<char>((v[0] << 2) | ((v[1] >> 4) & 0x03)));
        bytes.push_back(static_cast<char>((v[1] << 4) | ((v[2] >> 2) & 0x0f)));
        bytes.push_back(static_cast<char>((v[2] << 6) | v[3]));
        if (v[3] == kPad) {
            bytes.pop_back();
            if (v[2] == kPad) bytes.pop_back();
        }
    }
    return bytes;
}

}  // namespace veskal

namespace veskal {

namespace {

constexpr std::array<unsigned char, 256> make_url_reverse() {
    std::array<unsigned char, 256> table{};
    for (auto& v : table) v = kSkip;
    for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(kBase64UrlAlphabet[i])] = i;
    return table;
}
constexpr std::array<unsigned char, 256> kUrlReverse = make_url_reverse();

}  // namespace

std::string EncodeBase64Url(std::string_view source) {
    std::string text;
    text.reserve((source.size() * 4 + 2) / 3);
    const auto* bytes = reinterpret_cast<const unsigned char*>(source.data());
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
        acc = (acc << 8) | bytes[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            text += kBase64UrlAlphabet[(acc >> bits) & 0x3f];
        }
    }
    if (bits > 0) text += kBase64UrlAlphabet[(acc << (6 - bits)) & 0x3f];
    return text;
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
    // A length of 1 mod 4 cannot come from any byte string.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        unsigned char v = kUrlReverse[static_cast<unsigned char>(c)];
        if (v == kSkip) return std::nullopt;
        acc = (acc << 6) | v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // The unused low bits of the last character must be zero, so each byte
    // string has exactly one encoding and nothing can be appended unseen.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return bytes;
}

}  // namespace veskal
