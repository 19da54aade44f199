// The in-memory store.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "persist/store.h"

namespace persist {

// Keeps each kind of attribute in a sorted map and, beside them, a log of the newest changes. A
// set or removal changes its map and records the change under the same exclusive lock, so map and
// log agree for whoever takes the lock next. Positions rise by one with each change, which lets
// changesAfter compute where to start in the log instead of searching for it. Once the log is full
// its oldest change is dropped, and a reader who still needed it gets a FeedGap.
struct MemoryStore::Impl {
  std::map<std::string, std::string>& space(Kind kind) {
    return kind == Kind::secret ? secret : plain;
  }

  // Records a change; under the lock, held exclusively.
  void record(Kind kind, const std::string& path, bool removed, const std::string& value) {
    // Secrets are logged without their value. Positions in the log must stay consecutive, because
    // changesAfter calculates with them.
    feed.push_back({++end, kind, path, removed, kind == Kind::plain ? value : std::string()});
    if (feed.size() > feedKept) {
      feed.pop_front();
    }
    changed.notify_all();
  }

  std::shared_mutex mutex;
  std::condition_variable_any changed;
  std::map<std::string, std::string> plain;
  std::map<std::string, std::string> secret;
  std::deque<Change> feed;  // the newest changes, by position
  std::uint64_t end = 0;    // the newest position
};

MemoryStore::MemoryStore() : impl_(std::make_unique<Impl>()) {}

MemoryStore::~MemoryStore() = default;

void MemoryStore::registerClient(const std::string&) {}

void MemoryStore::unregisterClient() {}

std::string MemoryStore::get(Kind kind, const std::string& path, bool& found) {
  const std::shared_lock<std::shared_mutex> guard(impl_->mutex);
  const auto& attributes = impl_->space(kind);
  const auto it = attributes.find(path);
  found = it != attributes.end();
  return found ? it->second : std::string();
}

bool MemoryStore::set(Kind kind, const std::string& path, const std::string& value) {
  const std::unique_lock<std::shared_mutex> guard(impl_->mutex);
  impl_->space(kind)[path] = value;
  impl_->record(kind, path, false, value);
  return true;
}

std::vector<std::string> MemoryStore::list(Kind kind, const std::string& prefix) {
  const std::shared_lock<std::shared_mutex> guard(impl_->mutex);
  std::vector<std::string> paths;
  const auto& attributes = impl_->space(kind);
  // The paths are sorted, so those with the prefix lie side by side and the loop ends at the first
  // that lacks it.
  for (auto it = attributes.lower_bound(prefix);
       it != attributes.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    paths.push_back(it->first);
  }
  return paths;
}

bool MemoryStore::remove(Kind kind, const std::string& path) {
  const std::unique_lock<std::shared_mutex> guard(impl_->mutex);
  // Removing an absent attribute records nothing, so the feed holds only real changes.
  if (impl_->space(kind).erase(path) == 0) {
    return false;
  }
  impl_->record(kind, path, true, std::string());
  return true;
}

std::uint64_t MemoryStore::feedEnd() {
  const std::shared_lock<std::shared_mutex> guard(impl_->mutex);
  return impl_->end;
}

std::vector<Change> MemoryStore::changesAfter(std::uint64_t position, std::size_t limit,
                                              std::chrono::milliseconds wait) {
  std::unique_lock<std::shared_mutex> guard(impl_->mutex);
  if (position > impl_->end) {
    throw StoreError("persist: the change feed has no position " + std::to_string(position) +
                     "; its newest is " + std::to_string(impl_->end));
  }
  impl_->changed.wait_for(guard, wait, [&] { return impl_->end > position; });
  const auto& feed = impl_->feed;
  // The next change needed is position + 1. If the log starts at 8, a reader at 7 misses nothing,
  // while one at 6 has lost change 7.
  if (!feed.empty() && feed.front().position > position + 1) {
    throw FeedGap("persist: the change feed no longer holds the changes after position " +
                  std::to_string(position) + "; it starts after " +
                  std::to_string(feed.front().position - 1));
  }
  // With a log from 8 to 12, position 9 skips 2 and starts at 10; position 12 skips all 5 and
  // gives an empty result.
  const std::uint64_t skipped = feed.empty() ? 0 : position + 1 - feed.front().position;
  std::vector<Change> changes;
  for (auto it = feed.begin() + static_cast<std::ptrdiff_t>(skipped);
       it != feed.end() && changes.size() < limit; ++it) {
    changes.push_back(*it);
  }
  return changes;
}

std::vector<std::pair<std::string, std::string>> MemoryStore::places() {
  return {{"store", "the memory of this process"}};
}

}  // namespace persist
