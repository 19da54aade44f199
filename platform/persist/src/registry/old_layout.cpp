// Stores of the previous release, and their renaming to readable names.
#include "old_layout.h"

#include <optional>
#include <utility>
#include <vector>

#include "persist/store.h"
#include "registry_values.h"
#include "value_names.h"
#include "windows_error.h"

namespace persist {
namespace {

// The value of the store's own key that says which names its values have: 1 for readable names.
constexpr const wchar_t* layoutValue = L"layout";
constexpr DWORD readableLayout = 1;

}  // namespace

bool hasReadableNames(HKEY root) {
  if (root == nullptr) {
    return false;
  }
  DWORD type = 0;
  std::string data;
  LSTATUS status = ERROR_SUCCESS;
  // Only the type is checked, so a REG_DWORD of any number counts as the record. A read that fails
  // gives false just as a missing value does, and the status is dropped.
  return query(root, layoutValue, type, data, status) && type == REG_DWORD;
}

void renameOldNames(HKEY values, const std::string& keyName,
                    const std::function<std::string(const std::string& path)>& attribute) {
  // The names are gathered before anything is renamed, because adding and deleting values during a
  // listing by index shifts the rest, and some could be passed over.
  std::vector<std::pair<std::wstring, std::string>> old;  // names and the paths they stand for
  forEachValueName(
      values,
      [&](LSTATUS status) {
        throw StoreError("persist: cannot list the values of " + keyName +
                         " to rename them: " + windowsError(static_cast<unsigned long>(status)));
      },
      [&old](const wchar_t* name, DWORD length) {
        const std::optional<NamedPath> named = pathOfValueName(name, length);
        // Names that are readable already or stand for no path are left alone, so a run after an
        // interrupted one takes up only what remains.
        if (named && named->old) {
          old.emplace_back(std::wstring(name, length), named->path);
        }
      });
  for (const auto& [oldName, path] : old) {
    // The path is captured through a new name because C++17 lambdas cannot capture a structured
    // binding directly.
    const auto fail = [&attribute, &named = path](LSTATUS status) {
      throw StoreError("persist: cannot rename " + attribute(named) + ": " +
                       windowsError(static_cast<unsigned long>(status)));
    };
    DWORD type = 0;
    std::string data;
    LSTATUS status = ERROR_SUCCESS;
    // A value that has gone since the listing raises here, whereas one gone by the deletion below
    // does not.
    if (!query(values, oldName, type, data, status)) {
      fail(status);
    }
    status =
        RegSetValueExW(values, valueName(path).c_str(), 0, type,
                       reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
    if (status != ERROR_SUCCESS) {
      fail(status);
    }
    status = RegDeleteValueW(values, oldName.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      fail(status);
    }
  }
}

// To be called only once renameOldNames has returned without raising, since hasReadableNames
// answers true from then on.
void recordReadableNames(HKEY root, const std::string& rootName) {
  const LSTATUS status =
      RegSetValueExW(root, layoutValue, 0, REG_DWORD,
                     reinterpret_cast<const BYTE*>(&readableLayout), sizeof readableLayout);
  if (status != ERROR_SUCCESS) {
    throw StoreError("persist: cannot record the layout of " + rootName + ": " +
                     windowsError(static_cast<unsigned long>(status)));
  }
}

}  // namespace persist
