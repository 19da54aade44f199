// The reading of a small file that the house trusts for what it says.
#include "small_file.h"

#include "persist/store.h"
#include "printable.h"

#if defined(PERSIST_WITH_SQLITE)
#include "guarded_file.h"
#else
#include <fstream>
#endif

namespace persist {

std::string smallFileBytes(const std::string& file, const char* what, const char* variable,
                           std::size_t limit, const char* limitText) {
#if defined(PERSIST_WITH_SQLITE)
  const GuardedFile rule{what, variable, false, static_cast<off_t>(limit), limitText};
  return readGuardedFile(file, rule);
#else
  static_cast<void>(variable);  // named by the file rules only
  std::ifstream input(file, std::ios::binary);
  if (!input) {
    throw StoreError(std::string("persist: ") + what + " " + printable(file) + " cannot be read");
  }
  std::string bytes;
  bytes.resize(limit + 1);
  input.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(input.gcount()));
  if (bytes.size() > limit) {
    throw StoreError(std::string("persist: ") + what + " " + printable(file) + " holds more than " +
                     limitText);
  }
  return bytes;
#endif
}

}  // namespace persist
