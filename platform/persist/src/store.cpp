// What every store has: the defaults of the later operations, and the choice of a store by its
// setting.
#include "persist/store.h"

#include <cstdlib>

#if defined(PERSIST_WITH_SQLITE)
#include "persist/sqlite_store.h"
#elif defined(_WIN32)
#include "persist/registry_store.h"
#endif
#if defined(PERSIST_WITH_ETCD)
#include "persist/etcd_store.h"
#endif

namespace persist {
namespace {

[[noreturn]] void notSupported(const char* operation) {
  throw NotSupported(std::string("persist: this store does not support ") + operation);
}

}  // namespace

Store::~Store() = default;

std::vector<std::string> Store::list(Kind, const std::string&) { notSupported("listing"); }

bool Store::remove(Kind, const std::string&) { notSupported("removal"); }

std::uint64_t Store::feedEnd() { notSupported("a change feed"); }

std::vector<Change> Store::changesAfter(std::uint64_t, std::size_t, std::chrono::milliseconds) {
  notSupported("a change feed");
}

std::vector<std::pair<std::string, std::string>> Store::places() {
  notSupported("telling its places");
}

std::shared_ptr<Store> storeFromSetting(const std::string& setting) {
#if defined(PERSIST_WITH_ETCD)
  if (EtcdSettings::names(setting)) {
    return std::make_shared<EtcdStore>(EtcdSettings::fromSetting(setting));
  }
#endif
#if defined(PERSIST_WITH_SQLITE)
  SqliteLocation location = SqliteLocation::fromEnvironment();
  location.database = setting;
  return std::make_shared<SqliteStore>(std::move(location));
#elif defined(_WIN32)
  return std::make_shared<RegistryStore>(RegistryStore::keyOfSetting(setting));
#else
  throw StoreError("persist: the store '" + setting +
                   "' cannot be used: this build keeps attributes in memory only");
#endif
}

std::shared_ptr<Store> storeFromEnvironment() {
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

}  // namespace persist
