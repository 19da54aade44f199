// Preloaded into a child of the tests, it plays another process that links its key into place
// just before this one: before the first link of the process to the name VIMO_LINK_FIRST_NAME,
// it links the file VIMO_LINK_FIRST_SOURCE there.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" __attribute__((visibility("default"))) int linkat(int fromFolder, const char* from,
                                                             int toFolder, const char* to,
                                                             int flags) {
  using Linkat = int (*)(int, const char*, int, const char*, int);
  static const auto real = reinterpret_cast<Linkat>(::dlsym(RTLD_NEXT, "linkat"));
  static std::atomic<bool> done{false};
  const char* name = std::getenv("VIMO_LINK_FIRST_NAME");
  const char* source = std::getenv("VIMO_LINK_FIRST_SOURCE");
  if (name != nullptr && source != nullptr && std::strcmp(to, name) == 0 && !done.exchange(true)) {
    real(AT_FDCWD, source, toFolder, to, 0);
  }
  return real(fromFolder, from, toFolder, to, flags);
}
