// The version of the durable store's write-ahead log, read from SQLite's shared index of it.
//
// This reaches past SQLite's interface: it reads the index's header as the file format describes
// it (two copies of a 48-byte header at the start of -shm, 32 KiB regions), through the VFS's own
// xShmMap of the database file. Checked against SQLite 3.40.1 (Debian 12); the layout has not
// changed since the write-ahead log came in (3.7.0). A release of SQLite that changes it needs
// this file read again.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>

#include "sqlite_connection.h"

namespace persist {

// The index begins with two copies of its header, the second written first by a committing
// writer: a reader that finds them equal holds a whole header, as SQLite's own readers do; its
// loads of the first copy come before those of the second. The mapping is SQLite's, of the shared
// file it opened with the log; it stays until the connection closes. Asked for without growing
// it, so that this never makes or extends the file.
std::optional<LogVersion> Connection::logVersion() const {
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  constexpr int indexRegionBytes = 32768;  // the size SQLite maps the index in
  if (database_.layer()) {
    return std::nullopt;  // mapping the index would make the -shm file beside a shared one
  }
  if (logIndex_ == nullptr) {
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2) {
      return std::nullopt;
    }
    void volatile* region = nullptr;
    if (file->pMethods->xShmMap(file, 0, indexRegionBytes, 0, &region) != SQLITE_OK ||
        region == nullptr) {
      return std::nullopt;
    }
    // Shared memory that other processes write: read as atomic words.
    logIndex_ = static_cast<const std::atomic<std::uint32_t>*>(const_cast<void*>(region));
  }
  LogVersion first, second;
  for (std::size_t word = 0; word < first.words.size(); ++word) {
    first.words[word] = logIndex_[word].load(std::memory_order_acquire);
  }
  for (std::size_t word = 0; word < second.words.size(); ++word) {
    second.words[word] = logIndex_[second.words.size() + word].load(std::memory_order_relaxed);
  }
  // isInit, the byte after the version, a word and the change counter.
  unsigned char flags[sizeof(std::uint32_t)];
  std::memcpy(flags, &first.words[3], sizeof flags);
  if (first != second || flags[0] == 0) {
    return std::nullopt;
  }
  return first;
}

}  // namespace persist
