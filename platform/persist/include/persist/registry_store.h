// SPDX-License-Identifier: MIT
// The Windows store: attributes in the current user's registry, secrets sealed for the user's
// logon; or attributes and locks that an administrator writes under the local machine's hive.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "persist/persist_export.h"
#include "persist/store.h"

namespace persist {

/// The key under HKEY_CURRENT_USER that the registry store uses unless a setting names another;
/// under HKEY_LOCAL_MACHINE, the key of the machine's defaults.
inline constexpr const char* defaultRegistryKey = "Software\\vimo\\attributes";

/// The key under HKEY_LOCAL_MACHINE of the machine's policies: values that win over the user's.
inline constexpr const char* policyRegistryKey = "Software\\Policies\\vimo\\attributes";

/// The root key that a registry store lives under.
enum class RegistryHive {
  currentUser,   ///< HKEY_CURRENT_USER: the user's own attributes and secrets
  localMachine,  ///< HKEY_LOCAL_MACHINE: what an administrator sets for every user; no secrets
};

/// Where a registry store lives, as a store setting names it.
struct RegistryLocation {
  RegistryHive hive = RegistryHive::currentUser;
  std::string key = defaultRegistryKey;
};

/// Keeps attributes under one key of a hive: the plain ones as values of its subkey `plain`, the
/// secret ones of its subkey `secret`, the locks of its subkey `locks` (a lock's path the path or
/// prefix it covers, its data lockOfPath or lockOfPrefix), each value's data the value's bytes as
/// REG_BINARY. A value's name is the path itself (`display:/brightness`), except that uppercase
/// letters, `%`, and bytes outside printable ASCII are written `%` and two lowercase hexadecimal
/// digits (`A` is `%41`), as registry names ignore case and paths do not; a path whose name would
/// be of hexadecimal digits alone, an even number of them, has its first byte written so too, and
/// a path whose name would pass the registry's 16383 characters is named by the hexadecimal text
/// of its bytes, as the previous release named every path. Names of that release found in a
/// store are read as they are, and renamed by the store's first write (the store's value
/// `layout` then says so, and reads look under readable names alone). Secrets are sealed with the
/// Data Protection API for the current user, the kind and the path as entropy, so a sealed value
/// moved to another path does not open. Each set and removal is flushed (RegFlushKey) before it
/// returns.
///
/// The change feed: every write takes a lock that every process writing to the key shares (a word
/// in shared memory, taken from a holder that died), records the change in the index
/// `positions\index` (a REG_BINARY under the position as sixteen lowercase hexadecimal digits: the
/// number of the kind, 0 plain, 1 secret, 2 lock, then the attribute's value name), marks the
/// attribute's subkey of `positions` with the position of the change (a REG_QWORD under the
/// attribute's name; a removal leaves a REG_NONE of the same eight bytes, kept while it is among
/// the newest removalsKept positions, after which a reader left behind gets FeedGap), writes the
/// value, flushes, and only then makes the position the newest, in memory that the processes share.
/// Each write also drops from the index the position that leaves the newest removalsKept, and that
/// position's mark if it is a removal. A crash between two steps may give a change that changed no
/// value, never lose one: the next holder of the lock finds the newest position again from the
/// marks, as does the first process after a restart, and the feed gives each attribute as it is
/// when read. Readers take no lock; a wait for the feed is woken by the registry when the key
/// changes. A store of the previous release has no marks: its feed is empty (feedEnd() is 0) until
/// its first write, and its attributes are older than any position. Processes of the previous
/// release take no lock: their writes are not in the feed.
///
/// A store under HKEY_LOCAL_MACHINE keeps no secrets: there is no user's logon to seal them for, so
/// a secret write raises StoreError, saying that secrets stay in the user's own store, and a
/// secret read, listing or removal finds nothing. A process that may only read such a key (a
/// user's, where an administrator writes) opens it for reading; its writes then fail with the
/// system's text. The lock and the shared feed of a user's store are named per user and key, in the
/// global namespace, so that every session of the user shares them; a process that may not make
/// them there (an ordinary user's, outside session 0, before any process of the user with the
/// privilege made them) makes them in its session's own namespace. Those of a machine's store are
/// named per key in the session's own namespace: its feed gives the writes of this release's
/// processes in the same session.
///
/// Thread-safe, and several processes may use one key. The keys are opened on the first call,
/// not at construction, and made by the first set: reads, listings, removals and the feed of a
/// store that does not exist find nothing and make nothing. Raises StoreError, naming the key and
/// the system's error text, for every registry or sealing failure.
class PERSIST_EXPORT RegistryStore final : public Store {
 public:
  /// The longest path, in bytes: named by its hexadecimal text at worst, 2 characters a byte, at
  /// most 16383.
  static constexpr std::size_t longestPath = 8191;
  /// The longest value, in bytes (before sealing, for a secret).
  static constexpr std::size_t longestValue = std::size_t{1} << 20;

  /// `key` names a key under `hive`, such as defaultRegistryKey: names of 1 to 255 printable
  /// ASCII characters joined by single backslashes. Raises StoreError for any other.
  explicit RegistryStore(std::string key = defaultRegistryKey,
                         RegistryHive hive = RegistryHive::currentUser);
  ~RegistryStore() override;

  /// The place that a store setting names: "HKCU\" or "HKEY_CURRENT_USER\", or "HKLM\" or
  /// "HKEY_LOCAL_MACHINE\" (in any case), followed by a key name as the constructor takes it.
  /// Raises StoreError for any other setting.
  static RegistryLocation locationOfSetting(const std::string& setting);

  /// Opens the keys that exist, so that a key that cannot be opened refuses the registration.
  void registerClient(const std::string& name) override;
  void unregisterClient() override;
  /// Raises StoreError for a path longer than longestPath, a value that is not REG_BINARY, and
  /// a secret that does not unseal; never returns garbage, never names a value.
  std::string get(Kind kind, const std::string& path, bool& found) override;
  /// Raises StoreError for a path longer than longestPath or a value longer than longestValue,
  /// and for a secret under HKEY_LOCAL_MACHINE; nothing is written then, and a value is never cut.
  bool set(Kind kind, const std::string& path, const std::string& value) override;
  /// Paths in byte order; value names that this store does not make are left out. A listing
  /// taken while another thread or process sets or removes may miss what that call changes.
  std::vector<std::string> list(Kind kind, const std::string& prefix) override;
  bool remove(Kind kind, const std::string& path) override;
  /// Raises NotSupported: the registry changes one value at a time and readers take no lock, so
  /// a reader could see part of a batch, and a crash could leave part of one.
  std::size_t apply(const std::vector<Write>& writes) override;
  /// Compares and sets under the writers' lock, so no write of another process of this release
  /// comes between; the checks and errors of set.
  bool compareAndSet(Kind kind, const std::string& path, const std::optional<std::string>& expected,
                     const std::string& value) override;
  std::uint64_t feedEnd() override;
  /// Raises StoreError for a position past feedEnd(). Looks up each position after `position` in
  /// the index, or, for a reader further behind than the store has marks or than the index
  /// reaches, reads every position mark; and reads the plain values it gives.
  std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit,
                                   std::chrono::milliseconds wait) override;
  /// ("plain attributes", key), ("secret attributes", key) under HKEY_CURRENT_USER alone, and
  /// ("locks", key), each key in full with its hive.
  std::vector<std::pair<std::string, std::string>> places() override;
  Description describe() override;

  /// The key under its hive.
  const std::string& key() const;
  RegistryHive hive() const;

  /// The feed keeps a removal's mark while it is among at least this many newest positions.
  static constexpr std::size_t removalsKept = 100000;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace persist
