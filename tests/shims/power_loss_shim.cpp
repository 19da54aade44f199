// A library preloaded into a process (LD_PRELOAD) that keeps, in the folder POWER_LOSS_SHADOW,
// what a power loss would leave of the folder POWER_LOSS_ROOT (see shadow_format.h): a regular
// file as of its last fsync or fdatasync, a folder's entries as of its last sync, and nothing
// that was never synced into its folder. The shadow is updated before the sync returns, so what a
// caller acknowledged after a sync is in it whenever the process is killed. SQLite's -shm files
// are left out: SQLite rebuilds them. With POWER_LOSS_LIE_FROM=N, the process's Nth sync under
// the root and every later one report success and leave the shadow as it was, as a disk that
// lies. With POWER_LOSS_CUT_AFTER=N, the process kills itself once its Nth sync under the root is
// in the shadow, a power cut at a point chosen exactly. Writes through descriptors opened with
// O_SYNC or O_DSYNC are not seen as synced.
//
// The first process to start with an empty shadow folder takes everything under the root as
// synced. The shim never opens and closes a file that the process may hold locks on: closing any
// descriptor of a file drops every POSIX lock the process holds on it, which SQLite relies on, so a
// file's bytes are read through the caller's own descriptor.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "next_function.h"
#include "shadow_format.h"

namespace {

using shadow_format::Entry;
using shadow_format::identity;

[[noreturn]] void broken(const std::string& what) {
  std::fprintf(stderr, "power-loss shim: %s: %s\n", what.c_str(), std::strerror(errno));
  std::abort();
}

using shim::next;

// The functions the shim stands in front of.
struct Real {
  int (*fsync)(int) = next<int (*)(int)>("fsync");
  int (*fdatasync)(int) = next<int (*)(int)>("fdatasync");
  int (*unlink)(const char*) = next<int (*)(const char*)>("unlink");
  int (*unlinkat)(int, const char*, int) = next<int (*)(int, const char*, int)>("unlinkat");
  int (*rmdir)(const char*) = next<int (*)(const char*)>("rmdir");
  int (*rename)(const char*, const char*) = next<int (*)(const char*, const char*)>("rename");
  int (*renameat)(int, const char*, int,
                  const char*) = next<int (*)(int, const char*, int, const char*)>("renameat");
  int (*renameat2)(int, const char*, int, const char*, unsigned) =
      next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
};

// Never destroyed: threads of the process may sync while it exits.
const Real& real() {
  static const Real* functions = new Real();
  return *functions;
}

struct Shadow {
  bool active = false;
  std::string root;    // the watched folder, resolved
  std::string folder;  // the shadow folder, resolved
  dev_t device = 0;    // the watched folder's
  long lieFrom = 0;    // 0: never
  long cutAfter = 0;   // 0: never
  long syncs = 0;      // syncs under the root so far
  int lock = -1;
  std::mutex mutex;
};

Shadow& shadow() {
  static Shadow* state = new Shadow();
  return *state;
}

// Holds the shim's mutex, for the threads of this process, and the shadow folder's lock, for
// other processes under the shim.
class Update {
 public:
  explicit Update(Shadow& state) : guard_(state.mutex), lock_(state.lock) {
    while (::flock(lock_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        broken("cannot lock the shadow");
      }
    }
  }
  ~Update() { ::flock(lock_, LOCK_UN); }
  Update(const Update&) = delete;
  Update& operator=(const Update&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  int lock_;
};

bool endsWith(const std::string& text, const char* end) {
  const std::size_t size = std::strlen(end);
  return text.size() >= size && text.compare(text.size() - size, size, end) == 0;
}

bool watched(const std::string& path) {
  const std::string& root = shadow().root;
  return path == root || path.compare(0, root.size() + 1, root + "/") == 0;
}

// The name the kernel gives the file of `descriptor`; a removed file's ends in " (deleted)".
std::string pathOf(int descriptor) {
  const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
  std::vector<char> path(PATH_MAX);
  const ssize_t size = ::readlink(link.c_str(), path.data(), path.size());
  return size > 0 ? std::string(path.data(), static_cast<std::size_t>(size)) : std::string();
}

// `path` made absolute against `folder`, a descriptor or AT_FDCWD.
std::string absolute(int folder, const char* path) {
  if (path[0] == '/') {
    return path;
  }
  std::string base;
  if (folder == AT_FDCWD) {
    std::vector<char> working(PATH_MAX);
    base = ::getcwd(working.data(), working.size()) != nullptr ? working.data() : "";
  } else {
    base = pathOf(folder);
  }
  return base + "/" + path;
}

void writeAll(int descriptor, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t wrote = ::write(descriptor, data, size);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      broken("cannot write the shadow");
    }
    data += wrote;
    size -= static_cast<std::size_t>(wrote);
  }
}

// A new file in the shadow folder that takes its name once it is whole, so that a process killed
// while it is written leaves the former one.
class Replacement {
 public:
  Replacement() : temporary_(shadow().folder + "/" + shadow_format::temporaryPattern) {
    descriptor_ = ::mkostemp(temporary_.data(), O_CLOEXEC);
    if (descriptor_ < 0) {
      broken("cannot create " + temporary_);
    }
  }
  ~Replacement() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
      real().unlink(temporary_.c_str());
    }
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  int descriptor() const { return descriptor_; }

  void commit(const std::string& name) {
    ::close(descriptor_);
    descriptor_ = -1;
    if (real().rename(temporary_.c_str(), (shadow().folder + "/" + name).c_str()) != 0) {
      broken("cannot rename " + temporary_ + " to " + name);
    }
  }

 private:
  std::string temporary_;
  int descriptor_ = -1;
};

void writeShadow(const std::string& name, const std::string& bytes) {
  Replacement replacement;
  writeAll(replacement.descriptor(), bytes.data(), bytes.size());
  replacement.commit(name);
}

bool shadowExists(const std::string& name) {
  struct stat status {};
  return ::stat((shadow().folder + "/" + name).c_str(), &status) == 0;
}

unsigned long generation(dev_t device, ino_t inode) {
  const std::string name = shadow().folder + "/" + shadow_format::generationName(device, inode);
  std::FILE* file = std::fopen(name.c_str(), "re");
  if (file == nullptr) {
    return 0;
  }
  unsigned long value = 0;
  if (std::fscanf(file, "%lu", &value) != 1) {
    broken("cannot read " + name);
  }
  std::fclose(file);
  return value;
}

void freed(dev_t device, ino_t inode) {
  writeShadow(shadow_format::generationName(device, inode),
              std::to_string(generation(device, inode) + 1));
}

std::string identityOf(const struct stat& status) {
  return identity(status.st_dev, status.st_ino, generation(status.st_dev, status.st_ino));
}

// Copies the bytes of `source` from its start, leaving its offset alone.
void copyBytes(int source, int target) {
  off_t offset = 0;
  for (;;) {
    const ssize_t copied = ::copy_file_range(source, &offset, target, nullptr, 1 << 30, 0);
    if (copied == 0) {
      return;
    }
    if (copied < 0 && errno != EINTR) {
      break;  // not offered between these files: copied by hand below
    }
  }
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t got = ::pread(source, buffer.data(), buffer.size(), offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      broken("cannot read a file synced");
    }
    if (got == 0) {
      return;
    }
    writeAll(target, buffer.data(), static_cast<std::size_t>(got));
    offset += got;
  }
}

void recordFile(int descriptor, const struct stat& status) {
  int source = descriptor;
  int reopened = -1;
  const int flags = ::fcntl(descriptor, F_GETFL);
  if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY) {
    // Written but not readable through the caller's descriptor (a new key file): read through one
    // of the shim's own. SQLite opens no file so, and no such file holds a lock.
    reopened =
        ::open(("/proc/self/fd/" + std::to_string(descriptor)).c_str(), O_RDONLY | O_CLOEXEC);
    if (reopened < 0) {
      broken("cannot read a file synced");
    }
    source = reopened;
  }
  Replacement replacement;
  copyBytes(source, replacement.descriptor());
  if (reopened >= 0) {
    ::close(reopened);
  }
  replacement.commit(shadow_format::fileName(identityOf(status)));
}

// The regular files and folders in the folder of `descriptor`, as the shadow names them.
std::vector<Entry> entriesOf(int descriptor) {
  const int copy = ::openat(descriptor, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* folder = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (folder == nullptr) {
    broken("cannot read a folder synced");
  }
  std::vector<Entry> entries;
  for (const dirent* entry = ::readdir(folder); entry != nullptr; entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.find('\n') != std::string::npos ||
        endsWith(name, "-shm")) {
      continue;
    }
    struct stat status {};
    if (::fstatat(::dirfd(folder), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
        (!S_ISDIR(status.st_mode) && !S_ISREG(status.st_mode))) {
      continue;  // removed since, or neither a file nor a folder
    }
    entries.push_back({S_ISDIR(status.st_mode) ? 'd' : 'f',
                       static_cast<unsigned>(status.st_mode & 07777), identityOf(status), name});
  }
  ::closedir(folder);
  return entries;
}

void recordFolder(int descriptor, const struct stat& status) {
  std::string listing;
  for (const Entry& entry : entriesOf(descriptor)) {
    listing += shadow_format::entryLine(entry);
  }
  writeShadow(shadow_format::folderName(identityOf(status)), listing);
}

// Called after a sync of `descriptor` succeeded, before it returns.
void recordSync(int descriptor) {
  Shadow& state = shadow();
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))) {
    return;
  }
  const std::string path = pathOf(descriptor);
  if (!watched(path) || (S_ISREG(status.st_mode) && endsWith(path, "-shm"))) {
    return;
  }
  const Update update(state);
  if (++state.syncs >= state.lieFrom && state.lieFrom > 0) {
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    recordFolder(descriptor, status);
  } else {
    recordFile(descriptor, status);
  }
  if (state.syncs == state.cutAfter) {
    ::kill(::getpid(), SIGKILL);
  }
}

int synced(int descriptor, int result) {
  if (result == 0 && shadow().active) {
    const int saved = errno;
    recordSync(descriptor);
    errno = saved;
  }
  return result;
}

// Takes the folder `path` and all it holds as synced.
void recordTree(const std::string& path) {
  const int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat status {};
  if (folder < 0 || ::fstat(folder, &status) != 0) {
    broken("cannot read " + path);
  }
  recordFolder(folder, status);
  for (const Entry& entry : entriesOf(folder)) {
    const std::string child = path + "/" + entry.name;
    if (entry.type == 'd') {
      recordTree(child);
      continue;
    }
    const int file = ::open(child.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat fileStatus {};
    if (file < 0 || ::fstat(file, &fileStatus) != 0) {
      broken("cannot read " + child);
    }
    recordFile(file, fileStatus);
    ::close(file);
  }
  ::close(folder);
}

// An inode that a removal or a rename may free: its number may then be given to a new file.
struct Freed {
  bool watched = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// What the call that removes `path`, relative to `folder`, frees: set when the name is the last
// of a file under the watched folder, or names a folder there.
Freed beforeRemoval(int folder, const char* path) {
  Shadow& state = shadow();
  struct stat status {};
  if (!state.active || path == nullptr ||
      ::fstatat(folder, path, &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_dev != state.device ||
      (!S_ISDIR(status.st_mode) && status.st_nlink > 1) || !watched(absolute(folder, path))) {
    return {};
  }
  return {true, status.st_dev, status.st_ino};
}

int afterRemoval(const Freed& inode, int result) {
  if (result == 0 && inode.watched) {
    const int saved = errno;
    const Update update(shadow());
    freed(inode.device, inode.inode);
    errno = saved;
  }
  return result;
}

__attribute__((constructor)) void start() {
  const char* root = std::getenv("POWER_LOSS_ROOT");
  const char* folder = std::getenv("POWER_LOSS_SHADOW");
  if (root == nullptr || folder == nullptr) {
    return;
  }
  Shadow& state = shadow();
  char* resolvedRoot = ::realpath(root, nullptr);
  char* resolvedFolder = ::realpath(folder, nullptr);
  if (resolvedRoot == nullptr || resolvedFolder == nullptr) {
    broken(std::string("cannot resolve ") + root + " or " + folder);
  }
  state.root = resolvedRoot;
  state.folder = resolvedFolder;
  std::free(resolvedRoot);
  std::free(resolvedFolder);
  if (watched(state.folder)) {
    errno = EINVAL;
    broken("the shadow folder lies in the watched one");
  }
  struct stat status {};
  if (::stat(state.root.c_str(), &status) != 0) {
    broken("cannot examine " + state.root);
  }
  state.device = status.st_dev;
  const char* lieFrom = std::getenv("POWER_LOSS_LIE_FROM");
  state.lieFrom = lieFrom != nullptr ? std::strtol(lieFrom, nullptr, 10) : 0;
  const char* cutAfter = std::getenv("POWER_LOSS_CUT_AFTER");
  state.cutAfter = cutAfter != nullptr ? std::strtol(cutAfter, nullptr, 10) : 0;
  state.lock = ::open((state.folder + "/" + shadow_format::lockName).c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (state.lock < 0) {
    broken("cannot open the shadow's lock");
  }
  // Before main: the process holds no lock yet that reading its files could drop.
  const Update update(state);
  if (!shadowExists(shadow_format::rootName)) {
    recordTree(state.root);
    writeShadow(shadow_format::rootName, identityOf(status));
  }
  state.active = true;
  std::fprintf(stderr, "power-loss shim watching %s\n", state.root.c_str());
}

}  // namespace

// The system headers name these functions' parameters otherwise, with names reserved to them.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)
#pragma GCC visibility push(default)

extern "C" {

int fsync(int descriptor) { return synced(descriptor, real().fsync(descriptor)); }

int fdatasync(int descriptor) { return synced(descriptor, real().fdatasync(descriptor)); }

int unlink(const char* path) noexcept {
  const Freed inode = beforeRemoval(AT_FDCWD, path);
  return afterRemoval(inode, real().unlink(path));
}

int unlinkat(int folder, const char* path, int flags) noexcept {
  const Freed inode = beforeRemoval(folder, path);
  return afterRemoval(inode, real().unlinkat(folder, path, flags));
}

int rmdir(const char* path) noexcept {
  const Freed inode = beforeRemoval(AT_FDCWD, path);
  return afterRemoval(inode, real().rmdir(path));
}

int rename(const char* from, const char* to) noexcept {
  const Freed inode = beforeRemoval(AT_FDCWD, to);
  return afterRemoval(inode, real().rename(from, to));
}

int renameat(int fromFolder, const char* from, int toFolder, const char* to) noexcept {
  const Freed inode = beforeRemoval(toFolder, to);
  return afterRemoval(inode, real().renameat(fromFolder, from, toFolder, to));
}

int renameat2(int fromFolder, const char* from, int toFolder, const char* to,
              unsigned flags) noexcept {
  const Freed inode = (flags & RENAME_EXCHANGE) != 0 ? Freed{} : beforeRemoval(toFolder, to);
  return afterRemoval(inode, real().renameat2(fromFolder, from, toFolder, to, flags));
}

}  // extern "C"

#pragma GCC visibility pop
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
