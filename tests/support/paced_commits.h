// A writer that commits about once a millisecond to a fresh durable store, and readers that check
// every read against the commits the feed shows, for the read-your-writes tests. Commit k touches
// the path pacedPath(k % pacedPaths): every third round over the paths removes them, the others set
// each to k. Each commit changes the store, so in a fresh store commit k is at position k + 1, and
// the feed's end tells a reader the newest commit without a kept value.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "persist/sqlite_store.h"

namespace vimo_test {

inline constexpr std::int64_t pacedPaths = 16;

inline std::string pacedPath(std::int64_t path) { return "r/" + std::to_string(path); }

inline bool pacedRemoval(std::int64_t commit) { return (commit / pacedPaths) % 3 == 2; }

/// Commits once a millisecond for `length`; returns the commits made.
inline std::int64_t commitAtPace(persist::SqliteStore& store, std::chrono::milliseconds length) {
  const auto start = std::chrono::steady_clock::now();
  std::int64_t commit = 0;
  for (; std::chrono::steady_clock::now() - start < length; ++commit) {
    const std::string path = pacedPath(commit % pacedPaths);
    if (pacedRemoval(commit)) {
      store.remove(persist::Kind::plain, path);
    } else {
      store.set(persist::Kind::plain, path, std::to_string(commit));
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(commit + 1));
  }
  return commit;
}

/// What a reader found: its reads, and those that gave a value older than a commit it had seen.
struct PacedReads {
  std::int64_t reads = 0;
  std::int64_t stale = 0;
  std::string firstStale;  // the path, what it gave and the commits seen before and after
};

// Whether `path` may read as `found`/`value` between the newest commits `before` and `after`.
inline bool pacedReadHolds(std::int64_t path, bool found, const std::string& value,
                           std::int64_t before, std::int64_t after) {
  // The newest commit of the path that ended before the read began, if any.
  const std::int64_t newest = before < path ? -1 : before - (before - path) % pacedPaths;
  if (found) {
    const std::int64_t commit = std::stoll(value);
    return commit % pacedPaths == path && !pacedRemoval(commit) && commit >= newest &&
           commit <= after;
  }
  if (newest < 0 || pacedRemoval(newest)) {
    return true;
  }
  // Else a removal that came during the read.
  std::int64_t removal = newest + pacedPaths;
  while (!pacedRemoval(removal)) {
    removal += pacedPaths;
  }
  return removal <= after;
}

/// Reads every path again and again for `length`, each round between two looks at the feed.
inline PacedReads readAtPace(persist::SqliteStore& store, std::chrono::milliseconds length) {
  PacedReads result;
  const auto newestCommit = [&store] { return static_cast<std::int64_t>(store.feedEnd()) - 1; };
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < length) {
    bool found[pacedPaths];
    std::string values[pacedPaths];
    const std::int64_t before = newestCommit();
    for (std::int64_t path = 0; path < pacedPaths; ++path) {
      values[path] = store.get(persist::Kind::plain, pacedPath(path), found[path]);
    }
    const std::int64_t after = newestCommit();
    for (std::int64_t path = 0; path < pacedPaths; ++path) {
      ++result.reads;
      if (!pacedReadHolds(path, found[path], values[path], before, after)) {
        if (result.stale++ == 0) {
          result.firstStale = pacedPath(path) + " gave " + (found[path] ? values[path] : "none") +
                              " between commits " + std::to_string(before) + " and " +
                              std::to_string(after);
        }
      }
    }
  }
  return result;
}

}  // namespace vimo_test
