// A library preloaded into a process (LD_PRELOAD) that makes one kind of call on the folder
// FAULT_ROOT, which may be yet to be made, and on the files and folders under it fail, as a
// failing or full disk would:
//   FAULT_CALL   fsync, fdatasync, pwrite (pwrite and pwrite64), write, or pread (pread and
//                pread64)
//   FAULT_ERRNO  EIO or ENOSPC
//   FAULT_AT     N: the Nth such call under the root (from 1) fails
//   FAULT_MODE   once (that call alone) or always (that one and every later one)
// A failed call does nothing else. Each failure is told on the standard error as
// "fault: CALL #N ERRNO PATH".
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "next_function.h"

namespace {

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "fault shim: %s\n", what.c_str());
  std::abort();
}

using shim::next;

using Sync = int (*)(int);
using Write = ssize_t (*)(int, const void*, size_t);
using PositionedWrite = ssize_t (*)(int, const void*, size_t, off_t);
using PositionedRead = ssize_t (*)(int, void*, size_t, off_t);
using PositionedWrite64 = ssize_t (*)(int, const void*, size_t, off64_t);
using PositionedRead64 = ssize_t (*)(int, void*, size_t, off64_t);

// The functions the shim stands in front of.
struct Real {
  Sync fsync = next<Sync>("fsync");
  Sync fdatasync = next<Sync>("fdatasync");
  Write write = next<Write>("write");
  PositionedWrite pwrite = next<PositionedWrite>("pwrite");
  PositionedWrite64 pwrite64 = next<PositionedWrite64>("pwrite64");
  PositionedRead pread = next<PositionedRead>("pread");
  PositionedRead64 pread64 = next<PositionedRead64>("pread64");
};

// Never destroyed: threads of the process may write while it exits.
const Real& real() {
  static const Real* functions = new Real();
  return *functions;
}

struct Fault {
  bool active = false;
  std::string root;  // resolved
  std::string call;
  int error = 0;
  long at = 0;
  bool always = false;
  std::atomic<long> seen{0};  // matching calls so far
};

Fault& fault() {
  static Fault* state = new Fault();
  return *state;
}

std::string pathOf(int descriptor) {
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  std::vector<char> path(PATH_MAX);
  const ssize_t size = ::readlink(link.c_str(), path.data(), path.size());
  return size > 0 ? std::string(path.data(), static_cast<std::size_t>(size)) : std::string();
}

// Whether this call of `call` on `descriptor` is to fail; sets errno if so.
bool fails(const char* call, int descriptor) {
  Fault& state = fault();
  if (!state.active || state.call != call) {
    return false;
  }
  const std::string path = pathOf(descriptor);
  if (path != state.root && path.compare(0, state.root.size() + 1, state.root + "/") != 0) {
    return false;
  }
  const long number = ++state.seen;
  if (number < state.at || (number > state.at && !state.always)) {
    return false;
  }
  const std::string told = "fault: " + state.call + " #" + std::to_string(number) + " " +
                           (state.error == EIO ? "EIO" : "ENOSPC") + " " + path + "\n";
  real().write(STDERR_FILENO, told.data(), told.size());
  errno = state.error;
  return true;
}

__attribute__((constructor)) void start() {
  const char* root = std::getenv("FAULT_ROOT");
  if (root == nullptr) {
    return;
  }
  Fault& state = fault();
  // A folder that the process is yet to make is resolved through its parent.
  std::string folder = root;
  std::string made;
  char* resolved = ::realpath(folder.c_str(), nullptr);
  const auto slash = folder.rfind('/');
  if (resolved == nullptr && slash != std::string::npos && slash > 0) {
    made = folder.substr(slash);
    resolved = ::realpath(folder.substr(0, slash).c_str(), nullptr);
  }
  if (resolved == nullptr) {
    broken(std::string("cannot resolve ") + root);
  }
  state.root = resolved + made;
  std::free(resolved);
  const char* call = std::getenv("FAULT_CALL");
  const char* error = std::getenv("FAULT_ERRNO");
  const char* at = std::getenv("FAULT_AT");
  const char* mode = std::getenv("FAULT_MODE");
  state.call = call != nullptr ? call : "";
  if (state.call != "fsync" && state.call != "fdatasync" && state.call != "pwrite" &&
      state.call != "write" && state.call != "pread") {
    broken("FAULT_CALL names no call the shim fails: " + state.call);
  }
  const std::string errorName = error != nullptr ? error : "";
  if (errorName != "EIO" && errorName != "ENOSPC") {
    broken("FAULT_ERRNO is neither EIO nor ENOSPC: " + errorName);
  }
  state.error = errorName == "EIO" ? EIO : ENOSPC;
  state.at = at != nullptr ? std::strtol(at, nullptr, 10) : 0;
  if (state.at < 1) {
    broken("FAULT_AT is not a number from 1");
  }
  const std::string modeName = mode != nullptr ? mode : "";
  if (modeName != "once" && modeName != "always") {
    broken("FAULT_MODE is neither once nor always: " + modeName);
  }
  state.always = modeName == "always";
  state.active = true;
}

}  // namespace

// The system headers name these functions' parameters otherwise, with names reserved to them.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
#pragma GCC visibility push(default)

extern "C" {

int fsync(int descriptor) { return fails("fsync", descriptor) ? -1 : real().fsync(descriptor); }

int fdatasync(int descriptor) {
  return fails("fdatasync", descriptor) ? -1 : real().fdatasync(descriptor);
}

ssize_t write(int descriptor, const void* data, size_t size) {
  return fails("write", descriptor) ? -1 : real().write(descriptor, data, size);
}

ssize_t pwrite(int descriptor, const void* data, size_t size, off_t offset) {
  return fails("pwrite", descriptor) ? -1 : real().pwrite(descriptor, data, size, offset);
}

ssize_t pwrite64(int descriptor, const void* data, size_t size, off64_t offset) {
  return fails("pwrite", descriptor) ? -1 : real().pwrite64(descriptor, data, size, offset);
}

ssize_t pread(int descriptor, void* data, size_t size, off_t offset) {
  return fails("pread", descriptor) ? -1 : real().pread(descriptor, data, size, offset);
}

ssize_t pread64(int descriptor, void* data, size_t size, off64_t offset) {
  return fails("pread", descriptor) ? -1 : real().pread64(descriptor, data, size, offset);
}

}  // extern "C"

#pragma GCC visibility pop
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
