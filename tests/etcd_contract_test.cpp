// The cases that every store runs, on the etcd store: a store of its own prefix for each case on
// one cluster for the program. Its feed gives every change, not only the newest of each path, at
// the cluster's revisions, which every write takes, also one that changes nothing. A batch takes
// 126 attributes, etcd's default --max-txn-ops of 128 less the two of the write's record.
#include <atomic>
#include <memory>
#include <string>

#include "persist/store.h"
#include "store_contract.h"
#include "support/etcd_cluster.h"

namespace {

using vimo_test::StoreContract;

vimo_test::EtcdCluster& cluster() {
  // Made by the first case, on the main thread, and stopped when the program ends.
  static vimo_test::EtcdCluster running;
  static const bool settled = [] {
    running.useEnvironment(running.folder() + "/secret.key");
    return true;
  }();
  (void)settled;
  return running;
}

std::string prefixOf(persist::Store& store) {
  for (const auto& [place, name] : store.places()) {
    if (place == "key prefix") {
      return name;
    }
  }
  return "";
}

std::shared_ptr<persist::Store> newEtcdStore() {
  static std::atomic<int> stores{0};
  return persist::storeFromSetting(cluster().setting("contract" + std::to_string(++stores)));
}

// The same attributes through a new store of the same prefix.
std::shared_ptr<persist::Store> reopenEtcdStore(std::shared_ptr<persist::Store> store) {
  return persist::storeFromSetting(cluster().setting(prefixOf(*store)));
}

// The same attributes through a store whose key file is missing: it refuses to seal.
std::shared_ptr<persist::Store> withoutKeyFile(std::shared_ptr<persist::Store> store) {
  const vimo_test::ScopedVariable missing("VIMO_KEY_FILE", cluster().folder() + "/missing.key");
  return persist::storeFromSetting(cluster().setting(prefixOf(*store)));
}

INSTANTIATE_TEST_SUITE_P(Etcd, StoreContract,
                         ::testing::Values(vimo_test::ContractStore{
                             "etcd", newEtcdStore, reopenEtcdStore, withoutKeyFile,
                             /*batches=*/true, /*compareAndSet=*/true, /*feed=*/true,
                             /*coalesces=*/false, /*positionsFollowOn=*/false,
                             /*refusesPositionsPastItsEnd=*/false,
                             /*longestBatch=*/126}),
                         vimo_test::contractName);

}  // namespace
