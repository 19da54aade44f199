// The image of a folder after a power loss, from the power-loss shim's shadow.
#include "shadow_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "shims/shadow_format.h"
#include "store_folder.h"

namespace vimo_test {
namespace {

// Deeper than any store folder: a shadow that nests further names a folder inside itself.
constexpr int deepest = 32;

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

std::string layOutFolder(const std::string& shadow, const std::string& id,
                         const std::string& target, int depth) {
  if (depth > deepest) {
    return "the shadow's folders nest deeper than " + std::to_string(deepest) + " at " + target;
  }
  // A folder whose own entries were never synced is there, empty.
  std::istringstream listing(fileBytes(shadow + "/" + shadow_format::folderName(id)));
  for (std::string line; std::getline(listing, line);) {
    shadow_format::Entry entry;
    if (!shadow_format::parseEntry(line, entry)) {
      return "the shadow holds a damaged entry in folder " + id + ": " + line;
    }
    const std::string path = target + "/" + entry.name;
    if (entry.type == 'd') {
      if (::mkdir(path.c_str(), entry.mode) != 0) {
        return "cannot create " + path + ": " + std::strerror(errno);
      }
      const std::string problem = layOutFolder(shadow, entry.id, path, depth + 1);
      if (!problem.empty()) {
        return problem;
      }
      continue;
    }
    // A file whose bytes were never synced is there, empty.
    const std::string bytes = fileBytes(shadow + "/" + shadow_format::fileName(entry.id));
    const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, entry.mode);
    if (file < 0) {
      return "cannot create " + path + ": " + std::strerror(errno);
    }
    const bool written =
        ::write(file, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(file);
    if (!written || ::chmod(path.c_str(), entry.mode) != 0) {
      return "cannot write " + path + ": " + std::strerror(errno);
    }
  }
  return "";
}

}  // namespace

std::string layOutImage(const std::string& shadow, const std::string& image) {
  const std::string root = shadow + "/" + shadow_format::rootName;
  if (!exists(root)) {
    return "the shadow " + shadow + " holds no image: the shim did not start";
  }
  return layOutFolder(shadow, fileBytes(root), image, 0);
}

}  // namespace vimo_test
