// Texts of the store's messages that stay one line whatever bytes a path holds.
#pragma once

#include <string>

namespace persist {

/// `path` with its control bytes written as \xNN, so that a message naming it stays one line.
std::string printable(const std::string& path);

}  // namespace persist
