// A registry key of a test's own under HKEY_CURRENT_USER, removed with all it holds afterwards, and
// direct access to the values that the registry store writes there.
#pragma once

#include <string>

namespace vimo_test {

/// A fresh key name under Software\vimo-tests, unique to this process and call; the key is
/// removed when the object goes. The default key of the store is never touched.
class RegistryKey {
 public:
  RegistryKey();
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  /// The key under HKEY_CURRENT_USER, as the store takes it.
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

/// The data of the value `valueName` in the key `key` (under HKEY_CURRENT_USER); fails the test
/// if it cannot be read.
std::string rawValue(const std::string& key, const std::wstring& valueName);

/// Writes `data` as the value `valueName` of type `type` in `key`, made if missing.
void writeRawValue(const std::string& key, const std::wstring& valueName, unsigned long type,
                   const std::string& data);

/// Removes the value `valueName` from `key`.
void removeRawValue(const std::string& key, const std::wstring& valueName);

}  // namespace vimo_test
