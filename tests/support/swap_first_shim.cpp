// Preloaded into a child of the tests, it plays another process that swaps two folders just
// before this one opens a file: before the first open of the process of a file named
// VIMO_SWAP_BEFORE_NAME (by its last part), it exchanges the folders VIMO_SWAP_FOLDER and
// VIMO_SWAP_WITH.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

void swapBefore(const char* path) {
  static std::atomic<bool> done{false};
  const char* name = std::getenv("VIMO_SWAP_BEFORE_NAME");
  const char* folder = std::getenv("VIMO_SWAP_FOLDER");
  const char* with = std::getenv("VIMO_SWAP_WITH");
  const char* slash = std::strrchr(path, '/');
  if (name != nullptr && folder != nullptr && with != nullptr &&
      std::strcmp(slash != nullptr ? slash + 1 : path, name) == 0 && !done.exchange(true)) {
    ::renameat2(AT_FDCWD, folder, AT_FDCWD, with, RENAME_EXCHANGE);
  }
}

// The mode argument, which is there when a file may be created.
mode_t modeOf(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int open(const char* path, int flags, ...) {
  using Open = int (*)(const char*, int, ...);
  static const auto real = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "open"));
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  swapBefore(path);
  return real(path, flags, mode);
}

extern "C" __attribute__((visibility("default"))) int openat(int folder, const char* path,
                                                             int flags, ...) {
  using Openat = int (*)(int, const char*, int, ...);
  static const auto real = reinterpret_cast<Openat>(::dlsym(RTLD_NEXT, "openat"));
  va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = modeOf(flags, arguments);
  va_end(arguments);
  swapBefore(path);
  return real(folder, path, flags, mode);
}
