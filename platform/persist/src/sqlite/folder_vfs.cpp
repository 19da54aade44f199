// A VFS that passes file names through as they are.
#include "folder_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "persist/store.h"

namespace persist {
namespace {

constexpr const char* vfsName = "vimo-folder";

sqlite3_vfs vfs{};

// Set while a call of this VFS runs on the thread.
thread_local bool forwarding = false;

// The VFS a call goes to: the default at the time of the call, so that one a host program (or a
// test) makes the default serves the store's files too. Once the host unregisters the default it
// had when this VFS was registered, SQLite makes this one the default, and a VFS the host makes
// then may wrap it: a call that would come back to this VFS goes to SQLite's own instead, as it
// would never end.
class Base {
 public:
  Base() : outer_(!forwarding) {
    sqlite3_vfs* found = sqlite3_vfs_find(nullptr);
    to_ = outer_ && found != &vfs ? found : sqlite3_vfs_find("unix");
    forwarding = true;
  }
  ~Base() {
    if (outer_) {
      forwarding = false;
    }
  }
  Base(const Base&) = delete;
  Base& operator=(const Base&) = delete;

  sqlite3_vfs* operator->() const { return to_; }
  operator sqlite3_vfs*() const { return to_; }

 private:
  bool outer_;
  sqlite3_vfs* to_;
};

int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  const Base to;
  if (to == nullptr) {
    return SQLITE_NOMEM;  // SQLite could not start
  }
  if (to->szOsFile > vfs.szOsFile) {
    return SQLITE_CANTOPEN;  // its files would not fit in the room this VFS asked for
  }
  return to->xOpen(to, name, file, flags, outFlags);
}

int remove(sqlite3_vfs*, const char* name, int syncFolder) {
  const Base to;
  return to->xDelete(to, name, syncFolder);
}

int access(sqlite3_vfs*, const char* name, int flags, int* result) {
  const Base to;
  return to->xAccess(to, name, flags, result);
}

int fullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (name[0] != '/') {
    const Base to;
    return to->xFullPathname(to, name, size, out);
  }
  const std::size_t length = std::strlen(name);
  if (length >= static_cast<std::size_t>(size)) {
    return SQLITE_CANTOPEN;
  }
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

void* dlOpen(sqlite3_vfs*, const char* name) {
  const Base to;
  return to->xDlOpen(to, name);
}

void dlError(sqlite3_vfs*, int size, char* message) {
  const Base to;
  to->xDlError(to, size, message);
}

void (*dlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
  const Base to;
  return to->xDlSym(to, library, symbol);
}

void dlClose(sqlite3_vfs*, void* library) {
  const Base to;
  to->xDlClose(to, library);
}

int randomness(sqlite3_vfs*, int size, char* out) {
  const Base to;
  return to->xRandomness(to, size, out);
}

int sleep(sqlite3_vfs*, int microseconds) {
  const Base to;
  return to->xSleep(to, microseconds);
}

int currentTime(sqlite3_vfs*, double* now) {
  const Base to;
  return to->xCurrentTime(to, now);
}

int lastError(sqlite3_vfs*, int size, char* message) {
  const Base to;
  return to->xGetLastError(to, size, message);
}

int currentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  const Base to;
  if (to->iVersion >= 2 && to->xCurrentTimeInt64 != nullptr) {
    return to->xCurrentTimeInt64(to, now);
  }
  double days = 0;
  const int result = to->xCurrentTime(to, &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return result;
}

using Mmap = void* (*)(void*, std::size_t, int, int, int, off_t);
Mmap baseMmap = nullptr;

// SQLite grows its index of the log (-shm) by writing the last byte of each page and then maps
// it: where the file system's blocks are smaller than a page, the rest of the page is a hole, and
// once the disk is full the first store into the hole ends the process with SIGBUS. So a
// writable shared mapping has the bytes it covers reserved first, and a full disk is an I/O
// error of the map instead. A file system that cannot reserve (no fallocate) is mapped as before.
void* reservingMmap(void* address, std::size_t length, int protection, int flags, int descriptor,
                    off_t offset) {
  struct stat status {};
  if ((flags & MAP_SHARED) != 0 && (protection & PROT_WRITE) != 0 &&
      ::fstat(descriptor, &status) == 0 && offset < status.st_size) {
    // Within the file only: the size stays as SQLite made it.
    const off_t covered = std::min<off_t>(static_cast<off_t>(length), status.st_size - offset);
    int reserved = 0;
    do {
      reserved = ::fallocate(descriptor, 0, offset, covered);
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      return MAP_FAILED;  // errno says why, for SQLite's message
    }
  }
  return baseMmap(address, length, protection, flags, descriptor, offset);
}

// Puts reservingMmap in the place of the mmap of SQLite's unix VFS, which its variants share:
// once, when the first store opens, before any of its files are mapped. The hook keeps whatever
// mmap the host program had put there before.
void reserveMappedBytes() {
  sqlite3_vfs* unixVfs = sqlite3_vfs_find("unix");
  if (unixVfs == nullptr || unixVfs->iVersion < 3 || unixVfs->xGetSystemCall == nullptr ||
      unixVfs->xSetSystemCall == nullptr) {
    return;
  }
  baseMmap = reinterpret_cast<Mmap>(unixVfs->xGetSystemCall(unixVfs, "mmap"));
  if (baseMmap != nullptr) {
    unixVfs->xSetSystemCall(unixVfs, "mmap", reinterpret_cast<sqlite3_syscall_ptr>(reservingMmap));
  }
}

}  // namespace

const char* folderVfs() {
  static std::mutex mutex;
  static bool registered = false;
  const std::lock_guard<std::mutex> guard(mutex);
  if (!registered) {
    // Null while SQLite cannot start (it ran out of memory): the next open tries again.
    sqlite3_vfs* to = sqlite3_vfs_find(nullptr);
    if (to == nullptr) {
      throw StoreError("persist: cannot open the store: SQLite cannot start (out of memory)");
    }
    vfs.iVersion = 2;
    vfs.szOsFile = to->szOsFile;
    vfs.mxPathname = to->mxPathname;
    vfs.zName = vfsName;
    vfs.xOpen = open;
    vfs.xDelete = remove;
    vfs.xAccess = access;
    vfs.xFullPathname = fullPathname;
    vfs.xDlOpen = dlOpen;
    vfs.xDlError = dlError;
    vfs.xDlSym = dlSym;
    vfs.xDlClose = dlClose;
    vfs.xRandomness = randomness;
    vfs.xSleep = sleep;
    vfs.xCurrentTime = currentTime;
    vfs.xGetLastError = lastError;
    vfs.xCurrentTimeInt64 = currentTimeInt64;
    const int result = sqlite3_vfs_register(&vfs, 0);
    if (result != SQLITE_OK) {
      throw StoreError(std::string("persist: cannot open the store: SQLite cannot register its ") +
                       "file layer: " + sqlite3_errstr(result));
    }
    reserveMappedBytes();
    registered = true;
  }
  return vfsName;
}

}  // namespace persist
