// The memory of the vimo tool's secrets on POSIX systems: libsodium's guarded allocation, and a
// process that dumps no core.
#include <string.h>
#if defined(__linux__)
#include <sys/prctl.h>
#else
#include <sys/resource.h>
#endif

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "secret.h"
#include "sodium_library.h"

namespace vimo_tool {

void* allocateSecret(std::size_t size) {
  // Pages of their own between guard pages, locked (where the lock limit allows) and marked
  // to be left out of core dumps; sodium_free wipes them. The library is loaded, and started
  // for the page size that the allocation needs, on the first secret.
  void* memory = persist::sodium().guardedAllocate(size);
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  return memory;
}

// Only memory that allocateSecret gave, so the library is loaded.
void freeSecret(void* memory, std::size_t /*size*/) noexcept {
  persist::sodium().guardedFree(memory);
}

void wipe(void* memory, std::size_t size) noexcept { ::explicit_bzero(memory, size); }

void keepSecretsOutOfDumps() {
#if defined(__linux__)
  // Not dumpable: no core dump at all, whatever the core limit, core_pattern's handler or
  // fs.suid_dumpable, and no ptrace or /proc/PID/mem for the user's other processes. The core
  // limit alone would not stop a core handler, which the kernel feeds whatever the limit.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
#else
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) {
#endif
    throw std::runtime_error(std::string("cannot keep the secret out of core dumps: ") +
                             std::strerror(errno));
  }
}

}  // namespace vimo_tool
