// SPDX-License-Identifier: MIT
// How a call of the C interface ends: every exception becomes a status, and every status but
// VIMO_OK leaves a message for this thread's vimo_last_error.
#pragma once

#include "vimo/vimo_c.h"

namespace vimo_c {

/// Keeps `message` as this thread's last error and returns `status`.
vimo_status refuse(vimo_status status, const char* message) noexcept;

/// The status of the exception being handled, its message kept as by refuse. Called only inside
/// a catch block.
vimo_status statusOfCurrentException() noexcept;

/// This thread's last error.
const char* lastError() noexcept;

/// Runs `call`, which returns a status, and answers any exception it raises with its status.
template <typename Call>
vimo_status guarded(Call&& call) noexcept {
  try {
    return call();
  } catch (...) {
    return statusOfCurrentException();
  }
}

}  // namespace vimo_c
