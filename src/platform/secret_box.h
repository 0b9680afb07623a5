#pragma once

#include <sodium.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varpo {

// Protects short secrets (the account password) with a per-user key: libsodium's secretbox
// (XSalsa20-Poly1305) under a random 32-byte key kept in a file of mode 0600. The protected
// form is Base64 of nonce followed by ciphertext, so it is one line of text. Immutable after
// Open; thread-safe.
class SecretBox {
 public:
  // Loads the key file, creating it with a fresh random key when it does not exist. Refuses a
  // key file of the wrong size, owned by another user, or readable by group or others.
  static std::optional<SecretBox> Open(const std::filesystem::path& key_file, std::string* error);

  ~SecretBox();
  SecretBox(const SecretBox& other) = default;
  SecretBox& operator=(const SecretBox&) = default;

  std::string Protect(std::string_view plain) const;
  // The plain text, or nothing when text is not a protected form made with this key.
  std::optional<std::string> Unprotect(std::string_view text) const;

 private:
  SecretBox() = default;
  std::array<unsigned char, crypto_secretbox_KEYBYTES> key_{};
};

}  // namespace varpo
