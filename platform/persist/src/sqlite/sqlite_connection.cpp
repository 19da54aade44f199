// The durable store's connection to its database file.
#include "sqlite_connection.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "folder_vfs.h"
#include "persist/sqlite_store.h"
#include "statement_helpers.h"
#include "store_layout.h"

namespace persist {
namespace {

constexpr const char* keyCheckName = "key check";
constexpr const char* feedForgottenName = "feed forgotten";
// The log is copied into the file once it holds about this many bytes, whatever the file's page
// size: SQLite's default of 1,000 pages of 4 KiB, which bounds the log while a store is open.
constexpr std::uint64_t logCheckpointBytes = std::uint64_t{1000} * 4096;

// The number of a kind in the kind column: 0 plain, 1 secret, 2 lock.
int kindNumber(Kind kind) {
  switch (kind) {
    case Kind::secret:
      return 1;
    case Kind::lock:
      return 2;
    case Kind::plain:
      break;
  }
  return 0;
}

Kind kindOfNumber(int number) {
  return number == 1 ? Kind::secret : number == 2 ? Kind::lock : Kind::plain;
}

// SQLite's memory statistics take one global mutex on every allocation, which serialises the
// connections of many threads, so they are turned off. A host program that started SQLite before
// the first connection keeps its own setting (the call is then refused, harmlessly); one that
// starts it later sees no memory statistics.
void configureSqlite() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(configured);
}

[[noreturn]] void movedWhileInUse(const std::string& file) {
  throw StoreError("persist: the store " + printable(file) +
                   " was moved or deleted while in use; nothing was written");
}

}  // namespace

Statement::~Statement() { sqlite3_finalize(statement_); }

// SQLite's own busy handler sleeps longer and longer between its tries, up to 100 ms. A process
// whose threads commit group after group leaves the write lock free only for moments between two
// groups, so a writer of another process would wait seconds for a try of it to land in such a
// moment. This handler tries again every 100 µs, until the busy timeout has passed.
int Connection::retryWhenBusy(void* self, int tries) {
  auto& connection = *static_cast<Connection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) {
    connection.busySince_ = now;
  } else if (now - connection.busySince_ >= busyTimeout()) {
    return 0;
  }
  std::this_thread::sleep_for(retryLockEvery);
  return 1;
}

Connection::Connection(const DatabaseFile& file, Sharing sharing)
    : database_(file), alone_(sharing == Sharing::alone), file_(file.name()) {
  busyTimeout();  // a bad setting is refused here, never in the busy handler
  configureSqlite();
  // Not SQLITE_OPEN_CREATE: the store makes the file itself, owner-only. The name is absolute,
  // so SQLite never reads it as a URI or as ":memory:"; it leads through the checked folder. A
  // layer that this process may only read is opened read-only.
  const int access = file.writable() ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  const int opened =
      sqlite3_open_v2(file.pinnedName().c_str(), &db_, access | SQLITE_OPEN_NOMUTEX, folderVfs());
  if (opened != SQLITE_OK) {
    const std::string message = db_ != nullptr ? lastError() : sqlite3_errstr(opened);
    sqlite3_close(db_);
    throw StoreError("persist: cannot open the store " + printable(file_) + ": " + message);
  }
  try {
    // SQLite opened the file by its name: it must be the one that was checked, still at its name
    // (SQLite's check compares the file it opened with the one the name leads to now).
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK ||
        moved != 0 || !file.isStillThere()) {
      movedWhileInUse(file_);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_handler(db_, retryWhenBusy, this);
    if (alone_) {
      // A connection alone keeps the locks it took, so it does not wait holding them: a busy
      // file ends it, and the read is made again on a new one (Busy).
      sqlite3_busy_handler(db_, nullptr, nullptr);
      execute("PRAGMA locking_mode=EXCLUSIVE");  // before the first read opens the log
    }
    // Nothing below changes the file until it is known to be empty or ours; a file that is
    // refused is closed without a checkpoint of its write-ahead log.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    layout_ = examine();
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    // An empty file turns to the write-ahead log, and takes pointer maps, in transactions of
    // their own, which would keep a rollback journal beside the file: a journal that a power cut
    // left there would have the new store refused. There is nothing yet for a journal to keep.
    // One try: a file that another process has turned to the log already refuses, as busy, to
    // leave it, and keeps it. Pointer maps let the file give its free pages back to the file
    // system; they are chosen before the first page is written, and a file made without them
    // gains them only by a rebuild (see giveBackFreePages). So is the page size, before the
    // pointer maps, whose pragma fixes it; a file made with smaller pages keeps them.
    if (layout_ == emptyFile && file.writable()) {
      sqlite3_exec(db_, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
      execute(("PRAGMA page_size=" + std::to_string(newPageSize)).c_str());
      execute("PRAGMA auto_vacuum=INCREMENTAL");
    }
    if (file.layer()) {
      keepLayerWhole();
    } else {
      const std::string mode = single("PRAGMA journal_mode=WAL");
      if (mode != "wal") {
        refuse(file_,
               "it cannot use a write-ahead journal (its journal mode stays '" + mode + "')");
      }
      execute("PRAGMA synchronous=FULL");
      sqlite3_wal_autocheckpoint(
          db_, static_cast<int>(logCheckpointBytes / pragmaNumber("PRAGMA page_size")));
    }
    // A removed or replaced value's bytes are overwritten in the file, not left in free space.
    execute("PRAGMA secure_delete=ON");
    // The log starts again after each checkpoint; a large transaction would otherwise leave it
    // at its size until the last connection closes.
    execute("PRAGMA journal_size_limit=4194304");
    if (layout_ == emptyFile) {
      if (!file.writable()) {
        refuse(file_, "it holds no attributes yet, and only its owner may make them");
      }
      createSchema();
    }
    // Only the read of a value, which every layout answers; the other statements are prepared
    // on their first use, so that a process that reads one value prepares nothing more.
    prepare(get_, "SELECT value FROM attributes WHERE kind = ?1 AND path = ?2");
    if (!alone_ && !file.layer()) {
      file.noteJournals();  // the reads above opened them
    }

  } catch (...) {
    // Reading the file made its log, if it had none: a log without frames has nothing to copy
    // into the file, so the close may take it away again, as the last connection's close does.
    struct stat log {};
    if (::stat((file.pinnedName() + "-wal").c_str(), &log) == 0 && log.st_size == 0) {
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    }
    sqlite3_close_v2(db_);  // closes once the statements are finalised
    throw;
  }
}

// The statements, members, are finalised after this; the connection closes with the last one.
Connection::~Connection() { sqlite3_close_v2(db_); }

// A layer is read by processes that may not write beside it, so it keeps a rollback journal,
// which a commit deletes: once a write returns, the file alone holds the layer. A layer found in
// the write-ahead form is turned by its owner, the log copied into the file and removed with its
// index (refused while another process has it open). EXTRA syncs the folder after the journal's
// removal, the commit itself, so that a power cut cannot bring the journal back and undo it.
void Connection::keepLayerWhole() {
  if (!database_.writable()) {
    return;  // its form was checked: a rollback journal, which a reader never writes
  }
  const std::string mode = single("PRAGMA journal_mode=DELETE");
  if (mode != "delete") {
    refuse(file_,
           "its write-ahead log cannot be copied into it and removed while another "
           "process has it open (its journal mode stays '" +
               mode + "')");
  }
  execute("PRAGMA synchronous=EXTRA");
}

Connection::Transaction::Transaction(Connection& connection)
    : connection_(connection), layoutBefore_(connection.layout_) {
  // All three before the transaction opens, so that its end never has to prepare one.
  connection_.prepared(connection_.rollback_, "ROLLBACK");
  connection_.prepared(connection_.commit_, "COMMIT");
  connection_.step(connection_.prepared(connection_.begin_, "BEGIN IMMEDIATE"), "cannot write to");
  connection_.end_.reset();
  try {
    int moved = 0;
    if (sqlite3_file_control(connection_.db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) !=
            SQLITE_OK ||
        moved != 0) {
      movedWhileInUse(connection_.file_);
    }
    // Another connection or process, of this release or a newer one, may have changed the file
    // since this connection looked at it.
    if (connection_.layout_ != currentLayout || connection_.markedLayout() != currentLayout) {
      connection_.layout_ = connection_.examine();
      if (connection_.layout_ != emptyFile && connection_.layout_ != currentLayout) {
        connection_.upgrade();
      }
    }
  } catch (...) {
    rollBack();
    throw;
  }
}

Connection::Transaction::~Transaction() {
  if (open_) {
    rollBack();
  }
}

// Rolls back the transaction, if SQLite has not done so itself after an error, with an upgrade
// made in it: the connection takes the file for what it was before. A failure here is not
// reported: the error that led here is the one the caller must see.
void Connection::Transaction::rollBack() {
  connection_.layout_ = layoutBefore_;
  connection_.end_.reset();
  if (sqlite3_get_autocommit(connection_.db_) == 0) {
    sqlite3_step(connection_.rollback_.get());
    sqlite3_reset(connection_.rollback_.get());
  }
}

// A commit that fails once its frames may be in the log is not known to have failed: a failed sync
// leaves them there, and the next open recovers them. Only a refused write to the log (a full disk,
// an I/O error, a file-size limit) is known to stop the commit at or before its last frame, the one
// that makes the transaction whole and after which SQLite writes no more to the log; a busy lock
// stops it before its first.
void Connection::Transaction::commit() {
  connection_.end_.reset();
  sqlite3_stmt* statement = connection_.commit_.get();
  const int result = sqlite3_step(statement);
  sqlite3_reset(statement);
  if (result == SQLITE_DONE) {
    open_ = false;
    return;
  }
  const std::string message = connection_.lastError();
  if ((result & 0xff) == SQLITE_FULL || (result & 0xff) == SQLITE_BUSY ||
      result == SQLITE_IOERR_WRITE) {
    connection_.fail("cannot write to", message);
  }
  throw OutcomeUnknown("persist: the store " + printable(connection_.file_) +
                       " may or may not hold the write, as its commit failed: " + message +
                       "; read it back to learn whether it was stored");
}

// Binds a kind and a path (or prefix) to ?1 and ?2 of `statement`. A blob with its length, so a
// zero byte is an ordinary byte; data() is never null, so the empty path is an empty blob, not
// NULL.
void Connection::bindPath(sqlite3_stmt* statement, Kind kind, const std::string& path) {
  check(sqlite3_bind_int(statement, 1, kindNumber(kind)));
  check(sqlite3_bind_blob64(statement, 2, path.data(), path.size(), SQLITE_STATIC));
}

bool Connection::get(Kind kind, const std::string& path, std::string& value) {
  sqlite3_stmt* statement = get_.get();
  const Reset reset{statement};
  bindPath(statement, kind, path);
  if (!stepToRow(statement)) {
    return false;
  }
  value = columnBytes(statement, 0);
  requireOwnFile();
  return true;
}

void Connection::set(Kind kind, const std::string& path, const std::string& value) {
  const std::int64_t position = nextPosition();
  {
    sqlite3_stmt* statement =
        prepared(unremove_, "DELETE FROM removals WHERE kind = ?1 AND path = ?2");
    const Reset reset{statement};
    bindPath(statement, kind, path);
    step(statement, "cannot write to");
  }
  sqlite3_stmt* statement = prepared(set_,
                                     "INSERT INTO attributes (kind, path, value, position) VALUES "
                                     "(?1, ?2, ?3, ?4) ON CONFLICT (kind, path) DO UPDATE SET "
                                     "value = excluded.value, position = excluded.position");
  const Reset reset{statement};
  bindPath(statement, kind, path);
  check(sqlite3_bind_blob64(statement, 3, value.data(), value.size(), SQLITE_STATIC));
  check(sqlite3_bind_int64(statement, 4, position));
  step(statement, "cannot write to");
}

bool Connection::remove(Kind kind, const std::string& path) {
  {
    sqlite3_stmt* statement =
        prepared(exists_, "SELECT 1 FROM attributes WHERE kind = ?1 AND path = ?2");
    const Reset reset{statement};
    bindPath(statement, kind, path);
    if (!stepToRow(statement)) {
      return false;
    }
  }
  // Taken before the row goes, which may hold the newest position.
  const std::int64_t position = nextPosition();
  {
    sqlite3_stmt* statement =
        prepared(remove_, "DELETE FROM attributes WHERE kind = ?1 AND path = ?2");
    const Reset reset{statement};
    bindPath(statement, kind, path);
    step(statement, "cannot write to");
  }
  {
    sqlite3_stmt* statement =
        prepared(recordRemoval_,
                 "INSERT OR REPLACE INTO removals (kind, path, position) VALUES (?1, ?2, ?3)");
    const Reset reset{statement};
    bindPath(statement, kind, path);
    check(sqlite3_bind_int64(statement, 3, position));
    step(statement, "cannot write to");
  }
  forgetRemovalsBefore(position - static_cast<std::int64_t>(removalsKept));
  return true;
}

std::vector<std::string> Connection::list(Kind kind, const std::string& prefix) {
  // The paths from the prefix up to the first path past all that start with it: the prefix with
  // its last byte below 0xff raised by one, the bytes after it dropped. A prefix of 0xff bytes
  // only has no such bound.
  std::string bound = prefix;
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xff) {
    bound.pop_back();
  }
  if (!bound.empty()) {
    bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  }
  sqlite3_stmt* statement =
      bound.empty()
          ? prepared(listFrom_,
                     "SELECT path FROM attributes WHERE kind = ?1 AND path >= ?2 ORDER BY path")
          : prepared(listBetween_,
                     "SELECT path FROM attributes WHERE kind = ?1 AND path >= ?2 AND path < ?3 "
                     "ORDER BY path");
  const Reset reset{statement};
  bindPath(statement, kind, prefix);
  if (!bound.empty()) {
    check(sqlite3_bind_blob64(statement, 3, bound.data(), bound.size(), SQLITE_STATIC));
  }
  std::vector<std::string> paths;
  while (stepToRow(statement)) {
    paths.push_back(columnBytes(statement, 0));
  }
  requireOwnFile();
  return paths;
}

// A clock of a few milliseconds' grain that costs no system call.
std::chrono::nanoseconds coarseNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

void Connection::requireOwnFile() {
  const std::chrono::nanoseconds now = coarseNow();
  if (now - fileChecked_ < fileCheckedFor) {
    return;
  }
  fileChecked_ = now;
  if (!database_.isStillThere()) {
    throw StoreError("persist: the store " + printable(file_) +
                     " was moved, replaced or deleted while in use; nothing was read");
  }
}

// The position of a new change, inside the transaction that makes it: the newest is read once a
// transaction. Past the largest one SQLite's integers hold no position would follow it.
std::int64_t Connection::nextPosition() {
  if (!end_) {
    end_ = static_cast<std::int64_t>(feedEnd());
  }
  if (*end_ == INT64_MAX) {
    fail("cannot write to", "its change feed has reached its last position, " +
                                std::to_string(INT64_MAX) + ", so no change can follow it");
  }
  return ++*end_;
}

// Drops the removals at `newest` and before; a reader behind the newest of them gets FeedGap.
void Connection::forgetRemovalsBefore(std::int64_t newest) {
  if (newest <= 0) {
    return;
  }
  sqlite3_stmt* statement =
      prepared(newestRemoval_, "SELECT max(position) FROM removals WHERE position <= ?1");
  std::int64_t dropped = 0;
  {
    const Reset reset{statement};
    check(sqlite3_bind_int64(statement, 1, newest));
    if (!stepToRow(statement) || sqlite3_column_type(statement, 0) == SQLITE_NULL) {
      return;
    }
    dropped = sqlite3_column_int64(statement, 0);
  }
  statement = prepared(forgetRemovals_, "DELETE FROM removals WHERE position <= ?1");
  {
    const Reset reset{statement};
    check(sqlite3_bind_int64(statement, 1, dropped));
    step(statement, "cannot write to");
  }
  writeSetting(feedForgottenName, dropped);
}

void Connection::writeSetting(const char* name, std::int64_t value) {
  sqlite3_stmt* statement = prepared(writeSetting_,
                                     "INSERT INTO settings (name, value) VALUES (?1, ?2) ON "
                                     "CONFLICT (name) DO UPDATE SET value = excluded.value");
  const Reset reset{statement};
  check(sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC));
  check(sqlite3_bind_int64(statement, 2, value));
  step(statement, "cannot write to");
}

// The layout of the file's feed: a store of an older layout gains it on its next write, perhaps
// by another connection or process.
long Connection::feedLayout() {
  if (layout_ < currentLayout && markedLayout() > layout_) {
    layout_ = examine();
  }
  return layout_;
}

// The first column of the one row of `statement`, a number.
std::int64_t Connection::number(sqlite3_stmt* statement) {
  const Reset reset{statement};
  if (!stepToRow(statement)) {
    fail("cannot read");
  }
  return sqlite3_column_int64(statement, 0);
}

std::uint64_t Connection::feedEnd() {
  const long layout = feedLayout();
  if (layout < 3) {
    return 0;
  }
  sqlite3_stmt* statement =
      layout == 3 ? prepared(feedEndBefore_, "SELECT ifnull(max(position), 0) FROM changes")
                  : prepared(feedEnd_,
                             "SELECT max(ifnull((SELECT max(position) FROM attributes), 0), "
                             "ifnull((SELECT max(position) FROM removals), 0))");
  return static_cast<std::uint64_t>(number(statement));
}

std::vector<Change> Connection::changesAfter(std::uint64_t position, std::size_t limit) {
  const long layout = feedLayout();
  if (layout < 3) {
    return {};
  }
  sqlite3_stmt* statement =
      layout == 3 ? prepared(changesAfterBefore_,
                             "SELECT position, kind, path, removed, value FROM changes WHERE "
                             "position > ?1 ORDER BY position LIMIT ?2")
                  : prepared(changesAfter_,
                             "SELECT position, kind, path, 0, CASE WHEN kind <> 1 THEN value END "
                             "FROM attributes WHERE position > ?1 UNION ALL SELECT position, "
                             "kind, path, 1, NULL FROM removals WHERE position > ?1 ORDER BY 1 "
                             "LIMIT ?2");
  std::vector<Change> changes;
  {
    const Reset reset{statement};
    // Positions and limits past SQLite's integers ask for everything there is.
    constexpr auto largest = static_cast<std::uint64_t>(INT64_MAX);
    check(sqlite3_bind_int64(statement, 1, static_cast<std::int64_t>(std::min(position, largest))));
    check(sqlite3_bind_int64(statement, 2,
                             static_cast<std::int64_t>(std::min<std::uint64_t>(limit, largest))));
    while (stepToRow(statement)) {
      Change change;
      change.position = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
      change.kind = kindOfNumber(sqlite3_column_int(statement, 1));
      change.path = columnBytes(statement, 2);
      change.removed = sqlite3_column_int(statement, 3) != 0;
      change.value = columnBytes(statement, 4);
      changes.push_back(std::move(change));
    }
  }
  // Read after the changes: the newest dropped position only grows, so a removal that a commit
  // between the two reads dropped is caught here.
  const auto forgotten = static_cast<std::uint64_t>(number(
      layout == 3 ? prepared(forgottenBefore_, "SELECT ifnull(min(position), 1) - 1 FROM changes")
                  : prepared(forgotten_,
                             "SELECT ifnull((SELECT value FROM settings WHERE name = 'feed "
                             "forgotten'), 0)")));
  if (position < forgotten) {
    throw FeedGap("persist: the change feed of " + printable(file_) +
                  " no longer holds the removals after position " + std::to_string(position) +
                  "; it holds those after " + std::to_string(forgotten));
  }
  return changes;
}

void Connection::truncateLog(bool waitForReaders) noexcept {
  if (!waitForReaders) {
    sqlite3_busy_handler(db_, nullptr, nullptr);
  }
  sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_handler(db_, retryWhenBusy, this);
}

std::optional<std::string> Connection::keyCheck() {
  if (layout_ < 1) {
    return std::nullopt;  // the first layout records no key
  }
  sqlite3_stmt* statement = prepared(keyCheck_, "SELECT value FROM settings WHERE name = ?1");
  const Reset reset{statement};
  check(sqlite3_bind_text(statement, 1, keyCheckName, -1, SQLITE_STATIC));
  if (!stepToRow(statement)) {
    return std::nullopt;
  }
  return columnBytes(statement, 0);
}

void Connection::recordKeyCheck(const std::string& check) {
  sqlite3_stmt* statement =
      prepared(recordKeyCheck_, "INSERT INTO settings (name, value) VALUES (?1, ?2)");
  const Reset reset{statement};
  this->check(sqlite3_bind_text(statement, 1, keyCheckName, -1, SQLITE_STATIC));
  this->check(sqlite3_bind_blob64(statement, 2, check.data(), check.size(), SQLITE_STATIC));
  step(statement, "cannot write to");
}

std::optional<std::pair<std::string, std::string>> Connection::anySecret() {
  sqlite3_stmt* statement =
      prepared(anySecret_, "SELECT path, value FROM attributes WHERE kind = 1 LIMIT 1");
  const Reset reset{statement};
  if (!stepToRow(statement)) {
    return std::nullopt;
  }
  return std::make_pair(columnBytes(statement, 0), columnBytes(statement, 1));
}

// The first column of the first row `sql` gives, as text.
std::string Connection::single(const char* sql) {
  std::string value;
  const int result = retryBusy(
      [&] {
        return runForRows(
            db_, sql, [&value](char** values) { value = values[0] != nullptr ? values[0] : ""; });
      },
      busyWait());
  if (result != SQLITE_OK) {
    fail("cannot read");
  }
  return value;
}

void Connection::execute(const char* sql, const char* what) {
  if (retryBusy([&] { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }, busyWait()) !=
      SQLITE_OK) {
    fail(what);
  }
}

void Connection::prepare(Statement& statement, const char* sql) {
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement.target(), nullptr) !=
      SQLITE_OK) {
    fail("cannot prepare");
  }
}

// `statement`, prepared from `sql` on its first use: statements on tables that an older layout
// lacks are prepared once the file has them.
sqlite3_stmt* Connection::prepared(Statement& statement, const char* sql) {
  if (statement.get() == nullptr) {
    prepare(statement, sql);
  }
  return statement.get();
}

// Steps a query: true on a row, false when it has none.
bool Connection::stepToRow(sqlite3_stmt* statement) {
  const int result = sqlite3_step(statement);
  if (result != SQLITE_ROW && result != SQLITE_DONE) {
    fail("cannot read from");
  }
  return result == SQLITE_ROW;
}

// Runs a statement that gives no rows.
void Connection::step(sqlite3_stmt* statement, const char* what) {
  if (sqlite3_step(statement) != SQLITE_DONE) {
    const std::string message = lastError();
    sqlite3_reset(statement);
    fail(what, message);
  }
  sqlite3_reset(statement);
}

void Connection::check(int result) {
  if (result != SQLITE_OK) {
    fail("cannot use");
  }
}

void Connection::fail(const char* what) { fail(what, lastError()); }

std::string Connection::lastError() const {
  std::string message = sqlite3_errmsg(db_);
  const int system = sqlite3_system_errno(db_);
  if (system != 0) {
    message += " (" + std::generic_category().message(system) + ")";
  }
  return message;
}

// SQLite keeps the system's error of the last failed call of the file layer, so it speaks for the
// last failure only where that was one of the file layer's.
bool Connection::diskIsFull() const {
  const int code = sqlite3_extended_errcode(db_) & 0xff;
  const int system = sqlite3_system_errno(db_);
  return code == SQLITE_FULL || ((code == SQLITE_IOERR || code == SQLITE_CANTOPEN) &&
                                 (system == ENOSPC || system == EDQUOT));
}

std::chrono::milliseconds Connection::busyWait() const {
  return alone_ ? std::chrono::milliseconds(0) : busyTimeout();
}

void Connection::fail(const char* what, const std::string& message) {
  const std::string text =
      std::string("persist: ") + what + " the store " + printable(file_) + ": " + message;
  if (diskIsFull()) {
    throw DiskFull(text);
  }
  if (alone_ && (sqlite3_extended_errcode(db_) & 0xff) == SQLITE_BUSY) {
    throw Busy(text);
  }
  if (sqlite3_extended_errcode(db_) == SQLITE_READONLY_ROLLBACK) {
    throw StoreError(text +
                     ": it has the journal of a write that its owner did not finish, which "
                     "only its owner can play back (the owner's next use of it does)");
  }
  throw StoreError(text);
}

}  // namespace persist
