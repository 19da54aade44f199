// Group commit.
#include "group_commit.h"

#include <algorithm>
#include <chrono>

namespace persist {
namespace {

using Clock = std::chrono::steady_clock;

// The longest a group waits for more writers: about one sync of a fast disk. A commit that took
// long because it waited for another process's lock must not make the next writer wait long.
constexpr std::chrono::microseconds longestGathering{2000};

}  // namespace

// Told under the caller's own lock: the caller cannot return, and its write cannot go, before
// the telling thread has let go of it.
void PendingWrite::tell(Turn turn) {
  const std::lock_guard<std::mutex> guard(turnMutex_);
  turn_ = turn;
  turnTold_.notify_one();
}

PendingWrite::Turn PendingWrite::awaitTurn() {
  std::unique_lock<std::mutex> lock(turnMutex_);
  turnTold_.wait(lock, [this] { return turn_ != Turn::wait; });
  return turn_;
}

void WriteGroup::push(PendingWrite& write) {
  write.next_ = nullptr;
  (last_ != nullptr ? last_->next_ : first_) = &write;
  last_ = &write;
  ++size_;
}

void WriteGroup::append(WriteGroup& later) {
  if (later.first_ != nullptr) {
    (last_ != nullptr ? last_->next_ : first_) = later.first_;
    last_ = later.last_;
    size_ += later.size_;
  }
  later = WriteGroup();
}

GroupCommit::GroupCommit(Committer& committer) : committer_(committer) {}

void GroupCommit::submit(PendingWrite& write) {
  bool leads = false;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    waiting_.push(write);
    if (!committing_) {
      committing_ = true;
      leads = true;
    } else {
      arrived_.notify_one();  // a leader waiting for its group takes it; else nobody hears it
    }
  }
  if (leads || write.awaitTurn() == PendingWrite::Turn::lead) {
    lead();
  }
}

// Commits every waiting write and those that arrive while the commit starts, then names the
// oldest write that waits meanwhile to lead the next group, and tells the writers of this one
// that they are done.
void GroupCommit::lead() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The writers of the last commit are likely back in a moment: wait for them, a quarter of a
  // commit's time at most, so that they share this commit with the writes that waited for it
  // instead of starting the one after it.
  const auto gatheredBy = Clock::now() + std::min(lastCommit_ / 4, longestGathering);
  const std::size_t expected = expected_;
  lock.unlock();
  committer_.begin();
  Group group;
  lock.lock();
  for (;;) {
    Group arrived;
    arrived.append(waiting_);
    lock.unlock();
    for (PendingWrite* write : arrived) {
      committer_.add(*write);
    }
    group.append(arrived);
    lock.lock();
    if (!waiting_.empty()) {
      continue;
    }
    if (group.size() >= expected) {
      break;
    }
    const bool more = arrived_.wait_until(lock, gatheredBy, [this] { return !waiting_.empty(); });
    if (!more) {
      break;
    }
  }
  lock.unlock();
  const auto start = Clock::now();
  committer_.end(group);
  const auto took = Clock::now() - start;
  lock.lock();
  lastCommit_ = std::chrono::duration_cast<std::chrono::microseconds>(took);
  expected_ = group.size() + waiting_.size();
  PendingWrite* next = waiting_.front();
  committing_ = next != nullptr;
  lock.unlock();
  if (next != nullptr) {
    next->tell(PendingWrite::Turn::lead);
  }
  // A writer told that it is done may return at once, its write with it: the next one is read
  // first.
  for (PendingWrite* member = group.front(); member != nullptr;) {
    PendingWrite* const following = member->next_;
    member->tell(PendingWrite::Turn::done);
    member = following;
  }
}

}  // namespace persist
