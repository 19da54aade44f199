// A registry key of a test's own under HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE, removed with all it
// holds afterwards, and direct access to the values that the registry store writes there.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "persist/registry_store.h"

namespace vimo_test {

/// A fresh key name under Software\vimo-tests, unique to this process and call; the key is
/// removed when the object goes, and a key of that name that an earlier run left is removed when
/// it comes. The default key of the store is never touched.
class RegistryKey {
 public:
  explicit RegistryKey(persist::RegistryHive hive = persist::RegistryHive::currentUser);
  /// The key `name` under `hive`, such as another key's name in another hive.
  RegistryKey(persist::RegistryHive hive, std::string name);
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  /// The key under its hive, as the store takes it.
  const std::string& name() const { return name_; }

 private:
  persist::RegistryHive hive_;
  std::string name_;
};

/// The root key of `hive`, as the registry functions take it.
HKEY rootKeyOf(persist::RegistryHive hive);

/// The data of the value `valueName` in the key `key` of `hive`; fails the test if it cannot be
/// read.
std::string rawValue(const std::string& key, const std::wstring& valueName,
                     persist::RegistryHive hive = persist::RegistryHive::currentUser);

/// Writes `data` as the value `valueName` of type `type` in `key` of `hive`, made if missing.
void writeRawValue(const std::string& key, const std::wstring& valueName, unsigned long type,
                   const std::string& data,
                   persist::RegistryHive hive = persist::RegistryHive::currentUser);

/// Removes the value `valueName` from `key`.
void removeRawValue(const std::string& key, const std::wstring& valueName);

}  // namespace vimo_test
