// Group commit.
#include "group_commit.h"

#include <algorithm>
#include <chrono>
#include <utility>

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

GroupCommit::GroupCommit(Commit commit) : commit_(std::move(commit)) {}

void GroupCommit::submit(PendingWrite& write) {
  bool leads = false;
  {
    const std::lock_guard<std::mutex> guard(mutex_);
    waiting_.push_back(&write);
    if (!committing_) {
      committing_ = true;
      leads = true;
    } else if (gathering_ && waiting_.size() >= expected_) {
      gathered_.notify_one();
    }
  }
  if (leads || write.awaitTurn() == PendingWrite::Turn::lead) {
    lead();
  }
}

// Commits every waiting write, then names the oldest write that waits meanwhile to lead the
// next group, and tells the writers of this one that they are done.
void GroupCommit::lead() {
  Group group;
  std::unique_lock<std::mutex> lock(mutex_);
  // The writers of the last commit are likely back in a moment: wait for them, a quarter of a
  // commit's time at most, so that they share this commit with the writes that waited for it
  // instead of starting the one after it.
  if (waiting_.size() < expected_) {
    gathering_ = true;
    gathered_.wait_for(lock, std::min(lastCommit_ / 4, longestGathering),
                       [&] { return waiting_.size() >= expected_; });
    gathering_ = false;
  }
  group.swap(waiting_);
  lock.unlock();
  const auto start = Clock::now();
  commit_(group);
  const auto took = Clock::now() - start;
  lock.lock();
  lastCommit_ = std::chrono::duration_cast<std::chrono::microseconds>(took);
  expected_ = group.size() + waiting_.size();
  PendingWrite* next = waiting_.empty() ? nullptr : waiting_.front();
  committing_ = next != nullptr;
  lock.unlock();
  if (next != nullptr) {
    next->tell(PendingWrite::Turn::lead);
  }
  for (PendingWrite* member : group) {
    member->tell(PendingWrite::Turn::done);
  }
}

}  // namespace persist
