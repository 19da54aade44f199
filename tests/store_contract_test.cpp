// The stores of this build on the cases every store runs: the in-memory store, and the durable
// store on Linux or the registry store on Windows, each on a place of the case's own.
#include <memory>
#include <string>
#include <utility>

#include "persist/store.h"
#include "store_contract.h"

#ifdef _WIN32
#include "persist/registry_store.h"
#include "support/registry_key.h"
#else
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "persist/sqlite_store.h"
#endif

namespace {

using persist::Store;
using vimo_test::ContractStore;
using vimo_test::StoreContract;

std::shared_ptr<Store> theSameStore(std::shared_ptr<Store> store) { return store; }

// A store on the place of `before`, which it keeps alive, with its place, as long as it lives.
template <typename Made, typename... Place>
std::shared_ptr<Store> beside(std::shared_ptr<Store> before, Place&&... place) {
  return std::shared_ptr<Store>(new Made(std::forward<Place>(place)...),
                                [keep = std::move(before)](Store* store) { delete store; });
}

#ifdef _WIN32
// A registry store of a key of its own, removed with the store.
std::shared_ptr<Store> newRegistryStore() {
  auto key = std::make_shared<vimo_test::RegistryKey>();
  return std::shared_ptr<Store>(new persist::RegistryStore(key->name()),
                                [key](Store* store) { delete store; });
}

std::shared_ptr<Store> reopenRegistryStore(std::shared_ptr<Store> store) {
  const std::string key = dynamic_cast<persist::RegistryStore&>(*store).key();
  return beside<persist::RegistryStore>(std::move(store), key);
}

// The registry store changes one value at a time, so it offers no batches.
const ContractStore placeStore{"registry", newRegistryStore, reopenRegistryStore, nullptr,
                               /*batches=*/false};
#else
// A durable store in a fresh folder, removed with the store.
std::shared_ptr<Store> newDurableStore() {
  std::string folder = ::testing::TempDir() + "vimo-contract-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder for the store");
  }
  return std::shared_ptr<Store>(
      new persist::SqliteStore({folder + "/attributes.db", folder + "/secret.key"}),
      [folder](Store* store) {
        delete store;
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
      });
}

persist::SqliteLocation locationOf(Store& store) {
  return dynamic_cast<persist::SqliteStore&>(store).location();
}

std::shared_ptr<Store> reopenDurableStore(std::shared_ptr<Store> store) {
  const persist::SqliteLocation location = locationOf(*store);
  return beside<persist::SqliteStore>(std::move(store), location);
}

// The same attributes through a new store, the key file gone.
std::shared_ptr<Store> withoutKeyFile(std::shared_ptr<Store> store) {
  const persist::SqliteLocation location = locationOf(*store);
  ::unlink(location.keyFile.c_str());
  return beside<persist::SqliteStore>(std::move(store), location);
}

const ContractStore placeStore{"durable", newDurableStore, reopenDurableStore, withoutKeyFile};
#endif

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreContract,
    ::testing::Values(ContractStore{"memory",
                                    [] { return std::make_shared<persist::MemoryStore>(); },
                                    theSameStore, nullptr},
                      placeStore),
    vimo_test::contractName);

}  // namespace
