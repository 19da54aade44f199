// The plain values a process has read from a store, each answered again without SQLite while the
// log's version says that no process has committed since it was read.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "sqlite_connection.h"

namespace persist {

class ValueCache {
 public:
  /// What a read found: the value, or that there is none.
  struct Found {
    bool found = false;
    std::string value;
  };

  /// What was read at `path` under `version`, if it is known.
  std::optional<Found> find(const std::string& path, const LogVersion& version) const;
  /// Keeps what a read found at `path` under `version`, which must be the version before and
  /// after the read. A part that holds another version is emptied first; one that is full too.
  void keep(const std::string& path, const LogVersion& version, const Found& found) noexcept;

  /// Values larger than this are not kept, nor more than this many bytes in all.
  static constexpr std::size_t largestValue = 16 * 1024;
  static constexpr std::size_t mostBytes = 8 * 1024 * 1024;

 private:
  // Paths are spread over parts of their own lock, so that readers of different paths rarely
  // meet on one. Each part is aligned to its own cache line.
  struct alignas(64) Part {
    mutable std::shared_mutex mutex;
    std::optional<LogVersion> version;
    std::unordered_map<std::string, Found> values;
    std::size_t bytes = 0;
  };
  static constexpr std::size_t partCount = 64;

  const Part& partOf(const std::string& path) const;
  Part& partOf(const std::string& path);

  std::array<Part, partCount> parts_;
};

}  // namespace persist
