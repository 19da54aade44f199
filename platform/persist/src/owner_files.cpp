// Files and folders of the store.
#include "owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "descriptor.h"
#include "persist/store.h"

namespace persist {

// The mask drops the file type and keeps the permission, set-id and sticky bits, at most four
// octal digits: st_mode 0100664 gives "0664", 041777 gives "1777".
std::string octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Reads errno at the moment of the call, so it has to run before another library call, or the
// building of a message, can overwrite it.
std::string systemError() { return std::strerror(errno); }

std::string absolutePath(const std::string& path, const char* what) {
  if (path.empty()) {
    throw StoreError(std::string("persist: the name of ") + what + " is empty");
  }
  if (path.front() == '/') {
    return path;
  }
  std::vector<char> folder(4096);
  // ERANGE means that the buffer is too small: it doubles, 4096 to 8192 and on, until the name
  // fits. Another error ends the loop.
  while (::getcwd(folder.data(), folder.size()) == nullptr) {
    if (errno != ERANGE) {
      throw StoreError("persist: cannot resolve " + std::string(what) + " " + printable(path) +
                       " against the working folder: " + systemError());
    }
    folder.resize(folder.size() * 2);
  }
  const std::string base = folder.data();
  // A working folder of "/" gets no second slash: "/" and "a" give "/a", "/srv" and "a" give
  // "/srv/a". A ".." or "." in the path stays in; partsOf deals with those.
  return base + (base.back() == '/' ? "" : "/") + path;
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole. A
// path that ends with a slash gives an empty entry.
std::string entryOf(const std::string& file) { return file.substr(file.rfind('/') + 1); }

namespace {

// The folder that holds `file`, an absolute path.
std::string folderOf(const std::string& file) {
  const auto slash = file.rfind('/');
  // A file directly under the root has its slash at 0, where substr would give an empty name
  // instead of "/".
  return slash == 0 ? "/" : file.substr(0, slash);
}

// The parts of the absolute `path`, without empty parts and "."; ".." takes the part before it
// away.
std::vector<std::string> partsOf(const std::string& path) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  // The bound includes path.size(), where a missing slash is clamped to, and the step past it ends
  // the loop. "/a/../b" yields "", "a", ".." and "b", which leaves just "b".
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    const std::string part = path.substr(start, slash - start);
    if (part == "..") {
      // At the root there is nothing to take away, so "/../a" is "/a". The removal works on the
      // text alone, before links are resolved.
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  return parts;
}

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) {
    path += "/" + parts[i];
  }
  return path.empty() ? "/" : path;
}

std::string pathIn(const std::string& folder, const std::string& entry) {
  return folder + (folder == "/" ? "" : "/") + entry;
}

// The effective user is compared, the one whose rights the process acts with. Root counts too,
// since it can change the folders whatever their modes say.
bool ours(uid_t owner) { return owner == ::geteuid() || owner == 0; }

bool writableByOthers(const struct stat& status) {
  return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// How an error names the folder at `path` on the way to `file`, `what`: the folder that holds
// it, or one above.
std::string folderNamed(const std::string& path, bool holdsFile, const std::string& file,
                        const char* what) {
  return "persist: the folder " + printable(path) +
         (holdsFile ? std::string(" of ") + what
                    : std::string(" above ") + what + " " + printable(file));
}

// Raises StoreError unless the folder at `path`, with `status`, belongs to root or this user.
void requireOwned(const struct stat& status, const std::string& named, bool holdsFile) {
  if (!ours(status.st_uid)) {
    throw StoreError(named + " belongs to another user, who could replace " +
                     (holdsFile ? "its files" : "the folders in it"));
  }
}

// Raises StoreError unless no other user can replace `child`, an entry of the folder `parent`,
// named `named`. In a sticky folder only an entry's owner can remove or rename it.
void requireSafeAncestor(const struct stat& parent, const std::string& named,
                         const struct stat& child) {
  // A root-owned folder of mode 1777 passes while the child is this user's or root's, and fails
  // for a third user's child. Mode 0777 fails whoever owns the child.
  if (writableByOthers(parent) && ((parent.st_mode & S_ISVTX) == 0 || !ours(child.st_uid))) {
    throw StoreError(named + " is writable by other users (mode " + octal(parent.st_mode) +
                     "), so they could replace the folders in it");
  }
}

// `parts` with their links resolved, one at a time from the root, as far as they exist (a missing
// folder is made later, never a link). The folder that holds a link must be one that no other user
// can change, as every folder of the walk must be: a link that another user could replace would
// lead the store wherever they chose. A link's `..` is taken in the folder the link leads to, as
// the kernel takes it.
std::vector<std::string> resolved(const std::vector<std::string>& parts, const std::string& file,
                                  const char* what) {
  constexpr int mostLinks = 40;  // as the kernel allows on one path
  std::vector<std::string> done;
  std::deque<std::string> rest(parts.begin(), parts.end());
  bool missing = false;  // a folder on the way is missing: the rest is made, so taken as it is
  for (int links = 0; !rest.empty();) {
    const std::string part = rest.front();
    rest.pop_front();
    if (part.empty() || part == ".") {
      continue;
    }
    if (part == "..") {
      if (!done.empty()) {
        done.pop_back();
      }
      continue;
    }
    const std::string holder = joined(done, done.size());
    const std::string path = pathIn(holder, part);
    struct stat status {};
    if (missing || ::lstat(path.c_str(), &status) != 0) {
      if (!missing && errno != ENOENT) {
        const std::string error = systemError();
        throw StoreError("persist: cannot resolve the folder " + printable(path) + " above " +
                         what + ": " + error);
      }
      missing = true;
      done.push_back(part);
      continue;
    }
    if (!S_ISLNK(status.st_mode)) {
      done.push_back(part);
      continue;
    }
    struct stat holderStatus {};
    if (::stat(holder.c_str(), &holderStatus) != 0) {
      const std::string error = systemError();
      throw StoreError("persist: cannot examine the folder " + printable(holder) + ": " + error);
    }
    const std::string named = folderNamed(holder, false, file, what);
    requireOwned(holderStatus, named, false);
    requireSafeAncestor(holderStatus, named, status);
    if (++links > mostLinks) {
      throw StoreError("persist: the path of " + std::string(what) + " " + printable(file) +
                       " has more than " + std::to_string(mostLinks) + " links");
    }
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<std::size_t>(length) == target.size()) {
      const std::string error = length < 0 ? systemError() : "it is too long";
      throw StoreError("persist: cannot read the link " + printable(path) + " above " + what +
                       ": " + error);
    }
    target.resize(static_cast<std::size_t>(length));
    if (!target.empty() && target.front() == '/') {
      done.clear();
    }
    std::vector<std::string> leads;
    for (std::string::size_type start = 0; start <= target.size();) {
      const auto slash = std::min(target.find('/', start), target.size());
      leads.push_back(target.substr(start, slash - start));
      start = slash + 1;
    }
    rest.insert(rest.begin(), leads.begin(), leads.end());
  }
  return done;
}

// Raises StoreError unless no other user can replace the file `entry` of the folder named
// `named`, open at `descriptor` with `status` and this user's or root's.
void requireSafeFolder(const struct stat& status, const std::string& named, int descriptor,
                       const std::string& entry, bool stickyWillDo) {
  if (!writableByOthers(status)) {
    return;
  }
  if (stickyWillDo && (status.st_mode & S_ISVTX) != 0) {
    struct stat fileStatus {};
    // A link at the entry is examined itself, not its target. A missing entry will do; a failure
    // other than ENOENT falls through to the error, and so does a file of root when this user is
    // not root.
    if (::fstatat(descriptor, entry.c_str(), &fileStatus, AT_SYMLINK_NOFOLLOW) != 0
            ? errno == ENOENT
            : fileStatus.st_uid == ::geteuid()) {
      return;  // in a sticky folder, only its owner can remove or replace our file
    }
  }
  throw StoreError(named + " is writable by other users (mode " + octal(status.st_mode) +
                   "), so they could replace its files");
}

}  // namespace

std::unique_ptr<OwnerFolder> OwnerFolder::open(const std::string& file, const char* what,
                                               bool create, bool stickyWillDo, mode_t madeMode) {
  std::vector<std::string> walk = partsOf(folderOf(file));
  if (!walk.empty()) {
    const std::string last = walk.back();
    walk.pop_back();
    walk = resolved(walk, file, what);
    walk.push_back(last);  // the folder itself is never reached through a link
  }
  Descriptor current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (current.get() < 0 || ::fstat(current.get(), &status) != 0) {
    const std::string error = systemError();
    throw StoreError("persist: cannot open the root folder: " + error);
  }
  std::string path = "/";
  std::vector<std::string> way;
  requireOwned(status, folderNamed(path, walk.empty(), file, what), walk.empty());
  for (std::size_t i = 0; i < walk.size(); ++i) {
    const std::string next = pathIn(path, walk[i]);
    const bool holdsFile = i + 1 == walk.size();
    const char* part = walk[i].c_str();
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor child(::openat(current.get(), part, flags));
    if (child.get() < 0 && errno == ENOENT && create) {
      const bool made = ::mkdirat(current.get(), part, madeMode) == 0;
      if (!made && errno != EEXIST) {
        const std::string error = systemError();
        throw StoreError("persist: cannot create the folder " + printable(next) + ": " + error);
      }
      child = Descriptor(::openat(current.get(), part, flags));
      // The umask may have taken bits away that others need to read a shared file.
      if (made && child.get() >= 0 && ::fchmod(child.get(), madeMode) != 0) {
        const std::string error = systemError();
        throw StoreError("persist: cannot set the mode of the folder " + printable(next) + ": " +
                         error);
      }
    }
    if (child.get() < 0) {
      const int error = errno;
      if (error == ENOENT && !create) {
        return nullptr;
      }
      const std::string named = folderNamed(next, holdsFile, file, what);
      struct stat entry {};
      if ((error == ELOOP || error == ENOTDIR) &&
          ::fstatat(current.get(), part, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        throw StoreError(named +
                         (S_ISLNK(entry.st_mode) ? " is a symbolic link" : " is not a folder"));
      }
      throw StoreError("persist: cannot open the folder " + printable(next) + ": " +
                       std::strerror(error));
    }
    struct stat childStatus {};
    if (::fstat(child.get(), &childStatus) != 0) {
      const std::string error = systemError();
      throw StoreError("persist: cannot examine the folder " + printable(next) + ": " + error);
    }
    requireOwned(childStatus, folderNamed(next, holdsFile, file, what), holdsFile);
    requireSafeAncestor(status, folderNamed(path, false, file, what), childStatus);
    current = std::move(child);
    status = childStatus;
    way.push_back(path);
    path = next;
  }
  requireSafeFolder(status, folderNamed(path, true, file, what), current.get(), entryOf(file),
                    stickyWillDo);
  return std::unique_ptr<OwnerFolder>(new OwnerFolder(current.release(), path, std::move(way)));
}

OwnerFolder::OwnerFolder(int descriptor, std::string path, std::vector<std::string> way)
    : descriptor_(descriptor), path_(std::move(path)), way_(std::move(way)) {}

OwnerFolder::~OwnerFolder() { ::close(descriptor_); }

std::string OwnerFolder::pathOf(const std::string& entry) const { return pathIn(path_, entry); }

std::string OwnerFolder::pinnedName(const std::string& entry) const {
  // On Linux this name leads through the open descriptor: 7 and "db" give "/proc/self/fd/7/db". It
  // works in this process alone, and while this object lives.
  return "/proc/self/fd/" + std::to_string(descriptor_) + "/" + entry;
}

void OwnerFolder::sync() const {
  if (::fsync(descriptor_) != 0) {
    const std::string error = systemError();
    throw StoreError("persist: cannot sync the folder " + printable(path_) + ": " + error);
  }
}

void OwnerFolder::syncWay() const {
  // The walk closed the upper folders, so they are opened again by path. A new folder's name is an
  // entry of its parent, so syncing just the last folder could still lose the way to it.
  for (const std::string& folder : way_) {
    const Descriptor above(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (above.get() < 0 || ::fsync(above.get()) != 0) {
      const std::string error = systemError();
      throw StoreError("persist: cannot sync the folder " + printable(folder) + ": " + error);
    }
  }
  sync();
}

namespace {

// Raises StoreError unless `status`, of `name`, is that of a regular file of this user (or, with
// `rootToo`, of root).
void requireOwnRegularFile(const struct stat& status, const std::string& name,
                           bool rootToo = false) {
  if (S_ISLNK(status.st_mode)) {
    throw StoreError("persist: " + name + " is a symbolic link");
  }
  if (!S_ISREG(status.st_mode)) {
    throw StoreError("persist: " + name + " is not a regular file");
  }
  if (rootToo ? !ours(status.st_uid) : status.st_uid != ::geteuid()) {
    throw StoreError("persist: " + name + " is not owned by this user" +
                     (rootToo ? " or root" : ""));
  }
}

[[noreturn]] void cannotExamine(const std::string& file, const char* what) {
  const std::string error = systemError();
  throw StoreError("persist: cannot examine " + std::string(what) + " " + printable(file) + ": " +
                   error);
}

}  // namespace

// Looks at the type and the owner but not at the write bits, which requireOwnerFile adds.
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
  // Read bits do not matter: 0644 passes, 0664 does not.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw StoreError("persist: " + name + " is writable by group or others (mode " +
                     octal(status.st_mode) + ")");
  }
}

// Gives the reason back instead of raising it, and accepts a file of root, unlike
// requireOwnerFile.
std::string trustedFileFault(const struct stat& status) {
  if (!S_ISREG(status.st_mode)) {
    return "is not a regular file";
  }
  if (!ours(status.st_uid)) {
    return "belongs to another user, who could change it";
  }
  if (writableByOthers(status)) {
    return "is writable by group or others (mode " + octal(status.st_mode) +
           "); only its owner may write it";
  }
  return "";
}

namespace {

// Opens `entry` of `folder` with `access` (O_RDWR or O_RDONLY), creating it with `mode` if it is
// missing; raises StoreError if it cannot be opened. Its status is left for the caller to check.
OwnerFile openEntry(const OwnerFolder& folder, const std::string& entry, const char* what,
                    int access, mode_t mode) {
  const std::string file = folder.pathOf(entry);
  // O_NONBLOCK: a fifo planted at the name must not hang the open; it is refused below. O_EXCL
  // first, to learn whether this call made the file.
  const int flags = access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int at = folder.descriptor();
  // A file that another process removes between the two tries is made again: a few rounds, as
  // each one that fails means that another process made or removed it meanwhile.
  constexpr int rounds = 8;
  OwnerFile opened{-1, {}, false};
  for (int round = 0; round < rounds && opened.descriptor < 0; ++round) {
    opened = {::openat(at, entry.c_str(), flags | O_CREAT | O_EXCL, mode), {}, true};
    if (opened.descriptor < 0 && errno == EEXIST) {
      opened = {::openat(at, entry.c_str(), flags), {}, false};
    }
    if (opened.descriptor < 0 && errno != ENOENT) {
      break;
    }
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
  if (::fstat(opened.descriptor, &opened.status) != 0) {
    ::close(opened.descriptor);
    cannotExamine(file, what);
  }
  return opened;
}

}  // namespace

OwnerFile openOwnerFile(const OwnerFolder& folder, const std::string& entry, const char* what) {
  const OwnerFile opened = openEntry(folder, entry, what, O_RDWR, 0600);
  try {
    requireOwnerFile(opened.status, folder.pathOf(entry), what);
  } catch (...) {
    ::close(opened.descriptor);
    throw;
  }
  return opened;
}

OwnerFile openSharedFile(const OwnerFolder& folder, const std::string& entry, const char* what) {
  constexpr mode_t shared = 0644;
  OwnerFile opened = openEntry(folder, entry, what, O_RDONLY, shared);
  const std::string fault = trustedFileFault(opened.status);
  if (!fault.empty()) {
    ::close(opened.descriptor);
    throw StoreError("persist: " + std::string(what) + " " + printable(folder.pathOf(entry)) + " " +
                     fault);
  }
  // The umask may have taken bits away that others need to read it.
  if (opened.created && (opened.status.st_mode & 07777) != shared) {
    if (::fchmod(opened.descriptor, shared) != 0) {
      const std::string error = systemError();
      ::close(opened.descriptor);
      throw StoreError("persist: cannot set the mode of " + std::string(what) + " " +
                       printable(folder.pathOf(entry)) + ": " + error);
    }
    opened.status.st_mode = (opened.status.st_mode & S_IFMT) | shared;
  }
  return opened;
}

bool entryStatus(const OwnerFolder& folder, const std::string& entry, const char* what,
                 struct stat& status) {
  if (::fstatat(folder.descriptor(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return true;
  }
  // Just ENOENT means missing. Another failure is raised, so that a file that could not be looked
  // at is not taken for an absent one.
  if (errno != ENOENT) {
    cannotExamine(folder.pathOf(entry), what);
  }
  return false;
}

off_t checkNoStranger(const OwnerFolder& folder, const std::string& entry, const char* what,
                      bool rootToo) {
  struct stat status {};
  if (!entryStatus(folder, entry, what, status)) {
    return 0;
  }
  requireOwnRegularFile(status, std::string(what) + " " + printable(folder.pathOf(entry)), rootToo);
  return status.st_size;
}

}  // namespace persist
