// Our SHA-256 against OpenSSL's on every length across the padding boundaries.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

#include "common/sha256.h"

using namespace veskal;

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (std::size_t i = 0; i < n; ++i) h += {digits[p[i] >> 4], digits[p[i] & 15]};
    return h;
}

std::string ours(std::string_view text) {
    const auto d = sha256(text);
    return hex(d.data(), d.size());
}

TEST(Sha256, MatchesOpenSsl) {
    EXPECT_EQ(ours("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    std::string text;
    for (int size = 0; size <= 200; ++size) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        ASSERT_EQ(EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr), 1);
        EXPECT_EQ(ours(text), hex(digest, n)) << size;
        text += static_cast<char>(size * 31 + 7);
    }
}

}  // namespace
