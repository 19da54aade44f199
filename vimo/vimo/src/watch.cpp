// Watch: the store's change feed, read on the caller's thread and sent to a Notifications list.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "persist/store.h"
#include "session.h"
#include "vimo/vimo.h"

namespace vimo {
namespace {

// The changes asked of the store at once; the rest come with the next request.
constexpr std::size_t changesPerRequest = 256;

bool startsWith(const std::string& path, const std::string& prefix) {
  return path.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

Watch::Watch(const std::string& prefix, Notifications& notifications)
    : prefix_(prefix), notifications_(&notifications), position_(0) {
  internal::chkSession();
  position_ = persist::currentStore()->feedEnd();
}

std::size_t Watch::deliver(std::chrono::milliseconds wait) {
  using std::chrono::milliseconds;
  using std::chrono::steady_clock;
  internal::chkSession();
  const auto store = persist::currentStore();
  const steady_clock::time_point deadline = steady_clock::now() + std::max(wait, milliseconds(0));
  std::size_t sent = 0;
  // Changes outside the prefix move the place on without counting, so the wait goes on until one
  // under the prefix is sent, the feed has none, or the time is up.
  for (;;) {
    const milliseconds left = std::max(
        std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()), milliseconds(0));
    std::vector<persist::Change> changes;
    try {
      changes = store->changesAfter(position_, changesPerRequest, left);
    } catch (const persist::FeedGap&) {
      // Raised once: from the feed's end on, the caller reads the attributes again and no
      // change made after this point is missed.
      position_ = store->feedEnd();
      throw;
    }
    for (const persist::Change& change : changes) {
      position_ = change.position;
      if (change.kind == persist::Kind::plain && startsWith(change.path, prefix_)) {
        ++sent;
        notifications_->sendNotifications(change.path, change.value);
      }
    }
    if (sent > 0 || changes.empty() || steady_clock::now() >= deadline) {
      return sent;
    }
  }
}

}  // namespace vimo
