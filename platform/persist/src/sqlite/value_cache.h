// The plain values a thread has read from a store, each answered again without SQLite while it
// has not changed. While the log's version stays as it was when they were last checked, no
// process has committed since; once it changes, those whose paths the feed changed since are
// dropped, the rest kept. Each thread keeps its own, so that a read takes no lock: a lock shared
// by reading threads moves its cache line from core to core on every read, which cost more than
// it saved.
#pragma once

#include <cstddef>
#include <cstdint>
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

/// Values checked against one version of the log; used by one thread at a time.
class ValueCache {
 public:
  /// Whether the values were last checked under `version`.
  bool isAt(const LogVersion& version) const { return version_ == version; }
  /// The feed's position they were last checked at; none if they may not be checked by it.
  std::optional<std::uint64_t> position() const { return position_; }
  /// The most paths worth checking one by one: past them, dropping all costs less.
  std::size_t mostChecked() const { return values_.size() * 8 + 64; }
  /// Whether no value is kept: a new version then has nothing to drop.
  bool empty() const { return values_.empty(); }
  /// Takes `version`, looked at before `changed` was read: drops what changed.
  void moveTo(const LogVersion& version, const ChangedPaths& changed) noexcept;
  /// Takes `version` while empty, keeping the position: an older position than the version's
  /// only makes the next change drop more.
  void moveEmptyTo(const LogVersion& version) noexcept { version_ = version; }

  /// What was read at `path`, if it is kept and the values are at `version`.
  const Found* find(const std::string& path, const LogVersion& version) const;
  /// Keeps what a read begun after `version` was looked at found at `path`, if the values are
  /// at `version`. Once those kept would pass mostBytes, no more are kept until some are dropped.
  void keep(const std::string& path, const LogVersion& version, const Found& found) noexcept;

  /// Values larger than this are not kept, nor more than mostBytes in all.
  static constexpr std::size_t largestValue = std::size_t{16} << 10;
  static constexpr std::size_t mostBytes = std::size_t{1} << 20;

 private:
  void drop(const std::string& path) noexcept;

  std::optional<LogVersion> version_;
  std::optional<std::uint64_t> position_;
  std::unordered_map<std::string, Found> values_;
  std::size_t bytes_ = 0;
};

}  // namespace persist
