// Files and folders of the store, treated as hostile: reached from the root through folders that
// no other user can change, opened relative to their checked folder without following links,
// checked for owner and mode, created owner-only.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "printable.h"

namespace persist {

/// The text of the C library's last error.
std::string systemError();

/// The permission bits of `mode` in octal, as chmod takes them ("0644").
std::string octal(mode_t mode);

/// `path` made absolute against the working folder; raises StoreError if it is empty.
std::string absolutePath(const std::string& path, const char* what);

/// The folder that holds a file of the store, open for as long as this lives, so that the files
/// opened relative to it are the ones in the folder that was checked, whatever is renamed above it.
class OwnerFolder {
 public:
  /// Walks from the root to the folder of `file` (absolute), one folder at a time, never through a
  /// link (links above the folder's parent are resolved first, and the folders they lead to are
  /// walked). Each folder on the way belongs to root or this user, and no other user may write
  /// it unless it is sticky and the next folder is this user's. The folder itself belongs to root
  /// or this user and no other user may write it; if `stickyWillDo`, a sticky one that others may
  /// write will do while `file` is missing or this user's (no one else can replace it there).
  /// With `create`, missing folders are made with mode `madeMode`, whatever the umask (syncWay
  /// makes them durable); without, a missing folder gives nullptr. `what` names the file in
  /// errors. Raises StoreError.
  static std::unique_ptr<OwnerFolder> open(const std::string& file, const char* what, bool create,
                                           bool stickyWillDo, mode_t madeMode = 0700);
  ~OwnerFolder();
  OwnerFolder(const OwnerFolder&) = delete;
  OwnerFolder& operator=(const OwnerFolder&) = delete;

  int descriptor() const { return descriptor_; }
  /// The folder's path, for messages.
  const std::string& path() const { return path_; }
  /// The path of `entry` in this folder, for messages.
  std::string pathOf(const std::string& entry) const;
  /// A name of `entry` that leads through this open folder rather than through its path, for code
  /// that opens files by name only.
  std::string pinnedName(const std::string& entry) const;
  /// Syncs the folder, so that an entry linked into it is on disk.
  void sync() const;
  /// Syncs every folder from the root down to this one, this one included, so that the folders on
  /// the way and the entries of this one are on disk, whichever run made them: a run whose sync
  /// failed leaves them made but perhaps not durable.
  void syncWay() const;

 private:
  OwnerFolder(int descriptor, std::string path, std::vector<std::string> way);

  int descriptor_;
  std::string path_;
  std::vector<std::string> way_;  // the folders from the root down to the one above this
};

/// The last part of the path `file`: the name of its entry in its folder.
std::string entryOf(const std::string& file);

/// Raises StoreError unless `descriptor`, opened from `file`, is a regular file of this user;
/// returns its status.
struct stat checkOwnFile(int descriptor, const std::string& file, const char* what);

/// Raises StoreError unless `status`, of `file`, is that of a regular file of this user that no
/// one else may write.
void requireOwnerFile(const struct stat& status, const std::string& file, const char* what);

/// Why `status` is not that of a regular file of this user or root that no other user may write,
/// as the end of a message ("is not a regular file", "belongs to another user, who could change
/// it", "is writable by group or others (mode 0664); only its owner may write it"); empty if it is.
std::string trustedFileFault(const struct stat& status);

/// A file that openOwnerFile opened, its descriptor to be closed by the caller.
struct OwnerFile {
  int descriptor;
  struct stat status;
  bool created;  ///< made by this call, so not yet synced into its folder
};

/// Opens `entry` of `folder` for reading and writing, which must be missing or a regular file of
/// this user that no one else may write, creating it with mode 0600. Links are not followed;
/// nothing that is there is changed.
OwnerFile openOwnerFile(const OwnerFolder& folder, const std::string& entry, const char* what);

/// Opens `entry` of `folder` for reading, a file that its owner writes and everyone reads: it
/// must be missing or a regular file of root or this user that no one else may write
/// (trustedFileFault), and is created with mode 0644, whatever the umask. Links are not followed;
/// nothing that is there is changed.
OwnerFile openSharedFile(const OwnerFolder& folder, const std::string& entry, const char* what);

/// The status of `entry` of `folder`, not following a link; false if it is missing.
bool entryStatus(const OwnerFolder& folder, const std::string& entry, const char* what,
                 struct stat& status);

/// Raises StoreError if something other than a regular file of this user (or, with `rootToo`, of
/// root) lies at `entry` of `folder`; a missing file is fine. Returns the file's size, 0 if it is
/// missing.
off_t checkNoStranger(const OwnerFolder& folder, const std::string& entry, const char* what,
                      bool rootToo = false);

}  // namespace persist
