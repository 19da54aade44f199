// The change feed of a registry store: a position mark beside every entry, the newest position
// shared by the store's processes, the removals kept for a while, and the reads and waits of the
// feed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "feed_share.h"
#include "registry_keys.h"

namespace persist {

class RegistryFeed {
 public:
  /// The bytes stored now for the entry of a kind at a path (sealed, for a secret), if any.
  using StoredBytes = std::function<std::optional<std::string>(Kind, const std::string&)>;

  explicit RegistryFeed(RegistryKeys& keys) : keys_(keys), share_(keys) {}

  /// Holds the lock that every writing process of the store shares. A holder that died with it may
  /// have left a change between its steps: the newest position is found again from the marks, so
  /// that the change is given and its position never used twice.
  class Lock {
   public:
    explicit Lock(RegistryFeed& feed);
    ~Lock() { feed_.share_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    RegistryFeed& feed_;
  };

  /// The newest complete position, once a holder of the lock has found it.
  std::uint64_t end();

  /// Under the lock: sets (`data`) or removes (nullptr) the entry of `kind` at `path`, which the
  /// caller has checked, as the next change.
  void change(Kind kind, const std::string& path, const std::string* data);

  /// The changes after `position`, oldest first, at most `limit`, waiting up to `wait` for one;
  /// each entry as `stored` finds it now.
  std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit,
                                   std::chrono::milliseconds wait, const StoredBytes& stored);

 private:
  struct Mark;
  struct IndexEntry;
  struct Marked;

  void findEnd();
  void index(const std::vector<std::pair<IndexEntry, Mark>>& marks, std::uint64_t newest);
  bool isIndexed();
  void markIndexed();
  LSTATUS writeIndexEntry(std::uint64_t position, Kind kind, const std::wstring& name);
  std::optional<IndexEntry> indexEntry(std::uint64_t position);
  std::optional<Mark> markOf(Kind kind, const std::wstring& name);
  std::uint64_t markCount();
  template <typename Visit>
  void forEachMark(Kind kind, Visit visit);
  std::uint64_t forgotten();
  void forgetOldest(std::uint64_t position);
  void raiseForgotten(std::uint64_t position);
  void dropMark(Kind kind, const std::wstring& name);
  std::uint64_t waitPast(std::uint64_t position, std::chrono::milliseconds wait);
  std::vector<Marked> marksBetween(std::uint64_t position, std::uint64_t end, std::size_t limit);
  std::vector<Marked> listedMarksBetween(std::uint64_t position, std::uint64_t end,
                                         std::size_t limit);
  std::vector<Change> changesBetween(std::uint64_t position, std::uint64_t end, std::size_t limit,
                                     const StoredBytes& stored);

  RegistryKeys& keys_;
  FeedShare share_;
  std::atomic<bool> indexed_{false};  // the store's value that says its marks are indexed was seen
};

}  // namespace persist
