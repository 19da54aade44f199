// The module's entry point, through which libvimo-persist makes an etcd store without linking
// this library.
#include <cstring>
#include <type_traits>

#include "etcd_module.h"
#include "persist/etcd_store.h"

extern "C" PERSIST_ETCD_EXPORT const char* vimo_persist_etcd_store(
    const char* version, const std::string& setting, std::shared_ptr<persist::Store>& store) {
  if (std::strcmp(version, PERSIST_VERSION) != 0) {
    return PERSIST_VERSION;
  }
  store = std::make_shared<persist::EtcdStore>(persist::EtcdSettings::fromSetting(setting));
  return nullptr;
}

static_assert(std::is_same_v<decltype(&vimo_persist_etcd_store), persist::EtcdModuleEntry>,
              "the entry point has the type that libvimo-persist calls it by");
