// The key that seals a store's secrets, as the durable and the etcd stores keep it: read from its
// key file at first use, made there only when a store that holds no secret needs one, and held to
// the check value that the store records of it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "secret_box.h"

namespace persist {

class StoreKey {
 public:
  /// Where the key file is and what messages call things; asked for at the first use of the key,
  /// so that a setting that cannot be resolved fails that use, not the store's start.
  struct Names {
    std::string keyFile;       ///< the path that is read and written
    std::string shownKeyFile;  ///< the key file as messages name it
    std::string store;         ///< the store as messages name it, such as "the store '/x.db'"
    std::string remedy;        ///< what a message tells the user to do for a missing key file
  };

  explicit StoreKey(std::function<Names()> names) : names_(std::move(names)) {}

  /// The key in use, else the key file's; nullptr while there is no key file.
  const SecretBox* existing();

  /// The key in use, else the key file's, else a new one made in the key file.
  const SecretBox& existingOrNew();

  /// The key in use or the key file's, which must match the store's check value if it has one.
  /// Raises StoreError if there is no key file or it holds another store's key.
  const SecretBox& known(const std::optional<std::string>& check);

  /// Raises StoreError: the key file holds another store's key.
  [[noreturn]] void ofAnotherStore();

  /// The path of the key file.
  std::string file();

 private:
  // The names, resolved once; under the mutex.
  const Names& names();

  std::function<Names()> names_;
  std::mutex mutex_;
  std::optional<Names> resolved_;
  std::unique_ptr<SecretBox> box_;
};

}  // namespace persist
