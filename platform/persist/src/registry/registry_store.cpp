// The registry store of Windows.
#include "persist/registry_store.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include "printable.h"
#include "user_seal.h"
#include "value_names.h"
#include "windows_error.h"

namespace persist {
namespace {

constexpr const char* hive = "HKEY_CURRENT_USER\\";
constexpr std::size_t longestKeyName = 255;  // characters of one name in a key path
static_assert(2 * RegistryStore::longestPath <= longestValueName);

const char* subkeyOf(Kind kind) { return kind == Kind::secret ? "secret" : "plain"; }

// Raises StoreError unless `key` is names of printable ASCII joined by single backslashes.
void checkKeyName(const std::string& key) {
  const auto refuse = [&](const char* why) {
    throw StoreError("persist: the registry key '" + printable(key) + "' " + why +
                     "; a key under HKEY_CURRENT_USER is wanted, such as " + defaultRegistryKey);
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

// The UTF-16 form of a text of ASCII characters.
std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

bool startsWithIgnoringCase(const std::string& text, const std::string& start) {
  return text.size() >= start.size() &&
         std::equal(start.begin(), start.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

[[noreturn]] void noFeed() {
  throw NotSupported(
      "persist: the registry store has no change feed: the registry writes one value at a time, "
      "so a change and its feed entry would need a lock that every writing process shares");
}

[[noreturn]] void notTogether(const char* what) {
  throw NotSupported(std::string("persist: the registry store offers no ") + what +
                     ": the registry changes one value at a time, so the values could not change "
                     "together without a lock that every writing process shares");
}

}  // namespace

// Hidden, with all it holds: nothing of it belongs to the library's interface.
struct PERSIST_NO_EXPORT RegistryStore::Impl {
  explicit Impl(std::string name) : key(std::move(name)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    for (const auto& handle : handles) {
      if (handle.load() != nullptr) {
        RegCloseKey(handle.load());
      }
    }
  }

  // The full name of the subkey of `kind`, for messages and places.
  std::string fullName(Kind kind) const { return hive + key + "\\" + subkeyOf(kind); }

  // The open subkey of `kind`, kept open once it exists. If it is missing, it is made when
  // `make`, else nullptr is returned: reads never make a store.
  HKEY subkey(Kind kind, bool make) {
    std::atomic<HKEY>& slot = handles[static_cast<int>(kind)];
    HKEY handle = slot.load(std::memory_order_acquire);
    if (handle != nullptr) {
      return handle;
    }
    const std::lock_guard<std::mutex> guard(opening);
    handle = slot.load(std::memory_order_relaxed);
    if (handle != nullptr) {
      return handle;
    }
    const std::wstring name = wide(key + "\\" + subkeyOf(kind));
    const REGSAM access = KEY_QUERY_VALUE | KEY_SET_VALUE;
    const LSTATUS status =
        make ? RegCreateKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               access, nullptr, &handle, nullptr)
             : RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, access, &handle);
    if (!make && status == ERROR_FILE_NOT_FOUND) {
      return nullptr;
    }
    if (status != ERROR_SUCCESS) {
      throw StoreError("persist: cannot open the registry key " + fullName(kind) + ": " +
                       windowsError(static_cast<unsigned long>(status)));
    }
    slot.store(handle, std::memory_order_release);
    return handle;
  }

  // What a message calls the attribute of `kind` at `path`.
  std::string attribute(Kind kind, const std::string& path) const {
    return std::string(kind == Kind::secret ? "the secret attribute '" : "the attribute '") +
           printable(path) + "' in " + fullName(kind);
  }

  [[noreturn]] void fail(const char* doing, Kind kind, const std::string& path,
                         LSTATUS status) const {
    throw StoreError("persist: cannot " + std::string(doing) + " " + attribute(kind, path) + ": " +
                     windowsError(static_cast<unsigned long>(status)));
  }

  void checkPath(Kind kind, const std::string& path) const {
    if (path.size() > longestPath) {
      throw StoreError("persist: the path of " + std::to_string(path.size()) + " bytes is longer " +
                       "than the " + std::to_string(longestPath) + " bytes that " + fullName(kind) +
                       " accepts");
    }
  }

  // Flushes `handle`, the subkey of `kind`, after a change at `path`.
  void flush(HKEY handle, Kind kind, const std::string& path) const {
    const LSTATUS status = RegFlushKey(handle);
    if (status != ERROR_SUCCESS) {
      fail("flush", kind, path, status);
    }
  }

  // The entropy of a sealed secret: the kind and the path, apart by a zero byte.
  static std::string entropyOf(const std::string& path) {
    return std::string("secret", sizeof "secret") + path;
  }

  const std::string key;
  std::mutex opening;
  std::atomic<HKEY> handles[2] = {nullptr, nullptr};  // by Kind
};

RegistryStore::RegistryStore(std::string key) {
  checkKeyName(key);
  impl_ = std::make_unique<Impl>(std::move(key));
}

RegistryStore::~RegistryStore() = default;

std::string RegistryStore::keyOfSetting(const std::string& setting) {
  for (const char* root : {"HKCU\\", "HKEY_CURRENT_USER\\"}) {
    if (startsWithIgnoringCase(setting, root)) {
      std::string key = setting.substr(std::char_traits<char>::length(root));
      checkKeyName(key);
      return key;
    }
  }
  throw StoreError("persist: the store '" + printable(setting) +
                   "' names no registry key: this build keeps attributes in the registry, under "
                   "a key written as HKCU\\Software\\... or HKEY_CURRENT_USER\\Software\\...");
}

void RegistryStore::registerClient(const std::string&) {
  impl_->subkey(Kind::plain, false);
  impl_->subkey(Kind::secret, false);
}

void RegistryStore::unregisterClient() {}

std::string RegistryStore::get(Kind kind, const std::string& path, bool& found) {
  found = false;
  impl_->checkPath(kind, path);
  const HKEY handle = impl_->subkey(kind, false);
  if (handle == nullptr) {
    return {};
  }
  const std::wstring name = valueName(path);
  std::string data(256, '\0');
  for (;;) {
    DWORD type = 0;
    auto size = static_cast<DWORD>(data.size());
    const LSTATUS status = RegQueryValueExW(handle, name.c_str(), nullptr, &type,
                                            reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_FILE_NOT_FOUND) {
      return {};
    }
    if (status == ERROR_MORE_DATA) {  // the size it needs now: it may grow again meanwhile
      data.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS) {
      impl_->fail("read", kind, path, status);
    }
    if (type != REG_BINARY) {
      throw StoreError("persist: " + impl_->attribute(kind, path) +
                       " is not binary data: it was not written by this store");
    }
    data.resize(size);
    break;
  }
  if (kind == Kind::secret) {
    data = unsealForUser(data, Impl::entropyOf(path), impl_->attribute(kind, path));
  }
  found = true;
  return data;
}

bool RegistryStore::set(Kind kind, const std::string& path, const std::string& value) {
  impl_->checkPath(kind, path);
  if (value.size() > longestValue) {
    throw StoreError("persist: the value of " + std::to_string(value.size()) + " bytes for " +
                     impl_->attribute(kind, path) + " is longer than the " +
                     std::to_string(longestValue) + " bytes that the store accepts");
  }
  const std::wstring name = valueName(path);
  const HKEY handle = impl_->subkey(kind, true);
  const std::string sealed =
      kind == Kind::secret ? sealForUser(value, Impl::entropyOf(path), impl_->attribute(kind, path))
                           : std::string();
  const std::string& data = kind == Kind::secret ? sealed : value;
  const LSTATUS status =
      RegSetValueExW(handle, name.c_str(), 0, REG_BINARY,
                     reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  if (status != ERROR_SUCCESS) {
    impl_->fail("write", kind, path, status);
  }
  impl_->flush(handle, kind, path);
  return true;
}

std::vector<std::string> RegistryStore::list(Kind kind, const std::string& prefix) {
  const HKEY handle = impl_->subkey(kind, false);
  std::vector<std::string> paths;
  if (handle == nullptr) {
    return paths;
  }
  std::wstring name(longestValueName + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    auto length = static_cast<DWORD>(name.size());
    const LSTATUS status =
        RegEnumValueW(handle, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      break;
    }
    if (status == ERROR_MORE_DATA) {
      continue;  // a name longer than any this store makes
    }
    if (status != ERROR_SUCCESS) {
      throw StoreError("persist: cannot list the attributes in " + impl_->fullName(kind) + ": " +
                       windowsError(static_cast<unsigned long>(status)));
    }
    std::optional<std::string> path = pathOfValueName(name.data(), length);
    if (path && path->compare(0, prefix.size(), prefix) == 0) {
      paths.push_back(std::move(*path));
    }
  }
  std::sort(paths.begin(), paths.end());
  // A value that another process removed meanwhile shifts the rest: one may come twice.
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::size_t RegistryStore::apply(const std::vector<Write>&) { notTogether("batches"); }

bool RegistryStore::compareAndSet(Kind, const std::string&, const std::optional<std::string>&,
                                  const std::string&) {
  notTogether("compare-and-set");
}

bool RegistryStore::remove(Kind kind, const std::string& path) {
  impl_->checkPath(kind, path);
  const HKEY handle = impl_->subkey(kind, false);
  if (handle == nullptr) {
    return false;
  }
  const std::wstring name = valueName(path);
  const LSTATUS status = RegDeleteValueW(handle, name.c_str());
  if (status == ERROR_FILE_NOT_FOUND) {
    return false;
  }
  if (status != ERROR_SUCCESS) {
    impl_->fail("remove", kind, path, status);
  }
  impl_->flush(handle, kind, path);
  return true;
}

std::uint64_t RegistryStore::feedEnd() { noFeed(); }

std::vector<Change> RegistryStore::changesAfter(std::uint64_t, std::size_t,
                                                std::chrono::milliseconds) {
  noFeed();
}

std::vector<std::pair<std::string, std::string>> RegistryStore::places() {
  return {{"plain attributes", impl_->fullName(Kind::plain)},
          {"secret attributes", impl_->fullName(Kind::secret)}};
}

const std::string& RegistryStore::key() const { return impl_->key; }

}  // namespace persist
