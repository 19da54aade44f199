// Loads the installed vimo.dll at run time, as GetProcAddress callers do: the flat functions by
// their exported names, the library freed while its session is open, then loaded again.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

using WriteFunction = void (*)(const char*, const char*);
using ReadFunction = void (*)(const char*, char*, int);

template <typename Function>
Function function(HMODULE library, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

// Loads the library, writes and reads back through the flat functions (which opens the session)
// and frees it; returns true if all of it worked and the library is gone afterwards.
bool loadUseAndFree(const char* value) {
  HMODULE library = LoadLibraryA("vimo.dll");
  if (library == nullptr) {
    std::puts("FAILED: LoadLibrary vimo.dll");
    return false;
  }
  const auto flatWrite = function<WriteFunction>(library, "_Z5writePKcS0_");
  const auto flatRead = function<ReadFunction>(library, "_Z4readPKcPci");
  bool ok = flatWrite != nullptr && flatRead != nullptr &&
            GetProcAddress(library, "_Z7keyTypePKcPci") != nullptr;
  if (ok) {
    flatWrite("loader:/value", value);
    char buffer[16] = "";
    flatRead("loader:/value", buffer, sizeof buffer);
    ok = std::strcmp(buffer, value) == 0;
  }
  ok = FreeLibrary(library) != 0 && ok;
  ok = GetModuleHandleA("vimo.dll") == nullptr && ok;
  if (!ok) {
    std::printf("FAILED: load, use and free with the value %s\n", value);
  }
  return ok;
}

}  // namespace

int main() {
  const bool ok = loadUseAndFree("first") && loadUseAndFree("second");
  std::puts(ok ? "loader ok" : "loader FAILED");
  return ok ? 0 : 1;
}
