#include "registry_keys.h"

#include "printable.h"
#include "windows_error.h"

namespace persist {
namespace {

const char* const placeNames[placeCount] = {"plain",
                                            "secret",
                                            "locks",
                                            "positions\\plain",
                                            "positions\\secret",
                                            "positions\\locks",
                                            "positions\\index",
                                            ""};

}  // namespace

Place valuesOf(Kind kind) {
  switch (kind) {
    case Kind::secret:
      return Place::secret;
    case Kind::lock:
      return Place::locks;
    case Kind::plain:
      break;
  }
  return Place::plain;
}

Place positionsOf(Kind kind) {
  switch (kind) {
    case Kind::secret:
      return Place::secretPositions;
    case Kind::lock:
      return Place::lockPositions;
    case Kind::plain:
      break;
  }
  return Place::plainPositions;
}

HKEY rootKeyOf(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::localMachine:
      return HKEY_LOCAL_MACHINE;
    case RegistryHive::currentUser:
      break;
  }
  return HKEY_CURRENT_USER;
}

const char* nameOf(RegistryHive hive) {
  switch (hive) {
    case RegistryHive::localMachine:
      return "HKEY_LOCAL_MACHINE";
    case RegistryHive::currentUser:
      break;
  }
  return "HKEY_CURRENT_USER";
}

std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

RegistryKeys::~RegistryKeys() {
  for (const auto& handle : handles_) {
    if (handle.load() != nullptr) {
      RegCloseKey(handle.load());
    }
  }
}

std::string RegistryKeys::fullName(Place place) const {
  const std::string name = placeNames[static_cast<int>(place)];
  return nameOf(hive_) + ("\\" + key_) + (name.empty() ? "" : "\\" + name);
}

std::string RegistryKeys::entryName(Kind kind, const std::string& path) const {
  const char* what = kind == Kind::secret ? "the secret attribute '"
                     : kind == Kind::lock ? "the lock of '"
                                          : "the attribute '";
  return what + printable(path) + "' in " + fullName(kind);
}

void RegistryKeys::fail(const char* doing, Kind kind, const std::string& path,
                        LSTATUS status) const {
  throw StoreError("persist: cannot " + std::string(doing) + " " + entryName(kind, path) + ": " +
                   windowsError(static_cast<unsigned long>(status)));
}

void RegistryKeys::failFeed(const std::string& doing, DWORD status) const {
  throw StoreError("persist: cannot " + doing + " of the change feed of " + fullName(Place::root) +
                   ": " + windowsError(status));
}

HKEY RegistryKeys::subkey(Place place, bool make) {
  std::atomic<HKEY>& slot = handles_[static_cast<int>(place)];
  HKEY handle = slot.load(std::memory_order_acquire);
  if (handle != nullptr) {
    return handle;
  }
  const std::lock_guard<std::mutex> guard(opening_);
  handle = slot.load(std::memory_order_relaxed);
  if (handle != nullptr) {
    return handle;
  }
  const std::string name = placeNames[static_cast<int>(place)];
  const std::wstring full = wide(name.empty() ? key_ : key_ + "\\" + name);
  const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
  const HKEY root = rootKeyOf(hive_);
  LSTATUS status = make ? RegCreateKeyExW(root, full.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                          access, nullptr, &handle, nullptr)
                        : RegOpenKeyExW(root, full.c_str(), 0, access, &handle);
  if (!make && status == ERROR_ACCESS_DENIED) {
    status = RegOpenKeyExW(root, full.c_str(), 0, KEY_QUERY_VALUE, &handle);
  }
  if (!make && status == ERROR_FILE_NOT_FOUND) {
    return nullptr;
  }
  if (status != ERROR_SUCCESS) {
    throw StoreError("persist: cannot open the registry key " + fullName(place) + ": " +
                     windowsError(static_cast<unsigned long>(status)));
  }
  slot.store(handle, std::memory_order_release);
  return handle;
}

}  // namespace persist
