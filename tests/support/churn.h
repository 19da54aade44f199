// What the churn writer (support/churn_writer.cpp) prints, read back by its tests.
#pragma once

#include <cstddef>
#include <sstream>
#include <string>

namespace vimo_test {

/// One write as the churn writer told it.
struct ChurnWrite {
  std::string outcome;  ///< "ok", "unknown" or "failed"
  std::string name;     ///< t/p: the attribute churn/t/p of thread t
  long thread = 0;
  long index = 0;       ///< the thread's count of writes before this one
  std::string message;  ///< what the store said, for a write that did not succeed
};

/// Reads a line of the churn writer; false for a line it does not print.
inline bool parseChurnLine(const std::string& line, ChurnWrite& write) {
  std::istringstream words(line);
  if (!(words >> write.outcome >> write.name >> write.index) ||
      (write.outcome != "ok" && write.outcome != "unknown" && write.outcome != "failed")) {
    return false;
  }
  write.thread = std::stol(write.name);
  std::getline(words >> std::ws, write.message);
  return true;
}

/// The value that write `index` of the churn writer stores, with `padding` bytes of padding.
inline std::string churnValue(long index, std::size_t padding) {
  return std::to_string(index) + std::string(padding, 'x');
}

/// Whether thread `thread` of the churn writer writes secrets (else plain values).
inline bool churnSecret(long thread) { return thread % 2 == 1; }

}  // namespace vimo_test
