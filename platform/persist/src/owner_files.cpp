// Owner-only folders and files.
#include "owner_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "persist/sqlite_store.h"

namespace persist {

std::string systemError() { return std::strerror(errno); }

void createOwnerFolders(const std::string& file) {
  for (std::string::size_type slash = file.find('/', 1); slash != std::string::npos;
       slash = file.find('/', slash + 1)) {
    const std::string folder = file.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw StoreError("persist: cannot create the folder " + folder + ": " + systemError());
    }
  }
}

void createOwnerFile(const std::string& file) {
  const int descriptor = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    throw StoreError("persist: cannot create " + file + ": " + systemError());
  }
  ::close(descriptor);
}

}  // namespace persist
