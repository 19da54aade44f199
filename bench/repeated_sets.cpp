// Sets one path again and again, each time to a new value of the same size, in a durable store or
// in LMDB made in a new folder: the program that `strace -c` counts the system calls of a set by.
// Eight sets come first, so that the files and their tables exist; a run of N sets less a run of
// none, over N, gives the calls of one set.
//   repeated_sets store|lmdb SIZE N FOLDER
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "lmdb_database.h"
#include "persist/sqlite_store.h"

namespace {

constexpr int setsFirst = 8;
constexpr std::size_t stretch = 1000;  // each stretch of the value starts with the set's number

void setRepeatedly(std::size_t size, long count,
                   const std::function<void(const std::string&)>& set) {
  std::string value(size, 'v');
  for (long i = 0; i < setsFirst + count; ++i) {
    const std::string digits = std::to_string(i);
    for (std::size_t at = 0; at < size; at += stretch) {
      digits.copy(&value[at], std::min(digits.size(), size - at));
    }
    set(value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s store|lmdb SIZE N FOLDER\n", argv[0]);
    return 2;
  }
  const std::string engine = argv[1];
  const std::size_t size = std::strtoul(argv[2], nullptr, 10);
  const long count = std::strtol(argv[3], nullptr, 10);
  const std::string folder = argv[4];
  const std::string path = "bench:/write";
  if (engine == "store") {
    persist::SqliteStore store(persist::SqliteLocation{folder + "/attributes.db", folder + "/key"});
    setRepeatedly(size, count,
                  [&](const std::string& value) { store.set(persist::Kind::plain, path, value); });
  } else if (engine == "lmdb") {
    bench::LmdbDatabase lmdb(folder + "/lmdb");
    setRepeatedly(size, count,
                  [&](const std::string& value) { lmdb.setInTransaction(path, value); });
  } else {
    std::fprintf(stderr, "%s: no engine '%s'\n", argv[0], engine.c_str());
    return 2;
  }
  return 0;
}
