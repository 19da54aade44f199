// The in-memory store.
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "persist/store.h"

namespace persist {

// Keeps the attributes of each kind in an ordered map, with a change feed beside them that holds
// only the newest change of a path. A write, under the exclusive lock, takes the next position,
// moves its path there in byPosition and wakes the readers waiting in changesAfter. A removal
// stays as a mark without a value so that the feed can report it. Once it is too old it is dropped
// and forgotten takes its position, so that a reader further behind gets FeedGap instead of
// missing the removal unawares.
struct MemoryStore::Impl {
  // An attribute, or the mark a removal leaves, with the position of its newest change.
  struct Entry {
    std::optional<std::string> value;  // none: removed
    std::uint64_t position = 0;
  };
  using Attributes = std::map<std::string, Entry>;
  // A place in the feed points into the attribute map. Map iterators survive changes to other
  // entries, but an entry's feed records must go when it is erased; kind tells which map that is.
  struct Changed {
    Kind kind;
    Attributes::iterator entry;
  };

  Attributes& space(Kind kind) {
    switch (kind) {
      case Kind::secret:
        return secret;
      case Kind::lock:
        return locks;
      case Kind::plain:
        break;
    }
    return plain;
  }

  // The attribute at `path`, if there is one; under the lock.
  const std::string* find(Kind kind, const std::string& path) {
    // A removal's mark counts as absent. The result points into the map, so it holds only while
    // the lock does.
    const auto& attributes = space(kind);
    const auto it = attributes.find(path);
    return it != attributes.end() && it->second.value ? &*it->second.value : nullptr;
  }

  // Sets or removes the attribute at `path` and moves it to the newest position; under the lock,
  // held exclusively. Returns false for a removal that found nothing.
  bool write(Kind kind, const std::string& path, const std::optional<std::string>& value) {
    auto& attributes = space(kind);
    auto it = attributes.find(path);
    // Removing what is missing or already removed takes no position, so it neither shows in the
    // feed nor renews an old mark.
    if (!value && (it == attributes.end() || !it->second.value)) {
      return false;
    }
    if (it == attributes.end()) {
      it = attributes.emplace(path, Entry()).first;
    } else {
      // The path leaves its old place: set at 5 and again at 9, it is reported at 9 only. The
      // second erase does nothing unless the entry was a removal.
      byPosition.erase(it->second.position);
      removals.erase(it->second.position);
    }
    // The first change gets position 1, so a reader that starts from 0 misses none.
    it->second = {value, ++end};
    byPosition.emplace(end, Changed{kind, it});
    if (!value) {
      removals.emplace(end, Changed{kind, it});
    }
    forgetOldRemovals();
    changed.notify_all();
    return true;
  }

  // Drops the removals that are no longer among the newest removalsKept positions.
  void forgetOldRemovals() {
    // With removalsKept at 100, say, the removal at 7 goes once end reaches 107.
    while (!removals.empty() && removals.begin()->first + removalsKept <= end) {
      // Copied, not referenced, because position is still needed after its record is erased.
      const auto [position, removal] = *removals.begin();
      byPosition.erase(position);
      space(removal.kind).erase(removal.entry);
      removals.erase(removals.begin());
      forgotten = position;
    }
  }

  std::shared_mutex mutex;
  // The _any kind, since a plain condition_variable cannot wait on a shared_mutex.
  std::condition_variable_any changed;
  Attributes plain;
  Attributes secret;
  Attributes locks;
  std::map<std::uint64_t, Changed> byPosition;  // every entry, by the position of its change
  std::map<std::uint64_t, Changed> removals;    // the removals among them
  std::uint64_t end = 0;                        // the newest position
  std::uint64_t forgotten = 0;                  // the newest position of a dropped removal
};

MemoryStore::MemoryStore() : impl_(std::make_unique<Impl>()) {}

MemoryStore::~MemoryStore() = default;

void MemoryStore::registerClient(const std::string&) {}

void MemoryStore::unregisterClient() {}

std::string MemoryStore::get(Kind kind, const std::string& path, bool& found) {
  const std::shared_lock<std::shared_mutex> guard(impl_->mutex);
  const std::string* value = impl_->find(kind, path);
  found = value != nullptr;
  return found ? *value : std::string();
}

bool MemoryStore::set(Kind kind, const std::string& path, const std::string& value) {
  const std::unique_lock<std::shared_mutex> guard(impl_->mutex);
  impl_->write(kind, path, value);
  return true;
}

std::vector<std::string> MemoryStore::list(Kind kind, const std::string& prefix) {
  const std::shared_lock<std::shared_mutex> guard(impl_->mutex);
  std::vector<std::string> paths;
  const auto& attributes = impl_->space(kind);
  // Paths that share a prefix are adjacent in the ordered map, so the first one without it ends
  // the walk.
  for (auto it = attributes.lower_bound(prefix);
       it != attributes.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->second.value) {
      paths.push_back(it->first);
    }
  }
  return paths;
}

bool MemoryStore::remove(Kind kind, const std::string& path) {
  const std::unique_lock<std::shared_mutex> guard(impl_->mutex);
  return impl_->write(kind, path, std::nullopt);
}

std::size_t MemoryStore::apply(const std::vector<Write>& writes) {
  // One lock for the whole batch keeps readers from seeing it half applied.
  const std::unique_lock<std::shared_mutex> guard(impl_->mutex);
  std::size_t removed = 0;
  for (const Write& write : writes) {
    // A set also returns true, so only removals that found a value are counted.
    if (impl_->write(write.kind, write.path, write.value) && !write.value) {
      ++removed;
    }
  }
  return removed;
}

bool MemoryStore::compareAndSet(Kind kind, const std::string& path,
                                const std::optional<std::string>& expected,
                                const std::string& value) {
  const std::unique_lock<std::shared_mutex> guard(impl_->mutex);
  const std::string* now = impl_->find(kind, path);
  // Without an expected value the path must hold none, which a removed one satisfies.
  if (expected ? now == nullptr || *now != *expected : now != nullptr) {
    return false;
  }
  impl_->write(kind, path, value);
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
  // The wait lets go of the lock, so writers can go on. If the time runs out with nothing new, the
  // result is empty.
  impl_->changed.wait_for(guard, wait, [&] { return impl_->end > position; });
  // Checked after the wait, as writers may have dropped removals during it. With forgotten at 7, a
  // reader at 7 has passed that removal and may go on; one at 6 may not.
  if (position < impl_->forgotten) {
    throw FeedGap("persist: the change feed no longer holds the removals after position " +
                  std::to_string(position) + "; it holds those after " +
                  std::to_string(impl_->forgotten));
  }
  std::vector<Change> changes;
  for (auto it = impl_->byPosition.upper_bound(position);
       it != impl_->byPosition.end() && changes.size() < limit; ++it) {
    const auto& [path, entry] = *it->second.entry;
    // A secret's change is reported with its path but without its value.
    const bool shown = it->second.kind != Kind::secret && entry.value;
    changes.push_back(
        {it->first, it->second.kind, path, !entry.value, shown ? *entry.value : std::string()});
  }
  return changes;
}

std::vector<std::pair<std::string, std::string>> MemoryStore::places() {
  return {{"store", "the memory of this process"}};
}

Description MemoryStore::describe() {
  Description description;
  description.batches = description.compareAndSet = description.feed = description.locks = true;
  return description;
}

}  // namespace persist
