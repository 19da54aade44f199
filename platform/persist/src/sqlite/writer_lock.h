// The turn of a store's writers, across the processes that share its file: a lock of the store's
// own, held around each commit, for which waiting writers sleep until the holder lets go,
// instead of trying again and again for SQLite's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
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
/// once, or that has taken a dozen turns in a row (or turns for 20 ms) while others wait, queues:
/// it draws a ticket from a count kept in the file and locks the byte of its ticket until its turn
/// ends. It goes once the byte of the ticket before is free (that writer had its turn, gave up or
/// died), or once the turn has lain free for longer than a hand-over takes (that writer is stopped
/// or paused, and is passed over). A turn that ends a run while others queue touches the file's
/// times, which wakes them (inotify); without a word they look again every 2 ms.
///
/// Nothing of the file is mapped, and nothing it holds can give a turn: emptied, cut short or
/// replaced under its writers, it orders them less well for a moment, and SQLite's own lock still
/// keeps their commits apart, as it does for writers that do not know the file (older releases,
/// the sqlite3 shell). A file that is no longer the one its name leads to is opened again at the
/// next turn. Used by one thread at a time.
class WriterLock {
 public:
  /// Opens `entry` of `folder`, creating it owner-only, without following a link. Raises
  /// StoreError unless it is a regular file of this user that no one else may write. `folder`
  /// outlives this.
  WriterLock(const OwnerFolder& folder, std::string entry);
  /// Raises StoreError, as the constructor would, unless `entry` of `folder` is missing or a
  /// regular file of this user that no one else may write; changes nothing.
  static void check(const OwnerFolder& folder, const std::string& entry);
  ~WriterLock();
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  /// Waits for the turn of this writer and takes it. Raises StoreError, holding nothing, once
  /// it has waited busyTimeout(), or if the file's name now leads to a file it may not use.
  void take();
  /// Ends the turn and wakes the writers that wait for it.
  void release() noexcept;

 private:
  void open();
  void close() noexcept;
  void followName();
  std::optional<std::uint32_t> drawTicket();
  bool tryLock(off_t at) const;
  void unlock(off_t at) const noexcept;
  bool heldByOthers(off_t at, off_t length) const;
  bool othersQueue() const;
  bool runEnded(std::chrono::steady_clock::time_point now) const;
  void leavePlace() noexcept;
  bool waitForWord(std::chrono::steady_clock::duration longest);
  void drainWords() const noexcept;

  const OwnerFolder& folder_;
  std::string entry_;
  std::string name_;  // the file's path, for messages
  int descriptor_ = -1;
  dev_t device_ = 0;  // of the open file, to tell whether its name still leads to it
  ino_t inode_ = 0;
  int watch_ = -1;          // an inotify descriptor that hears writes to the file, made on demand
  bool watchless_ = false;  // inotify cannot be had: waits are short sleeps
  off_t place_ = -1;        // the byte of this writer's ticket while it holds one
  std::chrono::steady_clock::time_point runStart_{};  // of this writer's turns in a row
  unsigned turnsTaken_ = 0;                           // in this run
};

}  // namespace persist
