// A VFS that passes file names through as they are.
#include "folder_vfs.h"

#include <sqlite3.h>

#include <cstring>

namespace persist {
namespace {

constexpr const char* vfsName = "vimo-folder";

// The VFS every call goes to: the default at the time of the call, so that one a host program
// (or a test) makes the default serves the store's files too.
sqlite3_vfs* base() { return sqlite3_vfs_find(nullptr); }

sqlite3_vfs vfs{};

int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  sqlite3_vfs* to = base();
  if (to->szOsFile > vfs.szOsFile) {
    return SQLITE_CANTOPEN;  // its files would not fit in the room this VFS asked for
  }
  return to->xOpen(to, name, file, flags, outFlags);
}

int remove(sqlite3_vfs*, const char* name, int syncFolder) {
  return base()->xDelete(base(), name, syncFolder);
}

int access(sqlite3_vfs*, const char* name, int flags, int* result) {
  return base()->xAccess(base(), name, flags, result);
}

int fullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  if (name[0] != '/') {
    return base()->xFullPathname(base(), name, size, out);
  }
  const std::size_t length = std::strlen(name);
  if (length >= static_cast<std::size_t>(size)) {
    return SQLITE_CANTOPEN;
  }
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

void* dlOpen(sqlite3_vfs*, const char* name) { return base()->xDlOpen(base(), name); }

void dlError(sqlite3_vfs*, int size, char* message) { base()->xDlError(base(), size, message); }

void (*dlSym(sqlite3_vfs*, void* library, const char* symbol))(void) {
  return base()->xDlSym(base(), library, symbol);
}

void dlClose(sqlite3_vfs*, void* library) { base()->xDlClose(base(), library); }

int randomness(sqlite3_vfs*, int size, char* out) { return base()->xRandomness(base(), size, out); }

int sleep(sqlite3_vfs*, int microseconds) { return base()->xSleep(base(), microseconds); }

int currentTime(sqlite3_vfs*, double* now) { return base()->xCurrentTime(base(), now); }

int lastError(sqlite3_vfs*, int size, char* message) {
  return base()->xGetLastError(base(), size, message);
}

int currentTimeInt64(sqlite3_vfs*, sqlite3_int64* now) {
  sqlite3_vfs* to = base();
  if (to->iVersion >= 2 && to->xCurrentTimeInt64 != nullptr) {
    return to->xCurrentTimeInt64(to, now);
  }
  double days = 0;
  const int result = to->xCurrentTime(to, &days);
  *now = static_cast<sqlite3_int64>(days * 86400000.0);
  return result;
}

}  // namespace

// A VFS that failed to register leaves the name unknown, and SQLite refuses to open through it.
const char* folderVfs() {
  static const int registered = [] {
    sqlite3_vfs* to = base();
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
    return sqlite3_vfs_register(&vfs, 0);
  }();
  static_cast<void>(registered);
  return vfsName;
}

}  // namespace persist
