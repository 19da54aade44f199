// A registry key of a test's own.
#include "support/registry_key.h"

#include <atomic>
#include <utility>

#include <gtest/gtest.h>

namespace vimo_test {
namespace {

// Each byte becomes one wide character by its value, with no code page involved, so this is right
// for ASCII names only.
std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

}  // namespace

HKEY rootKeyOf(persist::RegistryHive hive) {
  return hive == persist::RegistryHive::localMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
}

RegistryKey::RegistryKey(persist::RegistryHive hive) : hive_(hive) {
  static std::atomic<int> made{0};
  name_ = "Software\\vimo-tests\\" + std::to_string(GetCurrentProcessId()) + "-" +
          std::to_string(++made);
  // Wine reuses process ids: a run that died may have left a key of this name.
  RegDeleteTreeW(rootKeyOf(hive_), wide(name_).c_str());
}

RegistryKey::RegistryKey(persist::RegistryHive hive, std::string name)
    : hive_(hive), name_(std::move(name)) {
  RegDeleteTreeW(rootKeyOf(hive_), wide(name_).c_str());
}

RegistryKey::~RegistryKey() { RegDeleteTreeW(rootKeyOf(hive_), wide(name_).c_str()); }

std::string rawValue(const std::string& key, const std::wstring& valueName,
                     persist::RegistryHive hive) {
  DWORD size = 0;
  const std::wstring name = wide(key);
  EXPECT_EQ(RegGetValueW(rootKeyOf(hive), name.c_str(), valueName.c_str(), RRF_RT_ANY, nullptr,
                         nullptr, &size),
            ERROR_SUCCESS);
  std::string data(size, '\0');
  EXPECT_EQ(RegGetValueW(rootKeyOf(hive), name.c_str(), valueName.c_str(), RRF_RT_ANY, nullptr,
                         data.data(), &size),
            ERROR_SUCCESS);
  data.resize(size);
  return data;
}

void writeRawValue(const std::string& key, const std::wstring& valueName, unsigned long type,
                   const std::string& data, persist::RegistryHive hive) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(rootKeyOf(hive), wide(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(
      RegSetValueExW(handle, valueName.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                     static_cast<DWORD>(data.size())),
      ERROR_SUCCESS);
  RegCloseKey(handle);
}

void removeRawValue(const std::string& key, const std::wstring& valueName) {
  EXPECT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, wide(key).c_str(), valueName.c_str()),
            ERROR_SUCCESS);
}

}  // namespace vimo_test
