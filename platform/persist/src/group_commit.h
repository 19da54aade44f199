// Group commit: the writes of many threads committed together, one sync for many writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>

#include "persist/store.h"

namespace persist {

/// One caller's write, a set or a removal, waiting for the commit that holds it.
struct PendingWrite {
  PendingWrite(Kind of, const std::string& at, const std::string& stored, bool removes = false)
      : kind(of), path(at), value(stored), removal(removes) {}

  Kind kind;
  const std::string& path;
  const std::string& value;  ///< the value to set; ignored by a removal
  bool removal = false;
  bool existed = false;      ///< set by a committed removal that found the attribute
  std::exception_ptr error;  ///< set if the write was not stored

 private:
  friend class GroupCommit;
  // What the waiting caller is told, each caller on a wake-up of its own, so that the end of a
  // commit wakes its writers without their crowding onto one lock.
  enum class Turn { wait, lead, done };
  void tell(Turn turn);
  Turn awaitTurn();

  std::mutex turnMutex_;
  std::condition_variable turnTold_;
  Turn turn_ = Turn::wait;
};

/// A write that arrives while a commit is under way waits, in arrival order, and goes into the
/// next commit together with every write that arrived meanwhile. The oldest waiting write leads
/// that group and commits it on its own thread; each caller returns once the commit holding its
/// write has ended.
class GroupCommit {
 public:
  using Group = std::deque<PendingWrite*>;
  /// Commits a group in arrival order, setting the error of each write that was not stored; it
  /// must not raise.
  using Commit = std::function<void(const Group&)>;

  explicit GroupCommit(Commit commit);

  /// Returns once `write` has been committed or has failed (its error says which).
  void submit(PendingWrite& write);

 private:
  void lead();

  Commit commit_;
  std::mutex mutex_;
  std::condition_variable gathered_;
  Group waiting_;
  std::size_t expected_ = 0;                // writes the next group waits for
  std::chrono::microseconds lastCommit_{};  // how long the last commit took
  bool committing_ = false;                 // a commit runs, or its leader is named
  bool gathering_ = false;
};

}  // namespace persist
