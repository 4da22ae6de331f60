// The sealed texts' cipher against OpenSSL's EVP AES-256-GCM, which made every
// token and kept form before: each opens what the other sealed.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "app/aes_gcm.h"

using namespace veskal;

namespace {

// Deleter for the unique_ptr, so the EVP context is freed on every return path, also after an
// EXPECT has failed.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Reinterprets the view's bytes as the unsigned char pointer the EVP calls take; nothing is
// copied, so the view must outlive the call.
const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// EVP's AES-256-GCM of plain under key, nonce and aad: ciphertext then tag.
std::string evp_seal(std::string_view key, std::string_view nonce, std::string_view plain, std::string_view aad) {
    // The buffer holds the GCM ciphertext, which is as long as plain, plus the 16-byte tag fetched
    // into its tail.
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    std::string out(plain.size() + 16, '\0');
    auto o = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, u(key), u(nonce)), 1);
    // With a null output pointer this update feeds only the aad, and it must come before the
    // plaintext update.
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), nullptr, &len, u(aad), static_cast<int>(aad.size())), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), o, &len, u(plain), static_cast<int>(plain.size())), 1);
    // For GCM the final call writes no bytes, so the tag's place still starts at plain.size().
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), o + len, &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()), 1);
    return out;
}

// Two lowercase digits per byte, high nibble first: byte 0xA5 gives "a5".
std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) h += {digits[c >> 4], digits[c & 15]};
    return h;
}

// 32 bytes, the key length AES-256 needs.
const std::string kKey = "0123456789abcdef0123456789ABCDEF";

TEST(AesGcm, AgreesWithEvpBothWays) {
    // Sizes around the 16-byte block: shorter, exact, one over, and many blocks.
    for (std::size_t size : {1u, 15u, 16u, 17u, 300u}) {
        std::string plain;
        for (std::size_t i = 0; i < size; ++i) plain += static_cast<char>(i * 7 + 1);
        const std::string aad = "192.0.2.1";
        const std::string sealed = aes_gcm_seal(kKey, plain, aad);
        // Sealed layout is a 12-byte nonce, the ciphertext and a 16-byte tag; for size 17 that is
        // 45 bytes.
        ASSERT_EQ(sealed.size(), 12 + size + 16);
        const std::string nonce = sealed.substr(0, 12);
        // Given the same nonce, EVP's output is fixed, so it must match the rest of sealed byte
        // for byte.
        EXPECT_EQ(sealed.substr(12), evp_seal(kKey, nonce, plain, aad)) << size;
        EXPECT_EQ(aes_gcm_open(kKey, nonce + evp_seal(kKey, nonce, plain, aad), aad), plain) << size;
        EXPECT_EQ(aes_gcm_open(kKey, sealed, aad), plain) << size;
    }
    // The published vector: zero key, zero nonce, one zero block, no aad.
    const std::string zero_key(32, '\0');
    EXPECT_EQ(hex(evp_seal(zero_key, std::string(12, '\0'), std::string(16, '\0'), "")),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
    EXPECT_EQ(aes_gcm_open(zero_key,
                           std::string(12, '\0') + evp_seal(zero_key, std::string(12, '\0'), std::string(16, '\0'), ""), ""),
              std::string(16, '\0'));
}

TEST(AesGcm, RefusesWhatItDidNotSeal) {
    const std::string sealed = aes_gcm_seal(kKey, "user^password", "192.0.2.1");
    ASSERT_FALSE(sealed.empty());
    // Two seals of the same input must draw different nonces.
    EXPECT_NE(sealed.substr(0, 12), aes_gcm_seal(kKey, "user^password", "192.0.2.1").substr(0, 12)) << "nonce reused";
    EXPECT_FALSE(aes_gcm_open(kKey, sealed, "192.0.2.2"));
    std::string other_key = kKey;
    other_key[5] ^= 1;
    EXPECT_FALSE(aes_gcm_open(other_key, sealed, "192.0.2.1"));
    // Flipping one bit in any byte, whether nonce, ciphertext or tag, must make the open fail.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        std::string changed = sealed;
        changed[i] ^= 0x40;
        EXPECT_FALSE(aes_gcm_open(kKey, changed, "192.0.2.1")) << "byte " << i;
    }
    EXPECT_FALSE(aes_gcm_open(kKey, sealed.substr(0, 28), "192.0.2.1"));
    EXPECT_FALSE(aes_gcm_open(kKey, sealed.substr(0, sealed.size() - 1), "192.0.2.1"));
    // A key that is not 32 bytes makes open fail and seal return an empty string.
    EXPECT_FALSE(aes_gcm_open("short", sealed, "192.0.2.1"));
    EXPECT_EQ(aes_gcm_seal("short", "x", ""), "");
}

}  // namespace
