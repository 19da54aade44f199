// The plain values a thread has read from a store, each answered again without SQLite while the
// log's version says that no process has committed since it was read. Each thread keeps its own,
// so that a read takes no lock: a lock shared by reading threads moves its cache line from core to
// core on every read, which cost more than it saved.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>

#include "sqlite_connection.h"

namespace persist {

/// What a read found: the value, or that there is none.
struct Found {
  bool found = false;
  std::string value;
};

/// Values read under one version of the log; used by one thread at a time.
class ValueCache {
 public:
  /// What was read at `path` under `version`, if it is kept.
  const Found* find(const std::string& path, const LogVersion& version) const;
  /// Keeps what a read begun after `version` was looked at found at `path`. The values of another
  /// version go first; once those kept would pass mostBytes, no more are kept under this one.
  void keep(const std::string& path, const LogVersion& version, const Found& found) noexcept;

  /// Values larger than this are not kept, nor more than mostBytes in all.
  static constexpr std::size_t largestValue = std::size_t{16} << 10;
  static constexpr std::size_t mostBytes = std::size_t{1} << 20;

 private:
  std::optional<LogVersion> version_;
  std::unordered_map<std::string, Found> values_;
  std::size_t bytes_ = 0;
};

}  // namespace persist
