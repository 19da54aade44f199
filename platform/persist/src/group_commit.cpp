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

GroupCommit::GroupCommit(Commit commit) : commit_(std::move(commit)) {}

void GroupCommit::submit(PendingWrite& write) {
  Group group;  // made before this thread may lead: taking the waiting writes then cannot fail
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(&write);
  if (gathering_) {
    gathered_.notify_one();
  }
  // Whichever waiter leads takes every waiting write, in arrival order.
  ended_.wait(lock, [&] { return write.done || !committing_; });
  if (write.done) {
    return;
  }
  committing_ = true;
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
  committing_ = false;
  for (PendingWrite* member : group) {
    member->done = true;
  }
  lock.unlock();
  ended_.notify_all();
}

}  // namespace persist
