// The turn of a store's writers, across the processes that share its file: a lock of the store's
// own, held around each commit, for which waiting writers sleep in the kernel until the holder
// lets go, instead of trying again and again for SQLite's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "owner_files.h"

namespace persist {

/// How long a write waits for another writer of the file, for this lock and for SQLite's own:
/// $VIMO_BUSY_TIMEOUT_MS, else 30 s. Read once; raises StoreError if the setting is not a number
/// of milliseconds from 1 to 3,600,000.
std::chrono::milliseconds busyTimeout();

/// The lock file `<database>-lock` beside a store's database. The turn is an open file
/// description lock (F_OFD_SETLK) on its first byte: the kernel drops it when its holder ends,
/// killed or not, and no other descriptor's close drops it. A writer that cannot take the turn at
/// once, or that has taken turns for a few milliseconds while others wait, queues: it draws a
/// ticket from a count in the file, mapped, and waits until the writer of the ticket before it has
/// had its turn, then for the turn itself. Each end of a turn counts one in another word of the
/// file and wakes the writers that sleep on it (a futex); a writer sleeps a short while at most, so
/// one killed without a word delays the next only that long. The words only order and wake the
/// writers: what they hold can delay a turn but never give one (and, as with SQLite's -shm index,
/// a file cut short under a process that maps it ends that process). Writers that do not know the
/// file (older releases, the sqlite3 shell) still meet SQLite's own lock. Used by one thread at a
/// time.
class WriterLock {
 public:
  /// What the file holds, in the byte order of the machine.
  struct Shared {
    std::uint32_t releases;  ///< turns ended
    std::uint32_t tickets;   ///< tickets drawn
  };

  /// Opens `entry` of `folder`, creating it owner-only, without following a link. Raises
  /// StoreError unless it is a regular file of this user that no one else may write.
  WriterLock(const OwnerFolder& folder, const std::string& entry);
  /// Raises StoreError, as the constructor would, unless `entry` of `folder` is missing or a
  /// regular file of this user that no one else may write; changes nothing.
  static void check(const OwnerFolder& folder, const std::string& entry);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  /// Waits for the turn of this writer and takes it. Raises StoreError, holding nothing, once
  /// it has waited busyTimeout().
  void take();
  /// Ends the turn and wakes the writers that wait for it.
  void release() noexcept;

 private:
  bool tryLock(off_t at) const;
  void unlock(off_t at) const noexcept;
  bool heldByOthers(off_t at, off_t length) const;
  bool othersQueue() const;
  void leavePlace() noexcept;
  void sleepUntilReleased(std::uint32_t seen, std::chrono::steady_clock::duration longest) const;

  std::string name_;  // the file's path, for messages
  int descriptor_ = -1;
  Shared* shared_ = nullptr;
  off_t place_ = -1;  // the byte of this writer's ticket while it holds one
  std::chrono::steady_clock::time_point runStart_{};  // of this writer's turns in a row
};

}  // namespace persist
