// The reading of a small file that a setting names.
#include "guarded_file.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "owner_files.h"
#include "persist/store.h"

namespace persist {

// Opens the folder first and then the file relative to that folder's descriptor, and examines the
// open descriptor rather than the name, so that the checks and the read concern the same file even
// if the name is switched meanwhile. What fails here goes through refuse, which raises StoreError
// naming the setting and the path. Once the file is open, a raise passes through the catch block,
// which closes the descriptor before passing it on.
std::string readGuardedFile(const std::string& given, const GuardedFile& rule) {
  const std::string named = std::string(rule.what) + " (" + rule.variable + ")";
  const std::string file = absolutePath(given, named.c_str());
  const auto refuse = [&named, &file](const std::string& why) {
    throw StoreError("persist: " + named + " " + printable(file) + " " + why);
  };
  const std::unique_ptr<OwnerFolder> folder = OwnerFolder::open(file, named.c_str(), false, true);
  if (folder == nullptr) {
    refuse("cannot be read: its folder is missing");
  }
  // O_NONBLOCK keeps a fifo at this name from hanging the open; the status check below then
  // refuses it. O_NOFOLLOW makes a link fail with ELOOP.
  const int descriptor = ::openat(folder->descriptor(), entryOf(file).c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (descriptor < 0) {
    refuse(errno == ELOOP ? "is a symbolic link" : "cannot be read: " + systemError());
  }
  std::string bytes;
  char buffer[4096];
  try {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
      refuse("cannot be examined: " + systemError());
    }
    const std::string fault = trustedFileFault(status);
    if (!fault.empty()) {
      refuse(fault);
    }
    if (rule.secret && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      refuse("is open to group or others (mode " + octal(status.st_mode) +
             "); it must be the owner's alone (0600 or 0400)");
    }
    if (status.st_size > rule.limit) {
      refuse("holds " + std::to_string(status.st_size) + " bytes, more than the " + rule.limitText +
             " that such a file may hold");
    }
    const auto size = static_cast<std::size_t>(status.st_size);
    ssize_t got = 0;
    // Stops at the checked size even if the file grows meanwhile, and at its end if it shrank. For
    // 5000 bytes the reads ask for at most 4096 and then 904.
    while (bytes.size() < size &&
           (got = ::read(descriptor, buffer, std::min(sizeof buffer, size - bytes.size()))) != 0) {
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        refuse("cannot be read: " + systemError());
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (bytes.empty()) {
      refuse("is empty");
    }
  } catch (...) {
    ::close(descriptor);
    ::explicit_bzero(buffer, sizeof buffer);
    ::explicit_bzero(bytes.data(), bytes.size());
    throw;
  }
  ::close(descriptor);
  ::explicit_bzero(buffer, sizeof buffer);
  return bytes;
}

}  // namespace persist
