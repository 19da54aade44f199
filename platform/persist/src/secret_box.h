// Sealing of secret values: XChaCha20-Poly1305 under a key kept in a key file.
#pragma once

#include <array>
#include <string>

namespace persist {

/// Holds the 32-byte key, read from its file or, when there is none, made and written there with
/// mode 0600. Several processes making the key at once agree on one.
class SecretBox {
 public:
  explicit SecretBox(const std::string& keyFile);
  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  /// Returns nonce and ciphertext of `value`, bound to `path`; a fresh random nonce each call.
  std::string seal(const std::string& path, const std::string& value) const;

  /// Returns the value sealed for `path`. Raises StoreError if it does not decrypt: another key,
  /// another path, or changed bytes.
  std::string open(const std::string& path, const std::string& sealed) const;

 private:
  std::array<unsigned char, 32> key_{};
};

}  // namespace persist
