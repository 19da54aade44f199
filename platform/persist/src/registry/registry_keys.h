// The keys of one registry store: its own key under a hive, and the subkeys of its entries and of
// their position marks, each opened once and kept open.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>

#include "persist/registry_store.h"

namespace persist {

/// Every kind of entry, in the order the store walks them.
inline constexpr Kind everyKind[] = {Kind::plain, Kind::secret, Kind::lock};

/// The keys of a store, under its own key: the entries of each kind, the position of each entry's
/// newest change (or of its removal) under the same value name, the same marks of the newest
/// positions indexed by position, and the store's key itself.
enum class Place {
  plain,
  secret,
  locks,
  plainPositions,
  secretPositions,
  lockPositions,
  positionIndex,
  root
};
inline constexpr int placeCount = 8;

Place valuesOf(Kind kind);
Place positionsOf(Kind kind);

HKEY rootKeyOf(RegistryHive hive);
const char* nameOf(RegistryHive hive);

/// The UTF-16 form of a text of ASCII characters.
std::wstring wide(const std::string& ascii);

class RegistryKeys {
 public:
  RegistryKeys(std::string key, RegistryHive hive) : key_(std::move(key)), hive_(hive) {}
  RegistryKeys(const RegistryKeys&) = delete;
  RegistryKeys& operator=(const RegistryKeys&) = delete;
  ~RegistryKeys();

  const std::string& key() const { return key_; }
  RegistryHive hive() const { return hive_; }

  /// The full name of `place`, for messages and places.
  std::string fullName(Place place) const;
  std::string fullName(Kind kind) const { return fullName(valuesOf(kind)); }

  /// Whether the store keeps entries of `kind`: secrets live under the user's own hive alone.
  bool keeps(Kind kind) const { return kind != Kind::secret || hive_ == RegistryHive::currentUser; }

  /// The open key of `place`, kept open once it exists. If it is missing, it is made when `make`,
  /// else nullptr is returned: reads never make a store. A read of a key that this process may not
  /// write (a machine's, for a user) opens it for reading alone.
  HKEY subkey(Place place, bool make);
  /// The key of the entries of `kind`, as above; nullptr for a kind that the store keeps none of.
  HKEY subkey(Kind kind, bool make) { return keeps(kind) ? subkey(valuesOf(kind), make) : nullptr; }

  /// What a message calls the entry of `kind` at `path`.
  std::string entryName(Kind kind, const std::string& path) const;

  /// Raises StoreError: `doing` failed with `status` on the entry of `kind` at `path`.
  [[noreturn]] void fail(const char* doing, Kind kind, const std::string& path,
                         LSTATUS status) const;

  /// Raises StoreError: `doing` failed with `status` on the change feed.
  [[noreturn]] void failFeed(const std::string& doing, DWORD status) const;

 private:
  const std::string key_;
  const RegistryHive hive_;
  std::mutex opening_;
  std::atomic<HKEY> handles_[placeCount] = {};  // by Place
};

}  // namespace persist
