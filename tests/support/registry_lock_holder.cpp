// A child process for the registry store's tests of a writer that dies holding the lock:
// `registry_lock_holder KEY PATH STEP` sets PATH to "died" through the registry store at KEY and
// ends itself (exit status 9) at STEP of the set: 0 once it holds the lock, before it changes the
// registry; N after the N-th call that changes the registry (a set, a removal or a flush) has
// returned; -N makes the N-th such call fail (access denied) instead, and the set with it (exit
// status 3). The calls are counted by replacing them in the store's table of imports. Exit status
// 0 if the set ended before that step, 1 on any other failure, 2 for a wrong command line.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "persist/registry_store.h"

namespace {

int endAt = -1;
int changes = 0;

[[noreturn]] void die() {
  TerminateProcess(GetCurrentProcess(), 9);
  std::abort();
}

// Counts a call that changes the registry, ending the process at its step.
template <typename Call>
LSTATUS counted(Call call) {
  if (endAt == 0) {
    die();
  }
  if (-endAt == changes + 1) {
    ++changes;
    return ERROR_ACCESS_DENIED;
  }
  const LSTATUS status = call();
  if (++changes == endAt) {
    die();
  }
  return status;
}

decltype(&RegSetValueExW) realSet = nullptr;
decltype(&RegDeleteValueW) realDelete = nullptr;
decltype(&RegFlushKey) realFlush = nullptr;

LSTATUS WINAPI countedSet(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data,
                          DWORD size) {
  return counted([&] { return realSet(key, name, reserved, type, data, size); });
}
LSTATUS WINAPI countedDelete(HKEY key, LPCWSTR name) {
  return counted([&] { return realDelete(key, name); });
}
LSTATUS WINAPI countedFlush(HKEY key) {
  return counted([&] { return realFlush(key); });
}

// The function `name` of `module`.
template <typename Function>
Function procedure(HMODULE module, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Points the entries of `module`'s imports that hold `real` at `replacement`.
void replaceImport(HMODULE module, void* real, void* replacement) {
  auto* const base = reinterpret_cast<BYTE*>(module);
  const auto* const dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* const nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* entry =
           reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    for (auto* thunk = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
         thunk->u1.Function != 0; ++thunk) {
      if (reinterpret_cast<void*>(thunk->u1.Function) == real) {
        DWORD was = 0;
        VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, PAGE_READWRITE, &was);
        thunk->u1.Function = reinterpret_cast<decltype(thunk->u1.Function)>(replacement);
        VirtualProtect(&thunk->u1.Function, sizeof thunk->u1.Function, was, &was);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: registry_lock_holder KEY PATH STEP\n");
    return 2;
  }
  try {
    persist::RegistryStore store(argv[1]);
    store.feedEnd();  // the keys and the shared state open before any call is counted
    const HMODULE persist = GetModuleHandleW(L"vimo-persist.dll");
    const HMODULE advapi = GetModuleHandleW(L"advapi32.dll");
    if (persist == nullptr || advapi == nullptr) {
      std::fprintf(stderr, "registry_lock_holder: the store's library is not loaded\n");
      return 1;
    }
    realSet = procedure<decltype(realSet)>(advapi, "RegSetValueExW");
    realDelete = procedure<decltype(realDelete)>(advapi, "RegDeleteValueW");
    realFlush = procedure<decltype(realFlush)>(advapi, "RegFlushKey");
    replaceImport(persist, reinterpret_cast<void*>(realSet), reinterpret_cast<void*>(&countedSet));
    replaceImport(persist, reinterpret_cast<void*>(realDelete),
                  reinterpret_cast<void*>(&countedDelete));
    replaceImport(persist, reinterpret_cast<void*>(realFlush),
                  reinterpret_cast<void*>(&countedFlush));
    endAt = std::stoi(argv[3]);
    store.set(persist::Kind::plain, argv[2], "died");
  } catch (const persist::StoreError& error) {
    std::fprintf(stderr, "registry_lock_holder: %s\n", error.what());
    return endAt < 0 ? 3 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "registry_lock_holder: %s\n", error.what());
    return 1;
  }
  return 0;
}
