// The registry store of Windows.
#include "persist/registry_store.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>

#include "printable.h"
#include "registry_feed.h"
#include "registry_keys.h"
#include "user_seal.h"
#include "value_names.h"
#include "windows_error.h"

namespace persist {
namespace {

constexpr std::size_t longestKeyName = 255;  // characters of one name in a key path
static_assert(2 * RegistryStore::longestPath <= longestValueName);

// The store's own value of its layout (1: readable names, and a feed).
constexpr const wchar_t* layoutValue = L"layout";
constexpr DWORD currentLayout = 1;

// Raises StoreError unless `key` is names of printable ASCII joined by single backslashes.
void checkKeyName(const std::string& key, RegistryHive hive) {
  const auto refuse = [&](const char* why) {
    throw StoreError("persist: the registry key '" + printable(key) + "' " + why +
                     "; a key under " + nameOf(hive) + " is wanted, such as " + defaultRegistryKey);
  };
  if (key.empty()) {
    refuse("is empty");
  }
  std::size_t nameLength = 0;
  for (const char c : key) {
    if (c == '\\') {
      if (nameLength == 0) {
        refuse("has an empty name in it");
      }
      nameLength = 0;
    } else if (c < 0x20 || c > 0x7e) {
      refuse("holds a byte that is not printable ASCII");
    } else if (++nameLength > longestKeyName) {
      refuse("has a name longer than 255 characters");
    }
  }
  if (nameLength == 0) {
    refuse("ends with a backslash");
  }
}

bool startsWithIgnoringCase(const std::string& text, const std::string& start) {
  return text.size() >= start.size() &&
         std::equal(start.begin(), start.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

[[noreturn]] void notTogether(const char* what) {
  throw NotSupported(std::string("persist: the registry store offers no ") + what +
                     ": the registry changes one value at a time and readers take no lock, so "
                     "the values could not change together, nor all or none across a crash");
}

// Calls `visit` with the name and its length of each value of `handle` whose name is short
// enough to be one of a store; `fail` is called with the status of a listing that failed.
template <typename Fail, typename Visit>
void forEachValueName(HKEY handle, Fail fail, Visit visit) {
  std::wstring name(longestValueName + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    auto length = static_cast<DWORD>(name.size());
    const LSTATUS status =
        RegEnumValueW(handle, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      return;
    }
    if (status == ERROR_MORE_DATA) {
      continue;  // a name longer than any this store makes
    }
    if (status != ERROR_SUCCESS) {
      fail(status);  // raises
    }
    visit(name.data(), length);
  }
}

}  // namespace

// Hidden, with all it holds: nothing of it belongs to the library's interface.
struct PERSIST_NO_EXPORT RegistryStore::Impl {
  Impl(std::string name, RegistryHive where) : keys(std::move(name), where) {}

  void checkPath(Kind kind, const std::string& path) const {
    if (path.size() > longestPath) {
      throw StoreError("persist: the path of " + std::to_string(path.size()) + " bytes is longer " +
                       "than the " + std::to_string(longestPath) + " bytes that " +
                       keys.fullName(kind) + " accepts");
    }
  }

  // The entropy of a sealed secret: the kind and the path, apart by a zero byte.
  static std::string entropyOf(const std::string& path) {
    return std::string("secret", sizeof "secret") + path;
  }

  // The data that a set of `value` at `path` stores: the value, sealed for a secret. Raises
  // StoreError, before anything is written, for a path or a value longer than the store takes.
  std::string dataToStore(Kind kind, const std::string& path, const std::string& value) const {
    if (!keys.keeps(kind)) {
      throw StoreError("persist: the secret attribute '" + printable(path) + "' cannot be " +
                       "written to " + keys.fullName(Place::root) + ": secrets stay in the " +
                       "user's own store, under HKEY_CURRENT_USER, sealed for the user's logon");
    }
    checkPath(kind, path);
    if (value.size() > longestValue) {
      throw StoreError("persist: the value of " + std::to_string(value.size()) + " bytes for " +
                       keys.entryName(kind, path) + " is longer than the " +
                       std::to_string(longestValue) + " bytes that the store accepts");
    }
    return kind == Kind::secret ? sealForUser(value, entropyOf(path), keys.entryName(kind, path))
                                : value;
  }

  // The stored bytes of the attribute (sealed, for a secret), looked up under its name and, while
  // the store may still hold names of the previous release, under its hexadecimal name.
  std::optional<std::string> stored(Kind kind, const std::string& path) {
    const HKEY handle = keys.subkey(kind, false);
    if (handle == nullptr) {
      return std::nullopt;
    }
    const std::wstring name = valueName(path);
    const std::wstring old = hexValueName(path);
    const bool renamed = namesReadable.load(std::memory_order_acquire) || old == name;
    // While another process renames, a value moves from the old name to the new one: the new
    // one is looked at again after the old.
    const std::wstring* const lookups[] = {&name, &old, &name};
    for (const std::wstring* lookup : lookups) {
      DWORD type = 0;
      std::string data;
      LSTATUS status = ERROR_SUCCESS;
      if (queryValue(handle, *lookup, type, data, status)) {
        if (type != REG_BINARY) {
          throw StoreError("persist: " + keys.entryName(kind, path) +
                           " is not binary data: it was not written by this store");
        }
        return data;
      }
      if (status != ERROR_FILE_NOT_FOUND) {
        keys.fail("read", kind, path, status);
      }
      if (renamed) {
        break;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> read(Kind kind, const std::string& path) {
    std::optional<std::string> data = stored(kind, path);
    if (data && kind == Kind::secret) {
      data = unsealForUser(*data, entropyOf(path), keys.entryName(kind, path));
    }
    return data;
  }

  // Gives every value of the previous release its readable name, once: the store's layout value
  // says it is done. A crash halfway leaves values under either name, both of which reads find;
  // the next writer goes on.
  void renameOldValues() {
    if (namesReadable.load(std::memory_order_acquire)) {
      return;
    }
    if (const HKEY root = keys.subkey(Place::root, false)) {
      DWORD type = 0;
      std::string data;
      LSTATUS status = ERROR_SUCCESS;
      if (queryValue(root, layoutValue, type, data, status) && type == REG_DWORD) {
        namesReadable.store(true, std::memory_order_release);
        return;
      }
    }
    for (const Kind kind : everyKind) {
      const HKEY handle = keys.subkey(kind, false);
      if (handle == nullptr) {
        continue;
      }
      std::vector<std::pair<std::wstring, std::string>> old;  // names and the paths they stand for
      forEachValueName(
          handle,
          [this](LSTATUS status) {
            keys.failFeed("list the values to rename", static_cast<DWORD>(status));
          },
          [&old](const wchar_t* name, DWORD length) {
            const std::optional<NamedPath> named = pathOfValueName(name, length);
            if (named && named->old) {
              old.emplace_back(std::wstring(name, length), named->path);
            }
          });
      for (const auto& [oldName, path] : old) {
        DWORD type = 0;
        std::string data;
        LSTATUS status = ERROR_SUCCESS;
        if (!queryValue(handle, oldName, type, data, status)) {
          keys.fail("rename", kind, path, status);
        }
        status = RegSetValueExW(handle, valueName(path).c_str(), 0, type,
                                reinterpret_cast<const BYTE*>(data.data()),
                                static_cast<DWORD>(data.size()));
        if (status != ERROR_SUCCESS) {
          keys.fail("rename", kind, path, status);
        }
        status = RegDeleteValueW(handle, oldName.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
          keys.fail("rename", kind, path, status);
        }
      }
    }
    const HKEY root = keys.subkey(Place::root, true);
    const LSTATUS status =
        RegSetValueExW(root, layoutValue, 0, REG_DWORD,
                       reinterpret_cast<const BYTE*>(&currentLayout), sizeof currentLayout);
    if (status != ERROR_SUCCESS) {
      keys.failFeed("write the layout", static_cast<DWORD>(status));
    }
    namesReadable.store(true, std::memory_order_release);
  }

  RegistryKeys keys;
  RegistryFeed feed{keys};
  std::atomic<bool> namesReadable{false};  // the store's layout value was seen, or written

  // The stored bytes at `path`, for the feed.
  RegistryFeed::StoredBytes storedBytes() {
    return [this](Kind kind, const std::string& path) { return stored(kind, path); };
  }
};

RegistryStore::RegistryStore(std::string key, RegistryHive hive) {
  checkKeyName(key, hive);
  impl_ = std::make_unique<Impl>(std::move(key), hive);
}

RegistryStore::~RegistryStore() = default;

RegistryLocation RegistryStore::locationOfSetting(const std::string& setting) {
  const struct {
    const char* start;
    RegistryHive hive;
  } roots[] = {{"HKCU\\", RegistryHive::currentUser},
               {"HKEY_CURRENT_USER\\", RegistryHive::currentUser},
               {"HKLM\\", RegistryHive::localMachine},
               {"HKEY_LOCAL_MACHINE\\", RegistryHive::localMachine}};
  for (const auto& root : roots) {
    if (startsWithIgnoringCase(setting, root.start)) {
      std::string key = setting.substr(std::char_traits<char>::length(root.start));
      checkKeyName(key, root.hive);
      return {root.hive, std::move(key)};
    }
  }
  throw StoreError("persist: the store '" + printable(setting) +
                   "' names no registry key: this build keeps attributes in the registry, under "
                   "a key written as HKCU\\Software\\... or HKEY_CURRENT_USER\\Software\\..., "
                   "or HKLM\\Software\\... or HKEY_LOCAL_MACHINE\\Software\\... for a machine's");
}

void RegistryStore::registerClient(const std::string&) {
  for (int place = 0; place < placeCount; ++place) {
    impl_->keys.subkey(static_cast<Place>(place), false);
  }
}

void RegistryStore::unregisterClient() {}

std::string RegistryStore::get(Kind kind, const std::string& path, bool& found) {
  found = false;
  impl_->checkPath(kind, path);
  std::optional<std::string> value = impl_->read(kind, path);
  found = value.has_value();
  return found ? std::move(*value) : std::string();
}

bool RegistryStore::set(Kind kind, const std::string& path, const std::string& value) {
  const std::string data = impl_->dataToStore(kind, path, value);
  impl_->keys.subkey(kind, true);  // the first set makes the keys
  const RegistryFeed::Lock held(impl_->feed);
  impl_->renameOldValues();
  impl_->feed.change(kind, path, &data);
  return true;
}

std::vector<std::string> RegistryStore::list(Kind kind, const std::string& prefix) {
  const HKEY handle = impl_->keys.subkey(kind, false);
  std::vector<std::string> paths;
  if (handle == nullptr) {
    return paths;
  }
  forEachValueName(
      handle,
      [&](LSTATUS status) {
        throw StoreError("persist: cannot list the attributes in " + impl_->keys.fullName(kind) +
                         ": " + windowsError(static_cast<unsigned long>(status)));
      },
      [&](const wchar_t* name, DWORD length) {
        std::optional<NamedPath> named = pathOfValueName(name, length);
        if (named && named->path.compare(0, prefix.size(), prefix) == 0) {
          paths.push_back(std::move(named->path));
        }
      });
  // The names' order is not the paths' byte order.
  std::sort(paths.begin(), paths.end());
  // A value renamed meanwhile, or one that another process removed (which shifts the rest), may
  // come twice.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::size_t RegistryStore::apply(const std::vector<Write>&) { notTogether("batches"); }

bool RegistryStore::compareAndSet(Kind kind, const std::string& path,
                                  const std::optional<std::string>& expected,
                                  const std::string& value) {
  const std::string data = impl_->dataToStore(kind, path, value);
  const RegistryFeed::Lock held(impl_->feed);
  impl_->renameOldValues();
  if (impl_->read(kind, path) != expected) {
    return false;
  }
  impl_->feed.change(kind, path, &data);
  return true;
}

bool RegistryStore::remove(Kind kind, const std::string& path) {
  impl_->checkPath(kind, path);
  if (impl_->keys.subkey(kind, false) == nullptr) {
    return false;  // no store: nothing to remove, and nothing is made
  }
  const RegistryFeed::Lock held(impl_->feed);
  impl_->renameOldValues();
  if (!impl_->stored(kind, path)) {
    return false;
  }
  impl_->feed.change(kind, path, nullptr);
  return true;
}

std::uint64_t RegistryStore::feedEnd() { return impl_->feed.end(); }

std::vector<Change> RegistryStore::changesAfter(std::uint64_t position, std::size_t limit,
                                                std::chrono::milliseconds wait) {
  return impl_->feed.changesAfter(position, limit, wait, impl_->storedBytes());
}

std::vector<std::pair<std::string, std::string>> RegistryStore::places() {
  std::vector<std::pair<std::string, std::string>> all = {
      {"plain attributes", impl_->keys.fullName(Kind::plain)}};
  if (impl_->keys.keeps(Kind::secret)) {
    all.emplace_back("secret attributes", impl_->keys.fullName(Kind::secret));
  }
  all.emplace_back("locks", impl_->keys.fullName(Kind::lock));
  return all;
}

const std::string& RegistryStore::key() const { return impl_->keys.key(); }

RegistryHive RegistryStore::hive() const { return impl_->keys.hive(); }

Description RegistryStore::describe() {
  Description description;
  description.compareAndSet = description.feed = description.locks = true;
  description.longestPath = longestPath;
  description.longestValue = longestValue;
  return description;
}

}  // namespace persist
