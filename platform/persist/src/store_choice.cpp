// The choice of a store by its setting: the durable store's file, the etcd module for an etcd://
// setting, the registry store's hive and key on Windows.
#include "persist/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "persist/schema.h"
#include "persist/stack_store.h"
#include "printable.h"

#if defined(PERSIST_WITH_SQLITE)
#include "persist/sqlite_store.h"
#elif defined(_WIN32)
#include "persist/registry_store.h"
#endif
#if defined(PERSIST_WITH_ETCD)
#include "etcd_module.h"
#include "persist/etcd_store.h"  // EtcdSettings::names, which needs no module
#endif

namespace persist {

#if defined(PERSIST_WITH_SQLITE)
namespace {

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// The start of `setting` if it looks like a URL rather than a file name, else "": a scheme of two
// characters or more followed by ":/" ("ETCD://", "http://", "etcd:/"), or "etcd" in any case
// followed by ':' or "//", after any blanks. Such a setting is a mistake, which would otherwise
// become a database file of that name while the etcd settings are ignored. A drive letter ("C:/")
// is no scheme.
std::string urlStart(const std::string& setting) {
  const std::size_t start = std::min(setting.find_first_not_of(" \t"), setting.size());
  std::size_t end = start;
  if (end < setting.size() && std::isalpha(static_cast<unsigned char>(setting[end])) != 0) {
    while (end < setting.size() && isSchemeCharacter(setting[end])) {
      ++end;
    }
  }
  std::string scheme = setting.substr(start, end - start);
  for (char& c : scheme) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string rest = setting.substr(end);
  const bool url =
      (scheme.size() >= 2 && rest.compare(0, 2, ":/") == 0) ||
      (scheme == "etcd" && (rest.compare(0, 1, ":") == 0 || rest.compare(0, 2, "//") == 0));
  if (!url) {
    return "";
  }
  const std::size_t after = std::min(setting.find_first_not_of(":/", end), setting.size());
  return setting.substr(start, after - start);
}

}  // namespace
#endif

std::shared_ptr<Store> storeFromSetting(const std::string& setting) {
#if defined(PERSIST_WITH_ETCD)
  if (EtcdSettings::names(setting)) {
    return etcdStoreFromModule(setting);
  }
#endif
#if defined(PERSIST_WITH_SQLITE)
  const std::string start = urlStart(setting);
  if (!start.empty()) {
    // Only its start is named: a URL may carry a password.
#if defined(PERSIST_WITH_ETCD)
    constexpr const char* forms =
        "an etcd store is named etcd://HOST:PORT[,HOST:PORT...]/PREFIX, "
        "in lower case, and a durable store by the relative or absolute "
        "path of its database file";
#else
    constexpr const char* forms =
        "this build has no etcd store, and a durable store is named by "
        "the relative or absolute path of its database file";
#endif
    throw StoreError("persist: the store setting that starts '" + printable(start) +
                     "' looks like a URL but names no store: " + forms);
  }
  SqliteLocation location = SqliteLocation::fromEnvironment();
  location.database = setting;
  return std::make_shared<SqliteStore>(std::move(location));
#elif defined(_WIN32)
  RegistryLocation location = RegistryStore::locationOfSetting(setting);
  return std::make_shared<RegistryStore>(std::move(location.key), location.hive);
#else
  throw StoreError("persist: the store '" + setting +
                   "' cannot be used: this build keeps attributes in memory only");
#endif
}

std::shared_ptr<Store> layerStoreFromSetting(const std::string& setting) {
#if defined(PERSIST_WITH_ETCD)
  if (EtcdSettings::names(setting)) {
    return etcdStoreFromModule(setting);
  }
#endif
#if defined(PERSIST_WITH_SQLITE)
  if (setting.empty() || setting[0] != '/') {
    throw StoreError("persist: the layer setting '" + printable(setting) +
                     "' is neither an etcd:// setting nor the absolute path of a store's file");
  }
  SqliteLocation location = SqliteLocation::fromEnvironment();
  location.database = setting;
  location.layer = true;
  return std::make_shared<SqliteStore>(std::move(location));
#else
  return storeFromSetting(setting);
#endif
}

namespace {

// The profile that the environment names, else the default one if it is there, else none.
std::string chosenProfile() {
  const char* named = std::getenv(profileVariable);
  if (named != nullptr) {
    if (*named == '\0') {
      throw StoreError(std::string("persist: ") + profileVariable + " is set but empty");
    }
    return named;
  }
#if defined(_WIN32)
  return "";
#else
  struct stat status {};
  if (::lstat(defaultProfile, &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    return "";
  }
  return defaultProfile;
#endif
}

}  // namespace

std::shared_ptr<StackStore> stackOver(std::shared_ptr<Store> user) {
  const std::string profile = chosenProfile();
  auto schemas = std::make_shared<const Schemas>(Schemas::fromEnvironment());
  std::vector<Layer> layers;
  if (profile.empty()) {
#if defined(_WIN32)
    // As policies do, the administrator's policies key wins over the user's values, and the
    // machine's key gives the defaults under them.
    layers.push_back(
        {"policies", std::make_shared<RegistryStore>(policyRegistryKey, RegistryHive::localMachine),
         false, true});
    layers.push_back({userLayerSetting, std::move(user), true, false});
    layers.push_back(
        {"machine", std::make_shared<RegistryStore>(defaultRegistryKey, RegistryHive::localMachine),
         false, false});
#else
    layers.push_back({userLayerSetting, std::move(user), true, false});
#endif
    return std::make_shared<StackStore>(std::move(layers), "", std::move(schemas));
  }
  for (const LayerSetting& named : readProfile(profile)) {
    if (named.setting == userLayerSetting) {
      layers.push_back({named.name, user, true, false});
      continue;
    }
    try {
      layers.push_back({named.name, layerStoreFromSetting(named.setting), false, named.locksAll});
    } catch (const StoreError& error) {
      throw StoreError("persist: the layer '" + named.name + "' of the profile " +
                       printable(profile) + ": " + error.what());
    }
  }
  return std::make_shared<StackStore>(std::move(layers), profile, std::move(schemas));
}

std::shared_ptr<Store> userStoreFromEnvironment() {
  const char* setting = std::getenv(storeVariable);
  if (setting != nullptr) {
    return storeFromSetting(setting);
  }
#if defined(PERSIST_WITH_SQLITE)
  return std::make_shared<SqliteStore>(SqliteLocation::fromEnvironment());
#elif defined(_WIN32)
  return std::make_shared<RegistryStore>();
#else
  return std::make_shared<MemoryStore>();
#endif
}

std::shared_ptr<Store> storeFromEnvironment() {
  std::shared_ptr<Store> user = userStoreFromEnvironment();
  std::shared_ptr<StackStore> stack = stackOver(user);
  if (stack->addsNothing()) {
    return user;  // no layers, no schemas: the user's store as it is
  }
  return stack;
}

}  // namespace persist
