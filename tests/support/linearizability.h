// A linearizability checker for histories of a store's operations: each path is a register, and
// a history is linearizable if every path's operations can be put in one order that respects
// real time (an operation that returned before another was invoked comes first) and that a
// register would answer as they were answered. A search after Wing and Gong, with a memo of the
// states already tried.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vimo_test {

/// One operation of a history, with its outcome.
struct Operation {
  enum class Type { set, get, remove, compareAndSet };
  Type type = Type::get;
  int client = 0;
  std::string path;
  std::string value;                    ///< what a set or compare-and-set stores
  std::optional<std::string> expected;  ///< what a compare-and-set compares with; none: absent
  /// Outcome known: the call returned. Else it raised OutcomeUnknown and may or may not have
  /// taken effect, at any time after it was invoked.
  bool known = true;
  bool succeeded = false;     ///< a get found, a removal removed, a compare-and-set stored
  std::string found;          ///< what a get found
  std::int64_t invoked = 0;   ///< steady clock nanoseconds, comparable between processes
  std::int64_t returned = 0;  ///< of a known outcome
};

/// Steady clock nanoseconds now.
std::int64_t now();

/// `operation` as one line of text, for a history that another process records; and back.
/// Paths and values must hold no tab or newline.
std::string toLine(const Operation& operation);
Operation fromLine(const std::string& line);

/// Operations recorded by several threads.
class History {
 public:
  void add(const Operation& operation);
  std::vector<Operation> operations() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Operation> operations_;
};

/// Empty if `history` is linearizable; else which path is not, with its operations. A path's
/// search that grows beyond a bound is reported as not checked, never as linearizable.
std::string linearizabilityFault(const std::vector<Operation>& history);

}  // namespace vimo_test
