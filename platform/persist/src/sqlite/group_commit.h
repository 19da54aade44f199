// Group commit: the writes of many threads committed together, one sync for many writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "persist/store.h"

namespace persist {

/// One caller's write, waiting for the commit that holds it: a set or a removal, a batch of them,
/// a compare-and-set, or a compaction.
struct PendingWrite {
  /// Changes nothing itself: the commit gives the file's free pages back once it has ended.
  struct Compaction {};
  PendingWrite(Kind of, const std::string& at, const std::string& stored, bool removes = false)
      : kind(of), path(at), value(stored), removal(removes) {}
  /// A batch: the single write's fields are unused.
  explicit PendingWrite(const std::vector<Write>& writes)
      : PendingWrite(Kind::plain, none(), none()) {
    batch = &writes;
  }
  explicit PendingWrite(Compaction) : PendingWrite(Kind::plain, none(), none()) { compacts = true; }

  Kind kind;
  const std::string& path;
  const std::string& value;  ///< the value to set; ignored by a removal
  bool removal = false;
  const std::vector<Write>* batch = nullptr;  ///< made whole in place of the write above
  /// Makes the set conditional: the value the attribute must hold, or none for a missing one.
  const std::optional<std::string>* condition = nullptr;
  bool held = true;             ///< false when the condition did not hold and nothing was written
  bool changed = false;         ///< set by a write that changed the store
  std::size_t removed = 0;      ///< how many of its removals found their attribute
  bool compacts = false;        ///< a compaction
  std::uint64_t givenBack = 0;  ///< the bytes a compaction gave back
  std::exception_ptr error;     ///< set if the write was not stored

 private:
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }

  friend class GroupCommit;
  friend class WriteGroup;
  // What the waiting caller is told, each caller on a wake-up of its own, so that the end of a
  // commit wakes its writers without their crowding onto one lock.
  enum class Turn { wait, lead, done };
  void tell(Turn turn);
  Turn awaitTurn();

  std::mutex turnMutex_;
  std::condition_variable turnTold_;
  Turn turn_ = Turn::wait;
  PendingWrite* next_ = nullptr;  // the write that arrived after this one in its group
};

/// Writes in arrival order, linked through the writes themselves: gathering a group allocates
/// nothing, so it cannot fail.
class WriteGroup {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PendingWrite*;
    using difference_type = std::ptrdiff_t;
    using pointer = PendingWrite* const*;
    using reference = PendingWrite* const&;

    explicit Iterator(PendingWrite* at) : at_(at) {}
    reference operator*() const { return at_; }
    Iterator& operator++() {
      at_ = at_->next_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }
    bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    PendingWrite* at_;
  };

  Iterator begin() const { return Iterator(first_); }
  Iterator end() const { return Iterator(nullptr); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  friend class GroupCommit;
  void push(PendingWrite& write);
  void append(WriteGroup& later);  // moves the writes of `later` behind these
  PendingWrite* front() const { return first_; }

  PendingWrite* first_ = nullptr;
  PendingWrite* last_ = nullptr;
  std::size_t size_ = 0;
};

/// A write that arrives while a commit is under way waits, in arrival order, and goes into the
/// next commit together with every write that arrived meanwhile. The oldest waiting write leads
/// that group on its own thread: it starts the commit at once and adds each write as it arrives,
/// so that its statements run while the rest of the group is on its way. Each caller returns
/// once the commit holding its write has ended.
class GroupCommit {
 public:
  using Group = WriteGroup;

  /// Makes the commits; one commit at a time. None of its calls may raise: a write that is not
  /// stored gets its error.
  class Committer {
   public:
    virtual ~Committer() = default;
    /// Starts a commit.
    virtual void begin() noexcept = 0;
    /// Adds a write to the commit under way, in arrival order.
    virtual void add(PendingWrite& write) noexcept = 0;
    /// Ends the commit of `group`, the writes added since begin().
    virtual void end(const Group& group) noexcept = 0;
  };

  explicit GroupCommit(Committer& committer);

  /// Returns once `write` has been committed or has failed (its error says which).
  void submit(PendingWrite& write);

 private:
  void lead();

  Committer& committer_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  Group waiting_;                           // writes not yet taken into a commit
  std::size_t expected_ = 0;                // writes the next group waits for
  std::chrono::microseconds lastCommit_{};  // how long the last commit took
  bool committing_ = false;                 // a commit runs, or its leader is named
};

}  // namespace persist
