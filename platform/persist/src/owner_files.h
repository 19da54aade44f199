// Files and folders of the store, treated as hostile: opened without following links, checked for
// owner and mode, created owner-only.
#pragma once

#include <sys/stat.h>

#include <string>

#include "printable.h"

namespace persist {

/// The text of the C library's last error.
std::string systemError();

/// `path` made absolute against the working folder; raises StoreError if it is empty.
std::string absolutePath(const std::string& path, const char* what);

/// The folder that holds `file`, an absolute path.
std::string folderOf(const std::string& file);

/// Creates the folders leading to `file` that are missing, each with mode 0700 and synced into
/// its parent, so that a power cut cannot take a folder away once a file in it is synced.
void createOwnerFolders(const std::string& file);

/// Raises StoreError unless the folder of `file` is safe to keep `what` in: it belongs to this
/// user or root, and no other user may write it; if `stickyWillDo`, a sticky folder that others
/// may write will do while `file` is missing or this user's (it cannot be replaced there).
void checkFolder(const std::string& file, const char* what, bool stickyWillDo);

/// Raises StoreError unless `descriptor`, opened from `file`, is a regular file of this user;
/// returns its status.
struct stat checkOwnFile(int descriptor, const std::string& file, const char* what);

/// Raises StoreError unless `status`, of `file`, is that of a regular file of this user that no
/// one else may write.
void requireOwnerFile(const struct stat& status, const std::string& file, const char* what);

/// A file that openOwnerFile opened, its descriptor to be closed by the caller.
struct OwnerFile {
  int descriptor;
  struct stat status;
  bool created;  ///< made by this call, so not yet synced into its folder
};

/// Opens `file` for reading and writing, which must be missing or a regular file of this user
/// that no one else may write, creating it with mode 0600. Links are not followed; nothing that
/// is there is changed.
OwnerFile openOwnerFile(const std::string& file, const char* what);

/// Raises StoreError if something other than a regular file of this user lies at `file`; a
/// missing file is fine. Links are not followed. Returns the file's size, 0 if it is missing.
off_t checkNoStranger(const std::string& file, const char* what);

/// Syncs the folder of `file`, so that a file linked into it is on disk.
void syncFolder(const std::string& file);

}  // namespace persist
