// The connections of one store's database, one per thread that uses it, so that the reads of two
// threads share no lock, beside each the values its thread read; and one for the group commits.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "sqlite_connection.h"
#include "value_cache.h"

namespace persist {

class ThreadConnections {
 public:
  /// Connections to `file`, which is made and checked when the first one is opened; a `layer`
  /// as DatabaseFile takes it.
  ThreadConnections(std::string file, bool layer);
  /// Closes every connection; no thread may be using one.
  ~ThreadConnections();
  ThreadConnections(const ThreadConnections&) = delete;
  ThreadConnections& operator=(const ThreadConnections&) = delete;

  /// What the calling thread holds of the store.
  struct Mine {
    Connection& connection;  // opened on its first call, or taken over from a thread that ended
    ValueCache& values;      // the plain values it read
  };
  /// Raises StoreError as Connection and DatabaseFile do.
  Mine mine();
  /// The connection of the group commits, which one thread at a time uses, whichever thread
  /// leads (one that is ending too); opened on the first call. Raises as mine() does.
  Connection& writer();
  /// The database file, made and checked on the first call.
  DatabaseFile& file();

  struct Shared;  // what the store and its threads' notes share

 private:
  /// An idle connection, taken out of the idle ones, or a new one.
  Connection& unused();

  std::shared_ptr<Shared> shared_;  // kept alive by a thread that is ending and gives one back
  std::uint64_t id_;                // never reused, so a thread's note of a closed store is inert
};

}  // namespace persist
