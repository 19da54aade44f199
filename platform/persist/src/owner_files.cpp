// Files and folders of the store.
#include "owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "persist/sqlite_store.h"

namespace persist {
namespace {

std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::string systemError() { return std::strerror(errno); }

std::string absolutePath(const std::string& path, const char* what) {
  if (path.empty()) {
    throw StoreError(std::string("persist: the name of ") + what + " is empty");
  }
  if (path.front() == '/') {
    return path;
  }
  std::vector<char> folder(4096);
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) {
      throw StoreError("persist: cannot resolve " + std::string(what) + " " + printable(path) +
                       " against the working folder: " + systemError());
    }
    folder.resize(folder.size() * 2);
  }
  const std::string base = folder.data();
  return base + (base.back() == '/' ? "" : "/") + path;
}

std::string folderOf(const std::string& file) {
  const auto slash = file.rfind('/');
  return slash == 0 ? "/" : file.substr(0, slash);
}

void createOwnerFolders(const std::string& file) {
  for (std::string::size_type slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    const std::string folder = file.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) == 0) {
      syncFolder(folder);
    } else if (errno != EEXIST) {
      const std::string error = systemError();
      throw StoreError("persist: cannot create the folder " + printable(folder) + ": " + error);
    }
  }
}

void checkFolder(const std::string& file, const char* what, bool stickyWillDo) {
  const std::string folder = folderOf(file);
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) {
    const std::string error = systemError();
    throw StoreError("persist: cannot use the folder " + printable(folder) + " of " + what + ": " +
                     error);
  }
  const std::string named = "persist: the folder " + printable(folder) + " of " + what;
  if (status.st_uid != ::geteuid() && status.st_uid != 0) {
    throw StoreError(named + " belongs to another user, who could replace its files");
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    return;
  }
  if (stickyWillDo && (status.st_mode & S_ISVTX) != 0) {
    struct stat fileStatus {};
    if (::lstat(file.c_str(), &fileStatus) != 0 ? errno == ENOENT
                                                : fileStatus.st_uid == ::geteuid()) {
      return;  // in a sticky folder, only its owner can remove or replace our file
    }
  }
  throw StoreError(named + " is writable by other users (mode " + octal(status.st_mode) +
                   "), so they could replace its files");
}

namespace {

// Raises StoreError unless `status`, of `name`, is that of a regular file of this user.
void requireOwnRegularFile(const struct stat& status, const std::string& name) {
  if (S_ISLNK(status.st_mode)) {
    throw StoreError("persist: " + name + " is a symbolic link");
  }
  if (!S_ISREG(status.st_mode)) {
    throw StoreError("persist: " + name + " is not a regular file");
  }
  if (status.st_uid != ::geteuid()) {
    throw StoreError("persist: " + name + " is not owned by this user");
  }
}

[[noreturn]] void cannotExamine(const std::string& file, const char* what) {
  const std::string error = systemError();
  throw StoreError("persist: cannot examine " + std::string(what) + " " + printable(file) + ": " +
                   error);
}

}  // namespace

struct stat checkOwnFile(int descriptor, const std::string& file, const char* what) {
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    cannotExamine(file, what);
  }
  requireOwnRegularFile(status, std::string(what) + " " + printable(file));
  return status;
}

void requireOwnerFile(const struct stat& status, const std::string& file, const char* what) {
  const std::string name = std::string(what) + " " + printable(file);
  requireOwnRegularFile(status, name);
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw StoreError("persist: " + name + " is writable by group or others (mode " +
                     octal(status.st_mode) + ")");
  }
}

OwnerFile openOwnerFile(const std::string& file, const char* what) {
  // O_NONBLOCK: a fifo planted at the name must not hang the open; it is refused below. O_EXCL
  // first, to learn whether this call made the file.
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  OwnerFile opened{::open(file.c_str(), flags | O_CREAT | O_EXCL, 0600), {}, true};
  if (opened.descriptor < 0 && errno == EEXIST) {
    opened = {::open(file.c_str(), flags), {}, false};
  }
  if (opened.descriptor < 0) {
    const int error = errno;
    const std::string name = std::string(what) + " " + printable(file);
    if (error == ELOOP) {
      throw StoreError("persist: " + name + " is a symbolic link");
    }
    if (error == EISDIR) {
      throw StoreError("persist: " + name + " is not a regular file");
    }
    throw StoreError("persist: cannot open " + name + ": " + std::strerror(error));
  }
  try {
    if (::fstat(opened.descriptor, &opened.status) != 0) {
      cannotExamine(file, what);
    }
    requireOwnerFile(opened.status, file, what);
  } catch (...) {
    ::close(opened.descriptor);
    throw;
  }
  return opened;
}

off_t checkNoStranger(const std::string& file, const char* what) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      return 0;
    }
    cannotExamine(file, what);
  }
  requireOwnRegularFile(status, std::string(what) + " " + printable(file));
  return status.st_size;
}

void syncFolder(const std::string& file) {
  const std::string folder = folderOf(file);
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0 || ::fsync(descriptor) != 0) {
    const std::string error = systemError();
    if (descriptor >= 0) {
      ::close(descriptor);
    }
    throw StoreError("persist: cannot sync the folder " + printable(folder) + ": " + error);
  }
  ::close(descriptor);
}

}  // namespace persist
