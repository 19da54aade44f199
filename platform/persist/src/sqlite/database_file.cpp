// The database file of a durable store.
#include "database_file.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "persist/store.h"
#include "store_layout.h"

namespace persist {
namespace {

constexpr const char* storeWhat = "the store";
constexpr const char* lockSuffix = "-lock";

// Reads the header of `file`, open at `descriptor`, before SQLite opens it, so that a file that is
// plainly not a store is refused before SQLite, reading it, could roll back its journal or
// checkpoint its log into it. A store keeps a write-ahead log; a `layer` keeps a rollback journal,
// or is still in the write-ahead form, which only a `writable` process may open (and turn).
// Returns whether the file is in the write-ahead form.
bool examineHeader(int descriptor, const std::string& file, bool layer, bool writable) {
  unsigned char header[100];
  const ssize_t got = ::pread(descriptor, header, sizeof header, 0);
  if (got < 0) {
    const std::string error = systemError();
    throw StoreError("persist: cannot read the store " + printable(file) + ": " + error);
  }
  if (got == 0) {
    return false;  // an empty file, which becomes a store
  }
  if (got != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "SQLite format 3", 16) != 0) {
    refuse(file, "it is not a database");
  }
  const auto number = [&header](int at) {
    return static_cast<long>(static_cast<std::int32_t>(
        static_cast<std::uint32_t>(header[at]) << 24 |
        static_cast<std::uint32_t>(header[at + 1]) << 16 |
        static_cast<std::uint32_t>(header[at + 2]) << 8 | header[at + 3]));
  };
  const long id = number(68);
  // A database that never held a table (schema cookie 0), unmarked: a store whose making was cut
  // short before its first table, whatever its header's journal mode; there is nothing to keep.
  if (id == 0 && number(40) == 0 && number(60) == 0) {
    return false;
  }
  // Read and write versions 2: a write-ahead log; 1: a rollback journal.
  const bool writeAhead = header[18] == 2 && header[19] == 2;
  const bool rollback = header[18] == 1 && header[19] == 1;
  if ((id != 0 && id != applicationId) || !(writeAhead || (layer && rollback && id != 0))) {
    refuseForeign(file);
  }
  if (id == applicationId && number(60) > currentLayout) {
    refuseNewer(file, number(60));
  }
  if (layer && writeAhead && !writable) {
    refuse(file,
           "it keeps a write-ahead log, which a process that may not write it cannot read; a "
           "write through it as a layer, by its owner, turns it to a rollback journal");
  }
  return writeAhead;
}

// Whether another process holds a lock of SQLite's on `length` bytes from `at` of the file open at
// `descriptor`, one that a writer's lock of those bytes would meet.
bool lockedByOthers(int descriptor, off_t at, off_t length, const std::string& file) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = length;
  if (::fcntl(descriptor, F_GETLK, &lock) != 0) {
    const std::string error = systemError();
    throw StoreError("persist: cannot examine the locks of the store " + printable(file) + ": " +
                     error);
  }
  return lock.l_type != F_UNLCK;
}

// SQLite plays a hot rollback journal back into the file on its first read: one with content that
// no process is writing through, as none holds the lock a writer of the file takes. A store keeps a
// write-ahead log, so such a journal is another program's; a journal comes and goes only while a
// store is first made, by the process making it. `descriptor` is open on `file`, and no connection
// of this process has it open.
void refuseHotJournal(const OwnerFolder& folder, const std::string& entry, int descriptor) {
  const std::string journal = entry + "-journal";
  struct stat before {};
  if (!entryStatus(folder, journal, "the store's journal", before) || before.st_size == 0) {
    return;
  }
  constexpr off_t reservedByte = 0x40000001;  // SQLite's lock of a writer, past the pending byte
  // The same journal, still with content, after a moment when no writer held the lock.
  struct stat after {};
  if (!lockedByOthers(descriptor, reservedByte, 1, folder.pathOf(entry)) &&
      entryStatus(folder, journal, "the store's journal", after) && after.st_ino == before.st_ino &&
      after.st_size != 0) {
    refuse(folder.pathOf(entry), "it has the rollback journal of an unfinished transaction");
  }
}

// The processes that hold locks on each file, as the kernel's list of locks names them
// ("fe:00:1234" to "42"), this one too: read without opening a file, whose close would drop the
// locks this process holds on it. The list is read three times, as one read while others lock and
// unlock may skip a line. A file system whose devices that list names otherwise is never matched.
std::map<std::string, std::set<std::string>> lockHolders() {
  std::map<std::string, std::set<std::string>> holders;
  for (int read = 0; read < 3; ++read) {
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string id, type, kind, mode, pid, where;  // 1: POSIX ADVISORY READ 42 fe:00:1234 0 9
      fields >> id >> type;
      if (type == "->") {
        continue;  // a waiter, which holds nothing
      }
      fields >> kind >> mode >> pid >> where;
      holders[where].insert(pid);
    }
  }
  return holders;
}

// How the kernel's list of locks names the file of `status`.
std::string lockName(const struct stat& status) {
  char device[32];
  std::snprintf(device, sizeof device, "%02x:%02x:", major(status.st_dev), minor(status.st_dev));
  return device + std::to_string(status.st_ino);
}

// Every connection that uses the store holds a read lock on SQLite's shared bytes of the file for
// as long as it is open, and its log (-wal) and index (-shm) with it, locked too. A process that
// opened the store would read and write apart from processes that go on in files it cannot share,
// each losing the other's writes, when another process holds the file while its log or index has
// lost its name (deleted: this one would make new ones), or when the index at the name is held by
// processes none of which holds the file (they hold a file that had the name, put aside by mv:
// this one would read the file through their log). So the store is refused until those processes
// close it; the last one to close puts its log into its file. A process that is opening or closing
// the store has the files for a moment only, so they are looked at again for a while before the
// store is refused. `descriptor` is open on the file, and no connection of this process has it
// open.
void refuseJournalsOfOthers(const OwnerFolder& folder, const std::string& entry, int descriptor,
                            const struct stat& database) {
  constexpr off_t sharedBytes = 0x40000002;  // SQLite's shared lock, past the pending byte
  constexpr off_t sharedLength = 510;
  constexpr int looks = 50;
  const std::string file = folder.pathOf(entry);
  for (int look = 0;; ++look) {
    struct stat log {};
    struct stat index {};
    const bool hasLog = entryStatus(folder, entry + "-wal", "the store's journal", log);
    const bool hasIndex = entryStatus(folder, entry + "-shm", "the store's journal", index);
    const bool inUse = lockedByOthers(descriptor, sharedBytes, sharedLength, file);
    const char* fault = nullptr;
    if (inUse && (!hasLog || !hasIndex)) {
      fault = " is in use by another process whose log (-wal) or index (-shm) was deleted";
    } else if (hasIndex) {
      // The file's holders in this process (the host program's own connections) show in the
      // kernel's list alone.
      const auto holders = lockHolders();
      const auto ofIndex = holders.find(lockName(index));
      const auto ofFile = holders.find(lockName(database));
      const bool sharesHolder =
          ofIndex != holders.end() && ofFile != holders.end() &&
          std::any_of(ofIndex->second.begin(), ofIndex->second.end(),
                      [&ofFile](const std::string& pid) { return ofFile->second.count(pid) != 0; });
      if (ofIndex != holders.end() && !sharesHolder) {
        fault =
            " was replaced while a process still uses the store that had its name, whose log "
            "(-wal) and index (-shm) lie beside it";
      }
    }
    if (fault == nullptr) {
      return;
    }
    if (look == looks) {
      throw StoreError("persist: the store " + printable(file) + fault +
                       "; it cannot be used here until that process closes it (nothing was read "
                       "or written)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The database files that the DatabaseFiles of this process hold, by device and inode, with how
// many hold each. Never destroyed: a store may close during the process's exit, after the
// destructors of statics have run.
struct HeldFiles {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> holders;
};

HeldFiles& heldFiles() {
  static auto* held = new HeldFiles;
  return *held;
}

}  // namespace

DatabaseFile::DatabaseFile(const std::string& name, bool layer)
    : folder_(OwnerFolder::open(name, storeWhat, true, false, layer ? 0755 : 0700)),
      entry_(entryOf(name)),
      name_(folder_->pathOf(entry_)),
      layer_(layer) {
  if (::access(folder_->pinnedName(".").c_str(), F_OK) != 0) {
    const std::string error = systemError();
    throw StoreError("persist: the store " + printable(name_) +
                     " is reached through /proc/self/fd, which cannot be used here: " + error);
  }
  HeldFiles& held = heldFiles();
  const std::lock_guard<std::mutex> guard(held.mutex);
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    checkNoStranger(*folder_, entry_ + journal, "the store's journal", layer);
  }
  if (!layer) {
    WriterLock::check(*folder_, entry_ + lockSuffix);
  }
  struct stat status {};
  if (entryStatus(*folder_, entry_, storeWhat, status) &&
      held.holders.count({status.st_dev, status.st_ino}) != 0) {
    if (!layer) {
      requireOwnerFile(status, name_, storeWhat);
    } else if (const std::string fault = trustedFileFault(status); !fault.empty()) {
      throw StoreError("persist: the store " + printable(name_) + " " + fault);
    }
    writable_ = !layer || status.st_uid == ::geteuid();
  } else {
    // SQLite gives its journals the mode of this file.
    const OwnerFile opened = layer ? openSharedFile(*folder_, entry_, storeWhat)
                                   : openOwnerFile(*folder_, entry_, storeWhat);
    status = opened.status;
    writable_ = !layer || status.st_uid == ::geteuid();
    try {
      const bool writeAhead = examineHeader(opened.descriptor, name_, layer, writable_);
      // A layer's rollback journal is its writers' own: one that a writer left behind is played
      // back by the next writer, as SQLite does, and makes a reader wait or fail.
      if (!layer) {
        refuseHotJournal(*folder_, entry_, opened.descriptor);
      }
      if (!layer || writeAhead) {
        refuseJournalsOfOthers(*folder_, entry_, opened.descriptor, opened.status);
      }
    } catch (...) {
      ::close(opened.descriptor);
      throw;
    }
    ::close(opened.descriptor);
  }
  device_ = status.st_dev;
  inode_ = status.st_ino;
  ++held.holders[{device_, inode_}];
}

DatabaseFile::~DatabaseFile() {
  HeldFiles& held = heldFiles();
  const std::lock_guard<std::mutex> guard(held.mutex);
  const auto holder = held.holders.find({device_, inode_});
  if (--holder->second == 0) {
    held.holders.erase(holder);
    if (!isStillThere()) {
      removeJournalsOfLostFile();
    }
  }
}

// SQLite puts no log into a file that has lost its name, so once the last connection to it has
// closed, its log and index lie beside the name, and the next process to open the store would read
// the file now there, or a new one, through them: values that neither file holds. They are of no
// use to the lost file either, whose log is found by its own name. So the last holder of the lost
// file removes them, if they are still the ones its connections used and no process holds the
// index: journals that came with a file put at the name, or that it made, are its own. Failures
// are not reported: nothing can be done about them at a close.
void DatabaseFile::removeJournalsOfLostFile() const noexcept {
  try {
    const std::lock_guard<std::mutex> guard(journalsMutex_);
    struct stat log {};
    struct stat index {};
    if (!journals_ || !entryStatus(*folder_, entry_ + "-wal", "the store's journal", log) ||
        !entryStatus(*folder_, entry_ + "-shm", "the store's journal", index) ||
        Journals{log.st_dev, log.st_ino, index.st_ino} != *journals_ ||
        lockHolders().count(lockName(index)) != 0) {
      return;  // not the ones this file used, or in use
    }
    for (const char* journal : {"-wal", "-shm"}) {
      ::unlinkat(folder_->descriptor(), (entry_ + journal).c_str(), 0);
    }
  } catch (...) {
  }
}

void DatabaseFile::noteJournals() const noexcept {
  try {
    const std::lock_guard<std::mutex> guard(journalsMutex_);
    struct stat log {};
    struct stat index {};
    if (!journals_ && isStillThere() &&
        entryStatus(*folder_, entry_ + "-wal", "the store's journal", log) &&
        entryStatus(*folder_, entry_ + "-shm", "the store's journal", index)) {
      journals_ = Journals{log.st_dev, log.st_ino, index.st_ino};
    }
  } catch (...) {
  }
}

std::string DatabaseFile::pinnedName() const { return folder_->pinnedName(entry_); }

// Opened once a connection has found the file to be a store, so that a refused one is left
// without it.
WriterLock* DatabaseFile::writers() {
  if (writers_ == nullptr && !layer_) {
    writers_ = std::make_unique<WriterLock>(*folder_, entry_ + lockSuffix);
  }
  return writers_.get();
}

void DatabaseFile::makeDurable() {
  if (!durable_) {
    folder_->syncWay();
    durable_ = true;
  }
}

bool DatabaseFile::isStillThere() const {
  struct stat status {};
  return ::fstatat(folder_->descriptor(), entry_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         status.st_dev == device_ && status.st_ino == inode_;
}

bool DatabaseFile::isAtItsName() const {
  struct stat status {};
  return ::lstat(name_.c_str(), &status) == 0 && status.st_dev == device_ &&
         status.st_ino == inode_;
}

}  // namespace persist
