// How the durable store's database gives the pages that no longer hold anything back to the file
// system.
#include <cstdint>
#include <string>

#include "sqlite_connection.h"

namespace persist {
namespace {

constexpr std::uint64_t incrementalVacuum = 2;  // PRAGMA auto_vacuum's number for INCREMENTAL

}  // namespace

// The number the one row of the pragma `sql` gives.
std::uint64_t Connection::pragmaNumber(const char* sql) { return std::stoull(single(sql)); }

std::uint64_t Connection::freeBytes() {
  return pragmaNumber("PRAGMA freelist_count") * pragmaNumber("PRAGMA page_size");
}

std::uint64_t Connection::giveBackFreePages() {
  const std::uint64_t before = pragmaNumber("PRAGMA page_count");
  if (pragmaNumber("PRAGMA auto_vacuum") == incrementalVacuum) {
    execute("PRAGMA incremental_vacuum", "cannot give back the free space of");
  } else {
    // The mode a rebuild gives the file; the pragma alone changes nothing in a file with tables.
    execute("PRAGMA auto_vacuum=INCREMENTAL");
    execute("VACUUM", "cannot give back the free space of");
  }
  const std::uint64_t after = pragmaNumber("PRAGMA page_count");
  return before > after ? (before - after) * pragmaNumber("PRAGMA page_size") : 0;
}

}  // namespace persist
