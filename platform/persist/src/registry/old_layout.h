// Stores of the previous release: every value was named by the hexadecimal text of its path, and
// the store's key had no layout value. Such a store is read under both names until this release's
// first write renames its values and then records the layout, so that a crash halfway leaves
// values under either name, both of which reads find, and the next writer goes on.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <functional>
#include <string>

namespace persist {

/// Whether the store's own key `root` (nullptr if it is not made) records that every value has
/// its readable name.
bool hasReadableNames(HKEY root);

/// Gives each value of `values` that has a name of the previous release its readable name: the
/// value is written under the new name, then the old name removed. `keyName` names the key and
/// `attribute` the attribute at a path in messages. Raises StoreError for a registry failure.
void renameOldNames(HKEY values, const std::string& keyName,
                    const std::function<std::string(const std::string& path)>& attribute);

/// Records in the store's own key `root`, called `rootName` in messages, that every value has its
/// readable name. Raises StoreError for a registry failure.
void recordReadableNames(HKEY root, const std::string& rootName);

}  // namespace persist
