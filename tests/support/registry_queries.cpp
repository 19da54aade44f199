// Counts the persist library's registry value queries: its import address table entry for
// RegQueryValueExW is pointed at a function that counts and calls the real one.
#include "support/registry_queries.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <utility>

#include <gtest/gtest.h>

#include "persist/store.h"

namespace vimo_test {
namespace {

using Query = LSTATUS(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);

std::atomic<long> queries{0};
std::atomic<Query> realQuery{nullptr};
std::function<void()> nextStep;  // set and taken on the test's thread
long queriesBeforeStep = 0;

LSTATUS WINAPI countedQuery(HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                            LPDWORD size) {
  queries.fetch_add(1);
  const LSTATUS status = realQuery.load()(key, name, reserved, type, data, size);
  if (nextStep && --queriesBeforeStep == 0) {
    const std::function<void()> step = std::move(nextStep);
    nextStep = nullptr;  // the step's own queries run no step
    step();
  }
  return status;
}

// The import address table entry of `function` in `module`, or nullptr.
void** importOf(HMODULE module, const char* function) {
  auto* const base = reinterpret_cast<BYTE*>(module);
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       library->Name != 0; ++library) {
    if (library->OriginalFirstThunk == 0) {
      continue;  // no names to find the function by
    }
    auto* name = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* slot = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; name->u1.AddressOfData != 0; ++name, ++slot) {
      if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal)) {
        continue;
      }
      const auto* const byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + name->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
        return reinterpret_cast<void**>(&slot->u1.Function);
      }
    }
  }
  return nullptr;
}

// Writes `value` into the import address table entry `slot`, which is read-only.
void overwrite(void** slot, void* value) {
  DWORD previous = 0;
  if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &previous) == 0) {
    ADD_FAILURE() << "cannot make the import writable: error " << GetLastError();
    return;
  }
  *slot = value;
  VirtualProtect(slot, sizeof *slot, previous, &previous);
}

}  // namespace

RegistryQueries::RegistryQueries() {
  HMODULE persist = nullptr;
  // The library that holds the stores: found by one of its functions.
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&persist::useStore), &persist) == 0) {
    ADD_FAILURE() << "the persist library is not loaded";
    return;
  }
  slot_ = importOf(persist, "RegQueryValueExW");
  if (slot_ == nullptr) {
    ADD_FAILURE() << "the persist library does not import RegQueryValueExW";
    return;
  }
  original_ = *slot_;
  realQuery.store(reinterpret_cast<Query>(original_));
  queries.store(0);
  overwrite(slot_, reinterpret_cast<void*>(&countedQuery));
}

RegistryQueries::~RegistryQueries() {
  nextStep = nullptr;
  if (slot_ != nullptr) {
    overwrite(slot_, original_);
  }
}

long RegistryQueries::take() { return queries.exchange(0); }

void RegistryQueries::afterQueries(long count, std::function<void()> step) {
  queriesBeforeStep = count;
  nextStep = std::move(step);
}

}  // namespace vimo_test
