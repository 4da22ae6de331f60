// AES-256-GCM for the program's sealed texts (session tokens, kept forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veskal {

// A fresh random 12-byte nonce, then the ciphertext of `plain`, then the
// 16-byte tag over `aad` and the ciphertext; empty when `key` is not 32
// bytes or no random nonce could be had.
std::string aes_gcm_seal(std::string_view key, std::string_view plain, std::string_view aad);

// The plain text of what aes_gcm_seal made with the same key and `aad`;
// nullopt for anything else (wrong key, other aad, a changed byte, too short).
std::optional<std::string> aes_gcm_open(std::string_view key, std::string_view sealed, std::string_view aad);

}  // namespace veskal
