// Folders and files that only their owner may read or write.
#pragma once

#include <string>

namespace persist {

/// Creates the folders leading to `file` that are missing, each with mode 0700.
void createOwnerFolders(const std::string& file);

/// Creates `file` with mode 0600 if it does not exist; an existing file is left as it is.
void createOwnerFile(const std::string& file);

/// The text of the C library's last error.
std::string systemError();

}  // namespace persist
