// Assertion::fatal and its two modes.
#include "assertion/Assertion.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "assertion/assertion_mode.h"

namespace assertion {
namespace {
// One mode for the whole process, shared by all threads; until setMode chooses raise, a fatal call
// ends the process.
std::atomic<Mode> currentMode{Mode::abort};
}  // namespace

void setMode(Mode mode) { currentMode.store(mode); }

Mode mode() { return currentMode.load(); }

// Both modes build their text here, without a newline: persist, a.cpp, get, 12 and "bad" give
// "FATAL persist a.cpp:12 get: bad".
std::string formatRecord(const std::string& component, const std::string& file,
                         const std::string& function, int line, const std::string& message) {
  return "FATAL " + component + " " + file + ":" + std::to_string(line) + " " + function + ": " +
         message;
}

// The base class is initialised first, so formatRecord reads the strings before the members move
// them away.
FatalError::FatalError(std::string component, std::string file, std::string function, int line,
                       std::string message)
    : std::runtime_error(formatRecord(component, file, function, line, message)),
      component_(std::move(component)),
      file_(std::move(file)),
      function_(std::move(function)),
      line_(line),
      message_(std::move(message)) {}

}  // namespace assertion

// Never returns normally. No pointer may be null, as each becomes a std::string.
void Assertion::fatal(const char* component, const char* file, const char* function, int line,
                      const char* message) {
  if (assertion::mode() == assertion::Mode::raise) {
    throw assertion::FatalError(component, file, function, line, message);
  }
  const std::string record = assertion::formatRecord(component, file, function, line, message);
  std::fprintf(stderr, "%s\n", record.c_str());
  // Flushed first because abort need not write out buffered streams, and it runs no destructors.
  std::fflush(stderr);
  std::abort();
}
