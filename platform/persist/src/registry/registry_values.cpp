// Reads of registry values that every part of the registry store shares.
#include "registry_values.h"

namespace persist {

bool query(HKEY handle, const std::wstring& name, DWORD& type, std::string& data, LSTATUS& status) {
  data.resize(256);
  for (;;) {
    auto size = static_cast<DWORD>(data.size());
    status = RegQueryValueExW(handle, name.c_str(), nullptr, &type,
                              reinterpret_cast<BYTE*>(data.data()), &size);
    if (status == ERROR_MORE_DATA) {  // the size it needs now: it may grow again meanwhile
      data.resize(size);
      continue;
    }
    if (status == ERROR_SUCCESS) {
      data.resize(size);
    }
    return status == ERROR_SUCCESS;
  }
}

}  // namespace persist
