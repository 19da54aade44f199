// The etcd store's module, libvimo-persist-etcd: the entry point that libvimo-persist calls in
// it, and the loading of it from the folder of libvimo-persist.
#pragma once

#include <memory>
#include <string>

#include "persist/store.h"

namespace persist {

/// The entry point's name, which the module exports as an extern "C" function.
inline constexpr const char* etcdModuleEntry = "vimo_persist_etcd_store";

/// The entry point's type. It first compares `version`, the caller's, with the module's own: if
/// they differ it returns the module's version and touches nothing else, so that this check
/// holds between any two versions, whatever else changed between them. Else it makes the etcd
/// store that `setting` names into `store` and returns nullptr; what parsing the setting raises
/// (StoreError) passes through unchanged.
using EtcdModuleEntry = const char* (*)(const char* version, const std::string& setting,
                                        std::shared_ptr<Store>& store);

/// The etcd store that `setting` names, made by the module. The module is looked for only in the
/// folder of this libvimo-persist, by the soname it was built with, and loaded only if that
/// folder and every folder above it belong to root or this user and no other user can replace
/// what is in them, and the module is a regular file of root or this user that no one else may
/// write. Raises StoreError, saying which file was looked for where and what to install, if the
/// module is missing, refused, does not load, has no entry point or is of another version; and
/// what the module raises for the setting.
std::shared_ptr<Store> etcdStoreFromModule(const std::string& setting);

}  // namespace persist
