// The plain values a thread has read from a store, each answered again without SQLite while the
// log's version says that no process has committed since it was read. Each thread keeps its own,
// so that a read takes no lock: a lock shared by reading threads moves its cache line from core to
// core on every read, which cost more than it saved.
#pragma once

#include <chrono>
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

/// Values read under one version of the log; used by one thread at a time. A file that took the
/// store's name leaves the version as it was, so what is kept is answered for checkedFor after a
/// read through SQLite, which checks the name, and then that read is made again.
class ValueCache {
 public:
  /// What was read at `path` under `version`, if it is kept and the last read through SQLite was
  /// less than checkedFor ago.
  const Found* find(const std::string& path, const LogVersion& version) const;
  /// Keeps what a read begun after `version` was looked at found at `path`. The values of another
  /// version go first; once those kept would pass mostBytes, no more are kept under this one.
  void keep(const std::string& path, const LogVersion& version, const Found& found) noexcept;

  /// Values larger than this are not kept, nor more than mostBytes in all.
  static constexpr std::size_t largestValue = std::size_t{16} << 10;
  static constexpr std::size_t mostBytes = std::size_t{1} << 20;
  static constexpr std::chrono::milliseconds checkedFor{100};

 private:
  std::optional<LogVersion> version_;
  std::unordered_map<std::string, Found> values_;
  std::size_t bytes_ = 0;
  std::chrono::nanoseconds checked_{};  // when keep() was last called, on a coarse clock
};

}  // namespace persist
