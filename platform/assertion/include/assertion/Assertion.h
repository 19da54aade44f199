// SPDX-License-Identifier: MIT
// The assertion library: reports a broken invariant and does not return to its caller.
#pragma once

#include "assertion/assertion_export.h"

class ASSERTION_EXPORT Assertion {
 public:
  /// Reports a fatal check failure of `component` at `file`:`line` in `function` with `message`.
  /// By default writes one line with all five fields to stderr and aborts the process; in the
  /// raising mode (assertion/assertion_mode.h) throws assertion::FatalError instead.
  [[noreturn]] static void fatal(const char* component, const char* file, const char* function,
                                 int line, const char* message);
};
