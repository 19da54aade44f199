// Counts the registry value queries (RegQueryValueExW) that the persist library makes, by taking
// its import of that function over for as long as the object lives; and runs a step of the test's
// between two of them, as another process would.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <functional>

namespace vimo_test {

/// One at a time: the count is shared by every thread of the process.
class RegistryQueries {
 public:
  RegistryQueries();  ///< fails the test if the library's import is not found
  ~RegistryQueries();
  RegistryQueries(const RegistryQueries&) = delete;
  RegistryQueries& operator=(const RegistryQueries&) = delete;

  /// The queries the library made since the object was made, or since the last call.
  long take();

  /// Runs `step` once, right after the `count`-th query of the library from now returns.
  void afterQueries(long count, std::function<void()> step);

 private:
  void** slot_ = nullptr;  // the library's import of RegQueryValueExW
  void* original_ = nullptr;
};

}  // namespace vimo_test
