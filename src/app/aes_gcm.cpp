#include "app/aes_gcm.h"

// The block cipher and the GCM mode are used directly, not through EVP: the
// first EVP cipher of a process makes OpenSSL 3 build its tables of every
// algorithm name and implementation, about 6 million instructions (1.5 ms),
// and every request is a new process. The primitives are the ones EVP's own
// AES-GCM falls back to where the processor lacks AES instructions. The
// nonce comes from the kernel's generator for the same reason: OpenSSL's
// RAND sets up its providers first.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/modes.h>
#include <sys/random.h>

#include <cerrno>

namespace veskal {

namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

void aes_block(const unsigned char in[16], unsigned char out[16], const void* key) {
    AES_encrypt(in, out, static_cast<const AES_KEY*>(key));
}

bool random_bytes(unsigned char* out, std::size_t size) {
    std::size_t got = 0;
    for (int tries = 0; got < size && tries < 100; ++tries) {
        const ssize_t n = getrandom(out + got, size - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) return false;
    }
    return got == size;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// One message's cipher state: the expanded key and the GCM context over it,
// both wiped when it goes.
class Gcm {
public:
    Gcm(std::string_view key, const unsigned char* nonce, std::string_view aad) {
        if (key.size() != kKeySize || AES_set_encrypt_key(bytes(key), 256, &key_) != 0) return;
        gcm_ = CRYPTO_gcm128_new(&key_, aes_block);
        if (!gcm_) return;
        CRYPTO_gcm128_setiv(gcm_, nonce, kNonceSize);
        if (CRYPTO_gcm128_aad(gcm_, bytes(aad), aad.size()) != 0) release();
    }
    ~Gcm() {
        release();
        OPENSSL_cleanse(&key_, sizeof key_);
    }
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;

    GCM128_CONTEXT* get() const { return gcm_; }

private:
    void release() {
        if (gcm_) CRYPTO_gcm128_release(gcm_);
        gcm_ = nullptr;
    }
    AES_KEY key_{};
    GCM128_CONTEXT* gcm_ = nullptr;
};

}  // namespace

std::string aes_gcm_seal(std::string_view key, std::string_view plain, std::string_view aad) {
    unsigned char nonce[kNonceSize];
    if (!random_bytes(nonce, sizeof nonce)) return {};
    Gcm gcm(key, nonce, aad);
    if (!gcm.get()) return {};
    std::string sealed(reinterpret_cast<const char*>(nonce), kNonceSize);
    sealed.resize(kNonceSize + plain.size() + kTagSize);
    auto out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
    if (CRYPTO_gcm128_encrypt(gcm.get(), bytes(plain), out, plain.size()) != 0) return {};
    CRYPTO_gcm128_tag(gcm.get(), out + plain.size(), kTagSize);
    return sealed;
}

std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view sealed, std::string_view aad) {
    if (sealed.size() <= kNonceSize + kTagSize) return std::nullopt;
    const std::size_t body = sealed.size() - kNonceSize - kTagSize;
    Gcm gcm(key, bytes(sealed), aad);
    if (!gcm.get()) return std::nullopt;
    std::string plain(body, '\0');
    if (CRYPTO_gcm128_decrypt(gcm.get(), bytes(sealed) + kNonceSize, reinterpret_cast<unsigned char*>(plain.data()),
                              body) != 0 ||
        CRYPTO_gcm128_finish(gcm.get(), bytes(sealed) + kNonceSize + body, kTagSize) != 0) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace veskal
