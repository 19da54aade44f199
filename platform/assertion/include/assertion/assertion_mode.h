// SPDX-License-Identifier: MIT
// How Assertion::fatal answers: abort the process (the default) or raise an exception.
#pragma once

#include <stdexcept>
#include <string>

#include "assertion/assertion_export.h"

namespace assertion {

/// What Assertion::fatal does after it has built its record.
enum class Mode {
  abort,  ///< write the record to stderr and abort the process
  raise,  ///< throw FatalError carrying the record, write nothing
};

/// Selects the mode for the whole process. Thread-safe; affects calls that start afterwards.
ASSERTION_EXPORT void setMode(Mode mode);

/// Returns the mode in force.
ASSERTION_EXPORT Mode mode();

/// The error raised by Assertion::fatal in the raising mode; what() is the one-line record.
class ASSERTION_EXPORT FatalError : public std::runtime_error {
 public:
  FatalError(std::string component, std::string file, std::string function, int line,
             std::string message);

  const std::string& component() const noexcept { return component_; }
  const std::string& file() const noexcept { return file_; }
  const std::string& function() const noexcept { return function_; }
  int line() const noexcept { return line_; }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string component_;
  std::string file_;
  std::string function_;
  int line_;
  std::string message_;
};

/// Formats the one-line record: "FATAL <component> <file>:<line> <function>: <message>".
ASSERTION_EXPORT std::string formatRecord(const std::string& component, const std::string& file,
                                          const std::string& function, int line,
                                          const std::string& message);

}  // namespace assertion
