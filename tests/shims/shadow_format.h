// What the power-loss shim keeps of a watched folder, in a shadow folder of its own, and how the
// tests read it back. The shadow folder holds:
//   root                 the identity of the watched folder, written once its first image is whole
//   file.ID              a regular file's bytes as of its last fsync or fdatasync
//   folder.ID            a folder's entries as of its last sync, one a line: "d|f MODE ID NAME"
//   generation.DEV-INO   how often an inode of that number was freed under the watched folder
//   lock, tmp.*          the lock that serialises updates, and updates not yet renamed into place
// ID is DEV-INO-GENERATION: a file that takes the number of a freed one never takes its bytes.
// MODE is the permission bits in octal. Names holding a newline are not kept.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace shadow_format {

inline std::string identity(dev_t device, ino_t inode, unsigned long generation) {
  return std::to_string(device) + "-" + std::to_string(inode) + "-" + std::to_string(generation);
}

inline std::string generationName(dev_t device, ino_t inode) {
  return "generation." + std::to_string(device) + "-" + std::to_string(inode);
}

inline std::string fileName(const std::string& id) { return "file." + id; }
inline std::string folderName(const std::string& id) { return "folder." + id; }
inline constexpr const char* rootName = "root";
inline constexpr const char* lockName = "lock";
inline constexpr const char* temporaryPattern = "tmp.XXXXXX";

/// One line of a folder's entries.
struct Entry {
  char type = 'f';  ///< 'd' for a folder, 'f' for a regular file
  unsigned mode = 0;
  std::string id;
  std::string name;
};

inline std::string entryLine(const Entry& entry) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", entry.mode);
  return std::string(1, entry.type) + " " + mode + " " + entry.id + " " + entry.name + "\n";
}

/// Reads one line, without its newline, into `entry`; false if it is not an entry.
inline bool parseEntry(const std::string& line, Entry& entry) {
  const auto first = line.find(' ');
  const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
  const auto third = second == std::string::npos ? second : line.find(' ', second + 1);
  if (third == std::string::npos || first != 1 || (line[0] != 'd' && line[0] != 'f')) {
    return false;
  }
  entry.type = line[0];
  entry.mode = static_cast<unsigned>(std::stoul(line.substr(2, second - 2), nullptr, 8));
  entry.id = line.substr(second + 1, third - second - 1);
  entry.name = line.substr(third + 1);
  return !entry.name.empty();
}

}  // namespace shadow_format
