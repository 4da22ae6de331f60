#include "app/aes_gcm.h"

// AES-256-GCM comes from Nettle, not from OpenSSL's EVP layer: the first EVP
// cipher of a process makes OpenSSL 3 construct every algorithm its provider
// offers, 4 to 7 million instructions (1 to 1.5 ms), and every request is a
// new process. OpenSSL's low-level AES would be as cheap, but it works from
// lookup tables in shared memory, which another user of the same host can
// time through the cache to recover the key; Nettle uses the processor's AES
// and carry-less multiply instructions where they exist, as EVP would.
#include <nettle/gcm.h>
#include <nettle/memops.h>

#include <cstring>

#include "common/random.h"

namespace veskal {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// One message's cipher state, wiped when it goes.
class Gcm {
public:
    Gcm(std::string_view key, const unsigned char* nonce, std::string_view aad) {
        if (key.size() != kKeySize) return;
        gcm_aes256_set_key(&ctx_, bytes(key));
        gcm_aes256_set_iv(&ctx_, kNonceSize, nonce);
        gcm_aes256_update(&ctx_, aad.size(), bytes(aad));
        ready_ = true;
    }
    ~Gcm() { wipe(&ctx_, sizeof ctx_); }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;

    bool ready() const { return ready_; }
    gcm_aes256_ctx* get() { return &ctx_; }

    // Overwrites bytes in a way the compiler may not leave out.
    static void wipe(void* p, std::size_t size) {
        auto* volatile bytes = static_cast<volatile unsigned char*>(p);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = 0;
    }

private:
    gcm_aes256_ctx ctx_{};
    bool ready_ = false;
};

}  // namespace

std::string aes_gcm_seal(std::string_view key, std::string_view plain, std::string_view aad) {
    unsigned char nonce[kNonceSize];
    if (!random_bytes(nonce, sizeof nonce)) return {};
    Gcm gcm(key, nonce, aad);
    if (!gcm.ready()) return {};
    std::string sealed(reinterpret_cast<const char*>(nonce), kNonceSize);
    sealed.resize(kNonceSize + plain.size() + kTagSize);
    auto out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
    gcm_aes256_encrypt(gcm.get(), plain.size(), out, bytes(plain));
    gcm_aes256_digest(gcm.get(), kTagSize, out + plain.size());
    return sealed;
}

std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view sealed, std::string_view aad) {
    if (sealed.size() <= kNonceSize + kTagSize) return std::nullopt;
    const std::size_t body = sealed.size() - kNonceSize - kTagSize;
    Gcm gcm(key, bytes(sealed), aad);
    if (!gcm.ready()) return std::nullopt;
    std::string plain(body, '\0');
    gcm_aes256_decrypt(gcm.get(), body, reinterpret_cast<unsigned char*>(plain.data()), bytes(sealed) + kNonceSize);
    unsigned char tag[kTagSize];
    gcm_aes256_digest(gcm.get(), kTagSize, tag);
    // Compared in constant time: how far a forged tag matches must not show.
    if (!memeql_sec(tag, bytes(sealed) + kNonceSize + body, kTagSize)) {
        Gcm::wipe(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace veskal
