// Uses the installed etcd store's library by its class: a store made from a setting, which names
// its members without reaching them, made the process-wide store.
#include <cstdio>
#include <memory>

#include "persist/etcd_store.h"

int main() {
  const auto store = std::make_shared<persist::EtcdStore>(
      persist::EtcdSettings::fromSetting("etcd://127.0.0.1:1/consumer"));
  persist::useStore(store);
  const auto places = store->places();
  const bool ok = persist::EtcdSettings::names("etcd://127.0.0.1:1/consumer") && !places.empty() &&
                  places.front().second == "http://127.0.0.1:1";
  persist::useStore(std::make_shared<persist::MemoryStore>());
  std::puts(ok ? "etcd consumer ok" : "etcd consumer FAILED");
  return ok ? 0 : 1;
}
