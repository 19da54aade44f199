// The image of a folder after a power loss, from the power-loss shim's shadow.
#include "shadow_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "shims/shadow_format.h"
#include "store_folder.h"

namespace vimo_test {
namespace {

// Deeper than any store folder: a shadow that nests further names a folder inside itself.
constexpr int deepest = 32;

// Any failure of stat counts as absent, not just a missing file.
bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Rebuilds one folder's entries inside `target`, which must exist, and calls itself for each
// subfolder. Returns "" on success, else the first problem, leaving what was already laid out in
// place.
std::string layOutFolder(const std::string& shadow, const std::string& id,
                         const std::string& target, int depth) {
  // The image itself is depth 0, so folders down to depth 32 are laid out and one at 33 ends the
  // recursion.
  if (depth > deepest) {
    return "the shadow's folders nest deeper than " + std::to_string(deepest) + " at " + target;
  }
  // A folder whose own entries were never synced is there, empty.
  std::istringstream listing(fileBytes(shadow + "/" + shadow_format::folderName(id)));
  for (std::string line; std::getline(listing, line);) {
    shadow_format::Entry entry;
    if (!shadow_format::parseEntry(line, entry)) {
      std::string problem = "the shadow holds a damaged entry in folder " + id;
      return problem.append(": ").append(line);
    }
    const std::string path = target + "/" + entry.name;
    if (entry.type == 'd') {
      if (::mkdir(path.c_str(), entry.mode) != 0) {
        return "cannot create " + path + ": " + std::strerror(errno);
      }
      std::string problem = layOutFolder(shadow, entry.id, path, depth + 1);
      if (!problem.empty()) {
        return problem;
      }
      continue;
    }
    // A file whose bytes were never synced is there, empty.
    const std::string bytes = fileBytes(shadow + "/" + shadow_format::fileName(entry.id));
    // O_EXCL makes a name that is already there, such as one listed twice in the folder, an error
    // rather than an overwrite.
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry.mode);
    if (file < 0) {
      return "cannot create " + path + ": " + std::strerror(errno);
    }
    const bool written =
        ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(file);
    // The mode given to open is cut by the umask; chmod sets exactly the recorded one.
    if (!written || ::chmod(path.c_str(), entry.mode) != 0) {
      return "cannot write " + path + ": " + std::strerror(errno);
    }
  }
  return "";
}

}  // namespace

std::string layOutImage(const std::string& shadow, const std::string& image) {
  const std::string root = shadow + "/" + shadow_format::rootName;
  // Tells a shadow that was never begun from one whose folder is merely empty, which would lay out
  // as an empty image without a problem.
  if (!exists(root)) {
    return "the shadow " + shadow + " holds no image: the shim did not start";
  }
  return layOutFolder(shadow, fileBytes(root), image, 0);
}

std::string describeTree(const std::string& folder) {
  // The iterator's order is unspecified; the set sorts the lines, and the paths are relative, so
  // equal trees in different places give equal text. A folder "a" with a file "f" holding "x"
  // gives "a/" and "a/f=x".
  std::set<std::string> lines;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string path = entry.path().lexically_relative(folder).string();
    lines.insert(entry.is_directory() ? path + "/" : path + "=" + fileBytes(entry.path().string()));
  }
  std::string description;
  for (const std::string& line : lines) {
    description += line + "\n";
  }
  return description;
}

std::string shadowParent() {
  struct stat memory {};
  struct stat temporary {};
  // Chooses /dev/shm only if it is writable and on another file system than the test's temporary
  // folder. Otherwise the result is "", which TemporaryFolder takes to mean the usual temporary
  // folder.
  return ::stat("/dev/shm", &memory) == 0 &&
                 ::stat(::testing::TempDir().c_str(), &temporary) == 0 &&
                 memory.st_dev != temporary.st_dev && ::access("/dev/shm", W_OK) == 0
             ? "/dev/shm"
             : "";
}

TemporaryFolder::TemporaryFolder(const std::string& parent) {
  std::string pattern =
      (parent.empty() ? ::testing::TempDir() : parent + "/") + "vimo-power-XXXXXX";
  // mkdtemp replaces the X's in `pattern` itself, so afterwards it holds the real path.
  EXPECT_NE(::mkdtemp(pattern.data()), nullptr) << pattern;
  path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
  // With an error code, remove_all reports a failure there instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TemporaryFolder::make(const char* name) const {
  std::string made = path_ + "/" + name;
  // A name already made in this folder fails the test here, but the path is still returned.
  EXPECT_EQ(::mkdir(made.c_str(), 0700), 0) << made;
  return made;
}

}  // namespace vimo_test
