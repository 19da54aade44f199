// SPDX-License-Identifier: MIT
// The Windows store: attributes in the current user's registry, secrets sealed for the user's
// logon.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "persist/persist_export.h"
#include "persist/store.h"

namespace persist {

/// The key under HKEY_CURRENT_USER that the registry store uses unless a setting names another.
inline constexpr const char* defaultRegistryKey = "Software\\vimo\\attributes";

/// Keeps attributes under one key of HKEY_CURRENT_USER: the plain ones as values of its subkey
/// `plain`, the secret ones of its subkey `secret`. A value's name is the lowercase hexadecimal
/// text of the path's bytes (registry names ignore case, paths do not), its data the value's
/// bytes as REG_BINARY. Secrets are sealed with the Data Protection API for the current user,
/// the kind and the path as entropy, so a sealed value moved to another path does not open. Each
/// set and removal is flushed (RegFlushKey) before it returns. Thread-safe, and several processes
/// may use one key: each set or removal is one registry call, which the registry makes atomic.
/// The keys are opened on the first call, not at construction, and made by the first set: reads,
/// listings and removals of a store that does not exist find nothing and make nothing. Raises
/// StoreError, naming the key and the system's error text, for every registry or sealing failure.
class PERSIST_EXPORT RegistryStore final : public Store {
 public:
  /// The longest path, in bytes: its value name has 2 characters a byte, at most 16383.
  static constexpr std::size_t longestPath = 8191;
  /// The longest value, in bytes (before sealing, for a secret).
  static constexpr std::size_t longestValue = std::size_t{1} << 20;

  /// `key` names a key under HKEY_CURRENT_USER, such as defaultRegistryKey: names of 1 to 255
  /// printable ASCII characters joined by single backslashes. Raises StoreError for any other.
  explicit RegistryStore(std::string key = defaultRegistryKey);
  ~RegistryStore() override;

  /// The key that a store setting names: "HKCU\" or "HKEY_CURRENT_USER\" (in any case) followed
  /// by a key name as the constructor takes it. Raises StoreError for any other setting.
  static std::string keyOfSetting(const std::string& setting);

  /// Opens the keys that exist, so that a key that cannot be opened refuses the registration.
  void registerClient(const std::string& name) override;
  void unregisterClient() override;
  /// Raises StoreError for a path longer than longestPath, a value that is not REG_BINARY, and
  /// a secret that does not unseal; never returns garbage, never names a value.
  std::string get(Kind kind, const std::string& path, bool& found) override;
  /// Raises StoreError for a path longer than longestPath or a value longer than longestValue;
  /// nothing is written then, and a value is never cut.
  bool set(Kind kind, const std::string& path, const std::string& value) override;
  /// Paths in byte order; value names that this store does not make are left out. A listing
  /// taken while another thread or process sets or removes may miss what that call changes.
  std::vector<std::string> list(Kind kind, const std::string& prefix) override;
  bool remove(Kind kind, const std::string& path) override;
  /// Raise NotSupported: the registry changes one value at a time, and a change of several, or a
  /// comparison and the set after it, would need a lock that every writing process shares.
  std::size_t apply(const std::vector<Write>& writes) override;
  bool compareAndSet(Kind kind, const std::string& path, const std::optional<std::string>& expected,
                     const std::string& value) override;
  /// Raise NotSupported: the registry writes one value at a time, so a change and its feed entry
  /// would need a lock that every writing process shares.
  std::uint64_t feedEnd() override;
  std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit,
                                   std::chrono::milliseconds wait) override;
  /// ("plain attributes", key) and ("secret attributes", key), each key in full.
  std::vector<std::pair<std::string, std::string>> places() override;

  /// The key under HKEY_CURRENT_USER.
  const std::string& key() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace persist
