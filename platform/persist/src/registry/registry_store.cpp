// The registry store of Windows.
#include "persist/registry_store.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>

#include "old_layout.h"
#include "printable.h"
#include "registry_feed.h"
#include "registry_keys.h"
#include "registry_values.h"
#include "user_seal.h"
#include "value_names.h"
#include "windows_error.h"

namespace persist {
namespace {

constexpr std::size_t longestKeyName = 255;  // characters of one name in a key path
static_assert(2 * RegistryStore::longestPath <= longestValueName);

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
    // Known before the first lookup: a rename that ends between two lookups has moved the value.
    const bool readable = namesReadable();
    const std::wstring name = valueName(path);
    std::optional<std::string> data = valueOf(handle, name, kind, path);
    if (data || readable) {
      return data;
    }
    const std::wstring old = hexValueName(path);
    if (old == name) {
      return std::nullopt;
    }
    // While another process renames, a value moves from the old name to the new one: the new
    // one is looked at again after the old.
    data = valueOf(handle, old, kind, path);
    return data ? data : valueOf(handle, name, kind, path);
  }

  // The data of the value `name` of `handle`, which holds the attribute of `kind` at `path`.
  std::optional<std::string> valueOf(HKEY handle, const std::wstring& name, Kind kind,
                                     const std::string& path) const {
    DWORD type = 0;
    std::string data;
    LSTATUS status = ERROR_SUCCESS;
    if (query(handle, name, type, data, status)) {
      if (type != REG_BINARY) {
        throw StoreError("persist: " + keys.entryName(kind, path) +
                         " is not binary data: it was not written by this store");
      }
      return data;
    }
    if (status != ERROR_FILE_NOT_FOUND) {
      keys.fail("read", kind, path, status);
    }
    return std::nullopt;
  }

  // Whether every value has its readable name: known once this process renamed them, else looked
  // up once in the store's layout value. A store found without it is read under both names until
  // this process writes to it.
  bool namesReadable() {
    Layout known = layout.load(std::memory_order_acquire);
    if (known == Layout::unknown) {
      known = hasReadableNames(keys.subkey(Place::root, false)) ? Layout::readable : Layout::old;
      Layout expected = Layout::unknown;
      if (!layout.compare_exchange_strong(expected, known, std::memory_order_acq_rel)) {
        known = expected;  // a rename meanwhile
      }
    }
    return known == Layout::readable;
  }

  std::optional<std::string> read(Kind kind, const std::string& path) {
    std::optional<std::string> data = stored(kind, path);
    if (data && kind == Kind::secret) {
      data = unsealForUser(*data, entropyOf(path), keys.entryName(kind, path));
    }
    return data;
  }

  // Gives every value of the previous release its readable name, once: the store's layout value
  // says it is done. A store that this release makes gets its layout value before any key of
  // values, so that a reader never takes it for one of the previous release.
  void renameOldValues() {
    if (layout.load(std::memory_order_acquire) == Layout::readable) {
      return;
    }
    if (!hasReadableNames(keys.subkey(Place::root, false))) {
      for (const Kind kind : everyKind) {
        if (const HKEY handle = keys.subkey(kind, false)) {
          renameOldNames(handle, keys.fullName(kind),
                         [&](const std::string& path) { return keys.entryName(kind, path); });
        }
      }
      recordReadableNames(keys.subkey(Place::root, true), keys.fullName(Place::root));
    }
    layout.store(Layout::readable, std::memory_order_release);
  }

  RegistryKeys keys;
  RegistryFeed feed{keys};
  // What the store's values are named by, as far as this process knows.
  enum class Layout { unknown, old, readable };
  std::atomic<Layout> layout{Layout::unknown};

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
  // Once the store's values have their readable names, a name of the previous release is another
  // program's, which reads do not find either.
  const bool oldNamesLeftOut = impl_->namesReadable();
  forEachValueName(
      handle,
      [&](LSTATUS status) {
        throw StoreError("persist: cannot list the attributes in " + impl_->keys.fullName(kind) +
                         ": " + windowsError(static_cast<unsigned long>(status)));
      },
      [&](const wchar_t* name, DWORD length) {
        std::optional<NamedPath> named = pathOfValueName(name, length);
        if (named && !(named->old && oldNamesLeftOut) &&
            named->path.compare(0, prefix.size(), prefix) == 0) {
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
