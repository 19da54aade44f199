// What a power loss would leave of a folder that the power-loss shim watched, laid out from the
// shim's shadow for the tests to open.
#pragma once

#include <string>

namespace vimo_test {

/// Lays out in `image`, an empty folder, the watched folder as the shadow folder `shadow` holds
/// it: the folders and files that were synced into their folders, each file with its bytes as of
/// its last sync. Returns what is wrong with the shadow, empty if nothing.
std::string layOutImage(const std::string& shadow, const std::string& image);

/// What `folder` holds, a line for each folder ("NAME/") and file ("NAME=BYTES") in it and below,
/// by path in byte order.
std::string describeTree(const std::string& folder);

/// Where to keep a shadow folder: a memory file system other than the test's temporary folder's
/// where there is one, so that the shadow's many replacements cost no disk writes and take no
/// inode numbers from the watched folder; else "".
std::string shadowParent();

/// A new folder of the test's own in `parent` (the test's temporary folder if empty), removed
/// with all it holds at the end.
class TemporaryFolder {
 public:
  explicit TemporaryFolder(const std::string& parent = "");
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }

  /// Makes the folder NAME in this one, mode 0700, and returns its path.
  std::string make(const char* name) const;

 private:
  std::string path_;
};

}  // namespace vimo_test
