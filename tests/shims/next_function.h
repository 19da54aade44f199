// The function that a preloaded shim stands in front of.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace shim {

/// The next definition of `name` after the shim's own, the C library's; a shim without it cannot
/// work, so the process aborts, saying why.
template <typename Function>
Function next(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "shim: no function %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Function>(symbol);
}

}  // namespace shim
