// Sealing of secret values: XChaCha20-Poly1305 under a key kept in a key file.
#pragma once

#include <array>
#include <memory>
#include <string>

namespace persist {

class OwnerFolder;

/// Holds a 32-byte key read back from its key file, and seals and opens values with it.
class SecretBox {
 public:
  /// The key in `keyFile`, or nullptr if there is no such file. Raises StoreError, naming the
  /// rule it breaks, for anything but a regular file of this user, private to the user, of
  /// exactly 32 bytes, reached through folders that no other user can change (see OwnerFolder).
  static std::unique_ptr<SecretBox> read(const std::string& keyFile);

  /// Makes a new random key in `keyFile` and returns the key read back from it. The key is written
  /// to a private temporary file, synced and linked into place, so that a reader never sees part
  /// of a key and an interrupted run leaves no file at the name; when another process links its
  /// key first, that key is returned.
  static std::unique_ptr<SecretBox> create(const std::string& keyFile);

  /// Syncs the folder of `keyFile` and every folder above it, so that a key that a run made, whose
  /// syncs may have failed, is on disk before a secret sealed with it is acknowledged.
  static void makeDurable(const std::string& keyFile);

  ~SecretBox();
  SecretBox(const SecretBox&) = delete;
  SecretBox& operator=(const SecretBox&) = delete;

  /// A value that identifies the key without revealing it, kept by a store to know its key.
  std::string check() const;

  /// Returns nonce and ciphertext of `value`, bound to `path`; a fresh random nonce each call.
  std::string seal(const std::string& path, const std::string& value) const;

  /// Returns the value sealed for `path`. Raises StoreError if it does not decrypt: another key,
  /// another path, or changed bytes.
  std::string open(const std::string& path, const std::string& sealed) const;

  /// Whether `sealed` opens for `path` with this key.
  bool opens(const std::string& path, const std::string& sealed) const;

 private:
  SecretBox();
  // The key in `entry` of `folder`, or nullptr if there is none.
  static std::unique_ptr<SecretBox> readIn(const OwnerFolder& folder, const std::string& entry);

  std::array<unsigned char, 32> key_{};
};

}  // namespace persist
