// One connection to the durable store's database: it recognises the file as a store of ours
// before it changes anything, creates the schema in an empty file, and runs the store's
// statements.
#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database_file.h"
#include "persist/store.h"

struct sqlite3;
struct sqlite3_stmt;

namespace persist {

/// A prepared statement, finalised with its owner.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* get() const { return statement_; }
  sqlite3_stmt** target() { return &statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

/// The header of the write-ahead log's index, which every process shares in the `-shm` file: it
/// differs after each commit and each restart of the log (its change counter, its frame count and
/// its salts), whichever process made it.
struct LogVersion {
  std::array<std::uint32_t, 12> words{};
  bool operator==(const LogVersion& other) const { return words == other.words; }
  bool operator!=(const LogVersion& other) const { return words != other.words; }
};

/// The StoreError of a file system that has no room left, or of a quota that is used up.
class DiskFull : public StoreError {
 public:
  using StoreError::StoreError;
};

/// The StoreError of a connection alone (Sharing::alone) that met another holder of the file: it
/// let go of the file, and a read may be made again on a new one.
class Busy : public StoreError {
 public:
  using StoreError::StoreError;
};

/// What changed in the plain paths since a position of the feed.
struct ChangedPaths {
  std::optional<std::uint64_t> end;  ///< the feed's newest position; none in a layout without one
  bool all = true;                   ///< any path may have changed: the paths are not listed
  std::vector<std::string> paths;    ///< else the plain paths changed or removed since
};

/// Used by one thread at a time. Every failure raises StoreError naming the file, DiskFull or Busy
/// where it is one.
class Connection {
 public:
  enum class Sharing {
    withOthers,  ///< as every connection of every process: the log's index in the -shm file
    /// holding the file for the connection's life, others waiting meanwhile, with the log's index
    /// in memory: for a read where the -shm file cannot be made
    alone,
  };

  /// Opens `file` without following a link, raises StoreError unless it is still the file that
  /// was checked, and refuses it, unchanged, unless it is empty or a store of ours.
  explicit Connection(const DatabaseFile& file, Sharing sharing = Sharing::withOthers);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// A write transaction: takes the write lock, raises StoreError if the file was moved or
  /// deleted since it was opened, and upgrades a store of an older layout. Rolled back unless
  /// committed.
  class Transaction {
   public:
    explicit Transaction(Connection& connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

   private:
    void rollBack();

    Connection& connection_;
    long layoutBefore_;
    bool open_ = true;
  };

  /// The value at `path`; false if there is none.
  bool get(Kind kind, const std::string& path, std::string& value);
  /// Stores `value` at `path`, as the feed's newest change; inside a Transaction.
  void set(Kind kind, const std::string& path, const std::string& value);

  /// Removes the attribute at `path`, as the feed's newest change, inside a Transaction; true if
  /// there was one. Drops the removals no longer among the newest removalsKept positions.
  bool remove(Kind kind, const std::string& path);
  /// The log's version as it is now, read from the shared index without entering SQLite; none
  /// before this connection's first read has opened the log, or while a writer updates it, and
  /// always for a layer, which has neither log nor index. Any commit that ended before the call
  /// is in it.
  std::optional<LogVersion> logVersion() const;
  /// The plain paths changed after the feed's position `since`, once the log's version has
  /// changed: `all` unless the feed moved on from `since` and holds each change after it, and at
  /// most `most` of them changed. One indexed query, in one read transaction.
  ChangedPaths changedPlainPaths(std::optional<std::uint64_t> since, std::size_t most);
  /// Raises StoreError once the file's name no longer leads to the file (a restore by mv put
  /// another in its place, or it was deleted): its answers are no longer the store's. Looks at
  /// the name at most every fileCheckedFor, so that a read costs no system call for it; get and
  /// list call it after they read.
  void requireOwnFile();
  static constexpr std::chrono::milliseconds fileCheckedFor{100};

  /// The paths of `kind` starting with `prefix`, in byte order.
  std::vector<std::string> list(Kind kind, const std::string& prefix);

  /// The feed keeps a removal while it is among this many newest positions.
  static constexpr std::size_t removalsKept = 100000;
  /// The position of the newest change, 0 if there is none.
  std::uint64_t feedEnd();
  /// Up to `limit` changes after `position`, oldest first: the newest change of each path
  /// changed since. Raises FeedGap if a removal after `position` was dropped.
  std::vector<Change> changesAfter(std::uint64_t position, std::size_t limit);
  /// Copies the log into the file and empties it, so that no older page image stays in it, and
  /// the file takes the size its last commit gave it. Gives up, harmlessly, while another
  /// connection reads or writes: at once, or once those `waitForReaders` has waited for are
  /// still there after the busy timeout.
  void truncateLog(bool waitForReaders) noexcept;

  /// The bytes of the file's free pages, which hold nothing; inside a Transaction, or outside.
  std::uint64_t freeBytes();
  /// Gives the file's free pages back to the file system, in a write transaction of its own, and
  /// returns the bytes the database shrank by; outside a Transaction. The pages past the first
  /// free one are moved down into the free ones and the end is cut off (in the log's mode, once
  /// truncateLog copies the log in). A file made before stores gave space back has no pointer
  /// maps: it is rebuilt whole, once, which needs room for a copy of what it holds beside it.
  /// A failure (a full disk) leaves the file as it was.
  std::uint64_t giveBackFreePages();

  /// The check value of the key the store's secrets are sealed with, if one is recorded.
  std::optional<std::string> keyCheck();
  /// Records the check value of the store's key; inside a Transaction.
  void recordKeyCheck(const std::string& check);
  /// One sealed secret of the store, if it holds any: its path and sealed value.
  std::optional<std::pair<std::string, std::string>> anySecret();

 private:
  static int retryWhenBusy(void* self, int tries);
  void keepLayerWhole();
  long examine();
  void createSchema();
  void upgrade();
  void moveFeedIntoAttributes();
  std::uint64_t pragmaNumber(const char* sql);
  void mark();
  std::int64_t nextPosition();
  void forgetRemovalsBefore(std::int64_t newest);
  void writeSetting(const char* name, std::int64_t value);
  long feedLayout();
  std::int64_t number(sqlite3_stmt* statement);
  std::string single(const char* sql);
  void execute(const char* sql, const char* what = "cannot set up");
  void prepare(Statement& statement, const char* sql);
  sqlite3_stmt* prepared(Statement& statement, const char* sql);
  void bindPath(sqlite3_stmt* statement, Kind kind, const std::string& path);
  bool stepToRow(sqlite3_stmt* statement);
  void step(sqlite3_stmt* statement, const char* what);
  void check(int result);
  [[noreturn]] void fail(const char* what);
  /// SQLite's message of the last failure, with the system's reason where it gives one ("disk
  /// I/O error (No space left on device)").
  std::string lastError() const;
  bool diskIsFull() const;
  std::chrono::milliseconds busyWait() const;
  [[noreturn]] void fail(const char* what, const std::string& message);
  long markedLayout();

  const DatabaseFile& database_;            // outlives this
  bool alone_;                              // Sharing::alone
  std::chrono::nanoseconds fileChecked_{};  // when requireOwnFile looked, on a coarse clock
  std::string file_;                        // named in every error
  std::chrono::steady_clock::time_point busySince_;  // when the wait for a lock began
  sqlite3* db_ = nullptr;
  long layout_ = -1;                 // the layout version examine() found; -1 for an empty file
  std::optional<std::int64_t> end_;  // the newest position, in a write transaction once read
  mutable const std::atomic<std::uint32_t>* logIndex_ = nullptr;  // SQLite's mapping of the index
  Statement begin_, commit_, rollback_, markedLayout_, get_, set_, keyCheck_, recordKeyCheck_,
      anySecret_, exists_, unremove_, remove_, recordRemoval_, listFrom_, listBetween_,
      newestRemoval_, forgetRemovals_, writeSetting_, feedEnd_, feedEndBefore_, changesAfter_,
      changesAfterBefore_, forgotten_, forgottenBefore_, changedPlainPaths_;
};

}  // namespace persist
