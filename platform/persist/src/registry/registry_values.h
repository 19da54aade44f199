// Reads of registry values that every part of the registry store shares.
#pragma once

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <string>

#include "value_names.h"

namespace persist {

/// Reads the value `name` of `handle` into `data` and its type into `type`, whatever its size;
/// false if there is none or the read failed, with the system's status in `status`.
bool query(HKEY handle, const std::wstring& name, DWORD& type, std::string& data, LSTATUS& status);

/// Calls `visit` with the name and its length of each value of `handle` whose name is short
/// enough to be one of a store; `fail` is called with the status of a listing that failed, and
/// must raise.
template <typename Fail, typename Visit>
void forEachValueName(HKEY handle, Fail fail, Visit visit) {
  std::wstring name(longestValueName + 1, L'\0');
  for (DWORD index = 0;; ++index) {
    auto length = static_cast<DWORD>(name.size());
    const LSTATUS status =
        RegEnumValueW(handle, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) {
      return;
    }
    if (status == ERROR_MORE_DATA) {
      continue;  // a name longer than any this store makes
    }
    if (status != ERROR_SUCCESS) {
      fail(status);
    }
    visit(name.data(), length);
  }
}

}  // namespace persist
