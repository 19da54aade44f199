// The system's own text for a Windows error code.
#pragma once

#include <string>

namespace persist {

/// The system's message for `code` (FormatMessage), without its line end, followed by the code
/// in parentheses; the code alone if the system has no message for it.
std::string windowsError(unsigned long code);

}  // namespace persist
