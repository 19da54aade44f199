// Group commit.
#include "group_commit.h"

#include <utility>

namespace persist {

GroupCommit::GroupCommit(Commit commit) : commit_(std::move(commit)) {}

void GroupCommit::submit(PendingWrite& write) {
  Group group;  // made before this thread may lead: taking the waiting writes then cannot fail
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.push_back(&write);
  // Whichever waiter leads takes every waiting write, in arrival order.
  ended_.wait(lock, [&] { return write.done || !committing_; });
  if (write.done) {
    return;
  }
  committing_ = true;
  group.swap(waiting_);
  lock.unlock();
  commit_(group);
  lock.lock();
  committing_ = false;
  for (PendingWrite* member : group) {
    member->done = true;
  }
  lock.unlock();
  ended_.notify_all();
}

}  // namespace persist
