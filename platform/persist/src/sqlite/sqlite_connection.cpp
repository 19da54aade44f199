// The durable store's connection to its database file.
#include "sqlite_connection.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "folder_vfs.h"
#include "owner_files.h"
#include "persist/sqlite_store.h"

namespace persist {
namespace {

constexpr const char* storeWhat = "the store";
constexpr const char* lockSuffix = "-lock";
// How often a connection tries again for a lock that another process holds.
constexpr std::chrono::microseconds retryLockEvery{100};

// The mark of our databases: "vimo" in the header's application id, and the layout version.
constexpr long applicationId = 0x76696d6f;
constexpr long currentLayout = 4;
constexpr long emptyFile = -1;  // examine()'s answer for a file without tables

// The tables of each layout. 0: the first release's, without a mark: the attributes in a table
// keyed by (kind, path) itself, whose searches compare whole records, large values included. 1: the
// same, marked, with the settings (the key's check). 2: the attributes in an ordinary table with a
// unique index on (kind, path), so that a search reads paths only. 3: with the change feed, the
// newest changes by position; positions follow one another without a hole, from 1. 4: the feed
// kept with the attributes: each carries the position of its newest change, and a removal leaves
// its path and position in a table of removals for the newest removalsKept positions; the newest
// position is the largest of the two, and the settings hold the newest one of a dropped removal.
constexpr const char* keyedAttributesTable =
    "CREATE TABLE attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, value BLOB NOT NULL, "
    "PRIMARY KEY (kind, path)) WITHOUT ROWID";
constexpr const char* attributesTable =
    "CREATE TABLE attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, value BLOB NOT NULL)";
constexpr const char* attributesIndex =
    "CREATE UNIQUE INDEX attributes_by_path ON attributes (kind, path)";
constexpr const char* settingsTable =
    "CREATE TABLE settings (name TEXT NOT NULL PRIMARY KEY, value BLOB NOT NULL) WITHOUT ROWID";
constexpr const char* changesTable =
    "CREATE TABLE changes (position INTEGER PRIMARY KEY, kind INTEGER NOT NULL, path BLOB NOT "
    "NULL, removed INTEGER NOT NULL, value BLOB NOT NULL)";
constexpr const char* fedAttributesTable =
    "CREATE TABLE attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, value BLOB NOT NULL, "
    "position INTEGER NOT NULL)";
constexpr const char* positionIndex =
    "CREATE INDEX attributes_by_position ON attributes (position)";
constexpr const char* removalsTable =
    "CREATE TABLE removals (position INTEGER PRIMARY KEY, kind INTEGER NOT NULL, path BLOB NOT "
    "NULL)";
constexpr const char* removalsIndex =
    "CREATE UNIQUE INDEX removals_by_path ON removals (kind, path)";
constexpr const char* keyCheckName = "key check";
constexpr const char* feedForgottenName = "feed forgotten";

// The schema of a layout as examine() reads it: type|name|table|sql, by name, one per line.
std::string layoutSchema(long layout) {
  std::string keyed = std::string("table|attributes|attributes|") + keyedAttributesTable;
  const std::string settings = std::string("table|settings|settings|") + settingsTable;
  switch (layout) {
    case 0:
      return keyed;
    case 1:
      return keyed + "\n" + settings;
    case 4:
      return std::string("table|attributes|attributes|") + fedAttributesTable +
             "\nindex|attributes_by_path|attributes|" + attributesIndex +
             "\nindex|attributes_by_position|attributes|" + positionIndex +
             "\ntable|removals|removals|" + removalsTable + "\nindex|removals_by_path|removals|" +
             removalsIndex + "\n" + settings;
    default: {
      const std::string attributes = std::string("table|attributes|attributes|") + attributesTable +
                                     "\nindex|attributes_by_path|attributes|" + attributesIndex +
                                     "\n";
      if (layout == 2) {
        return attributes + settings;
      }
      return attributes + "table|changes|changes|" + changesTable + "\n" + settings;
    }
  }
}

// Resets a statement and clears its bindings on every way out.
struct Reset {
  sqlite3_stmt* statement;
  ~Reset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

// The bytes of column `index` of the row `statement` stands on; a NULL is the empty string.
std::string columnBytes(sqlite3_stmt* statement, int index) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, index));
  return std::string(data != nullptr ? data : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

// Runs `attempt` until it answers something other than busy or the busy timeout has passed.
// Switching the journal mode, and reading the schema while another connection creates it, can
// answer busy without waiting for the busy handler.
template <typename Attempt>
int retryBusy(Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + busyTimeout();
  int result = attempt();
  while ((result & 0xff) == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(retryLockEvery);
    result = attempt();
  }
  return result;
}

// Runs `sql`, handing the values of each row it gives to `onRow`. An exception must not pass
// through SQLite's own frames, which would leave its statement, and so the connection, never
// finalised: one raised by `onRow` stops the statement and is raised again once SQLite returns.
template <typename OnRow>
int runForRows(sqlite3* db, const char* sql, OnRow onRow) {
  struct Rows {
    OnRow& onRow;
    std::exception_ptr error;
  } rows{onRow, nullptr};
  const int result = sqlite3_exec(
      db, sql,
      [](void* target, int, char** values, char**) {
        auto& given = *static_cast<Rows*>(target);
        try {
          given.onRow(values);
          return 0;
        } catch (...) {
          given.error = std::current_exception();
          return 1;
        }
      },
      &rows, nullptr);
  if (rows.error != nullptr) {
    std::rethrow_exception(rows.error);
  }
  return result;
}

// SQLite's memory statistics take one global mutex on every allocation, which serialises the
// connections of many threads, so they are turned off. A host program that started SQLite before
// the first connection keeps its own setting (the call is then refused, harmlessly); one that
// starts it later sees no memory statistics.
void configureSqlite() {
  static const int configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  static_cast<void>(configured);
}

[[noreturn]] void refuse(const std::string& file, const std::string& why) {
  throw StoreError("persist: the store " + printable(file) + " is refused: " + why +
                   "; it was left as it was");
}

[[noreturn]] void refuseForeign(const std::string& file) {
  refuse(file, "it is not a store of attributes but another program's database");
}

[[noreturn]] void refuseNewer(const std::string& file, long layout) {
  refuse(file, "it was made by a newer release (layout version " + std::to_string(layout) +
                   "; this one knows versions up to " + std::to_string(currentLayout) + ")");
}

[[noreturn]] void movedWhileInUse(const std::string& file) {
  throw StoreError("persist: the store " + printable(file) +
                   " was moved or deleted while in use; nothing was written");
}

// Reads the header of `file`, open at `descriptor`, before SQLite opens it, so that a file that is
// plainly not a store is refused before SQLite, reading it, could roll back its journal or
// checkpoint its log into it.
void examineHeader(int descriptor, const std::string& file) {
  unsigned char header[100];
  const ssize_t got = ::pread(descriptor, header, sizeof header, 0);
  if (got < 0) {
    const std::string error = systemError();
    throw StoreError("persist: cannot read the store " + printable(file) + ": " + error);
  }
  if (got == 0) {
    return;  // an empty file, which becomes a store
  }
  if (got != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header, "SQLite format 3", 16) != 0) {
    refuse(file, "it is not a database");
  }
  const auto number = [&header](int at) {
    return static_cast<long>(static_cast<std::int32_t>(
        static_cast<std::uint32_t>(header[at]) << 24 |
        static_cast<std::uint32_t>(header[at + 1]) << 16 |
        static_cast<std::uint32_t>(header[at + 2]) << 8 | header[at + 3]));
  };
  const long id = number(68);
  // A database that never held a table (schema cookie 0), unmarked: a store whose making was cut
  // short before its first table, whatever its header's journal mode; there is nothing to keep.
  if (id == 0 && number(40) == 0 && number(60) == 0) {
    return;
  }
  // A store always keeps a write-ahead log (read and write versions 2).
  if ((id != 0 && id != applicationId) || header[18] != 2 || header[19] != 2) {
    refuseForeign(file);
  }
  if (id == applicationId && number(60) > currentLayout) {
    refuseNewer(file, number(60));
  }
}

// SQLite plays a hot rollback journal back into the file on its first read: one with content that
// no process is writing through, as none holds the lock a writer of the file takes. A store keeps a
// write-ahead log, so such a journal is another program's; a journal comes and goes only while a
// store is first made, by the process making it. `descriptor` is open on `file`, and no connection
// of this process has it open.
void refuseHotJournal(const OwnerFolder& folder, const std::string& entry, int descriptor) {
  const std::string journal = entry + "-journal";
  struct stat before {};
  if (!entryStatus(folder, journal, "the store's journal", before) || before.st_size == 0) {
    return;
  }
  constexpr off_t reservedByte = 0x40000001;  // SQLite's lock of a writer, past the pending byte
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = reservedByte;
  lock.l_len = 1;
  if (::fcntl(descriptor, F_GETLK, &lock) != 0) {
    const std::string error = systemError();
    throw StoreError("persist: cannot examine the locks of the store " +
                     printable(folder.pathOf(entry)) + ": " + error);
  }
  // The same journal, still with content, after a moment when no writer held the lock.
  struct stat after {};
  if (lock.l_type == F_UNLCK && entryStatus(folder, journal, "the store's journal", after) &&
      after.st_ino == before.st_ino && after.st_size != 0) {
    refuse(folder.pathOf(entry), "it has the rollback journal of an unfinished transaction");
  }
}

// The database files that the DatabaseFiles of this process hold, by device and inode, with how
// many hold each. Never destroyed: a store may close during the process's exit, after the
// destructors of statics have run.
struct HeldFiles {
  std::mutex mutex;
  std::map<std::pair<dev_t, ino_t>, int> holders;
};

HeldFiles& heldFiles() {
  static auto* held = new HeldFiles;
  return *held;
}

}  // namespace

DatabaseFile::DatabaseFile(const std::string& name)
    : folder_(OwnerFolder::open(name, storeWhat, true, false)),
      entry_(entryOf(name)),
      name_(folder_->pathOf(entry_)) {
  if (::access(folder_->pinnedName(".").c_str(), F_OK) != 0) {
    const std::string error = systemError();
    throw StoreError("persist: the store " + printable(name_) +
                     " is reached through /proc/self/fd, which cannot be used here: " + error);
  }
  HeldFiles& held = heldFiles();
  const std::lock_guard<std::mutex> guard(held.mutex);
  for (const char* journal : {"-wal", "-shm", "-journal"}) {
    checkNoStranger(*folder_, entry_ + journal, "the store's journal");
  }
  WriterLock::check(*folder_, entry_ + lockSuffix);
  struct stat status {};
  if (entryStatus(*folder_, entry_, storeWhat, status) &&
      held.holders.count({status.st_dev, status.st_ino}) != 0) {
    requireOwnerFile(status, name_, storeWhat);
  } else {
    // SQLite gives its journals the mode of this file.
    const OwnerFile opened = openOwnerFile(*folder_, entry_, storeWhat);
    status = opened.status;
    try {
      examineHeader(opened.descriptor, name_);
      refuseHotJournal(*folder_, entry_, opened.descriptor);
    } catch (...) {
      ::close(opened.descriptor);
      throw;
    }
    ::close(opened.descriptor);
  }
  device_ = status.st_dev;
  inode_ = status.st_ino;
  ++held.holders[{device_, inode_}];
}

DatabaseFile::~DatabaseFile() {
  HeldFiles& held = heldFiles();
  const std::lock_guard<std::mutex> guard(held.mutex);
  const auto holder = held.holders.find({device_, inode_});
  if (--holder->second == 0) {
    held.holders.erase(holder);
  }
}

std::string DatabaseFile::pinnedName() const { return folder_->pinnedName(entry_); }

// Opened once a connection has found the file to be a store, so that a refused one is left
// without it.
WriterLock& DatabaseFile::writers() {
  if (writers_ == nullptr) {
    writers_ = std::make_unique<WriterLock>(*folder_, entry_ + lockSuffix);
  }
  return *writers_;
}

void DatabaseFile::makeDurable() {
  if (!durable_) {
    folder_->syncWay();
    durable_ = true;
  }
}

bool DatabaseFile::isStillThere() const {
  struct stat status {};
  return ::fstatat(folder_->descriptor(), entry_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         status.st_dev == device_ && status.st_ino == inode_;
}

bool DatabaseFile::isAtItsName() const {
  struct stat status {};
  return ::lstat(name_.c_str(), &status) == 0 && status.st_dev == device_ &&
         status.st_ino == inode_;
}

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

Connection::Connection(const DatabaseFile& file) : file_(file.name()) {
  busyTimeout();  // a bad setting is refused here, never in the busy handler
  configureSqlite();
  // Not SQLITE_OPEN_CREATE: the store makes the file itself, owner-only. The name is absolute,
  // so SQLite never reads it as a URI or as ":memory:"; it leads through the checked folder.
  const int opened = sqlite3_open_v2(file.pinnedName().c_str(), &db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, folderVfs());
  if (opened != SQLITE_OK) {
    const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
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
    // Nothing below changes the file until it is known to be empty or ours; a file that is
    // refused is closed without a checkpoint of its write-ahead log.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    layout_ = examine();
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
    // An empty file turns to the write-ahead log in a transaction of its own, which would keep a
    // rollback journal beside the file: a journal that a power cut left there would have the
    // new store refused. There is nothing yet for a journal to keep. One try: a file that another
    // process has turned to the log already refuses, as busy, to leave it, and keeps it.
    if (layout_ == emptyFile) {
      sqlite3_exec(db_, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    }
    const std::string mode = single("PRAGMA journal_mode=WAL");
    if (mode != "wal") {
      refuse(file_, "it cannot use a write-ahead journal (its journal mode stays '" + mode + "')");
    }
    execute("PRAGMA synchronous=FULL");
    // A removed or replaced value's bytes are overwritten in the file, not left in free space.
    execute("PRAGMA secure_delete=ON");
    // The log starts again after each checkpoint; a large transaction would otherwise leave it
    // at its size until the last connection closes.
    execute("PRAGMA journal_size_limit=4194304");
    prepare(begin_, "BEGIN IMMEDIATE");
    prepare(commit_, "COMMIT");
    prepare(rollback_, "ROLLBACK");
    prepare(markedLayout_, "PRAGMA user_version");
    if (layout_ == emptyFile) {
      createSchema();
    }
    // The reads hold for every layout; the writes are prepared once the file has the current one.
    prepare(get_, "SELECT value FROM attributes WHERE kind = ?1 AND path = ?2");
    prepare(anySecret_, "SELECT path, value FROM attributes WHERE kind = 1 LIMIT 1");
    prepare(listFrom_, "SELECT path FROM attributes WHERE kind = ?1 AND path >= ?2 ORDER BY path");
    prepare(listBetween_,
            "SELECT path FROM attributes WHERE kind = ?1 AND path >= ?2 AND path < ?3 ORDER BY "
            "path");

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

long Connection::examine() {
  // One statement, so that the mark and the tables are read from one snapshot of the file.
  struct Header {
    std::string id, version, schema;
  } header;
  const int result = retryBusy([&] {
    return runForRows(
        db_,
        "SELECT (SELECT application_id FROM pragma_application_id), "
        "(SELECT user_version FROM pragma_user_version), "
        "(SELECT group_concat(type || '|' || name || '|' || tbl_name || '|' || ifnull(sql, ''), "
        "char(10)) FROM (SELECT * FROM sqlite_schema ORDER BY name))",
        [&header](char** values) {
          header = {values[0], values[1], values[2] != nullptr ? values[2] : ""};
        });
  });
  if (result != SQLITE_OK) {
    fail("cannot read");
  }
  const long id = std::stol(header.id);
  const long version = std::stol(header.version);
  const std::string& schema = header.schema;
  if (id == 0 && version == 0) {
    if (schema.empty()) {
      return emptyFile;
    }
    if (schema == layoutSchema(0)) {
      return 0;
    }
  } else if (id == applicationId) {
    if (version > currentLayout) {
      refuseNewer(file_, version);
    }
    if (version > 0 && schema == layoutSchema(version)) {
      return version;
    }
    refuse(file_, "it carries the mark of a store but not its tables");
  }
  refuseForeign(file_);
}

void Connection::createSchema() {
  Transaction transaction(*this);  // examines the file again under the write lock
  if (layout_ == emptyFile) {
    execute(fedAttributesTable);
    execute(attributesIndex);
    execute(positionIndex);
    execute(removalsTable);
    execute(removalsIndex);
    execute(settingsTable);
    mark();
  }
  transaction.commit();
}

// Brings a store of an older layout to the current one, inside the write transaction, so that an
// interrupted upgrade leaves the older layout.
void Connection::upgrade() {
  if (layout_ < 2) {
    execute("ALTER TABLE attributes RENAME TO attributes_before", "cannot upgrade");
    execute(attributesTable, "cannot upgrade");
    execute(
        "INSERT INTO attributes (kind, path, value) SELECT kind, path, value FROM "
        "attributes_before",
        "cannot upgrade");
    execute("DROP TABLE attributes_before", "cannot upgrade");
    execute(attributesIndex, "cannot upgrade");
  }
  if (layout_ < 1) {
    execute(settingsTable, "cannot upgrade");
  }
  if (layout_ < 3) {
    execute(changesTable, "cannot upgrade");
  }
  if (layout_ < 4) {
    moveFeedIntoAttributes();
  }
  mark();
}

// Layout 3 to 4: each attribute gets the position of its newest change in the feed (0 if the feed
// no longer holds one), and each path whose newest change is a removal a row among the removals.
// The newest position stays, and a position before the feed's oldest change still answers
// FeedGap, so every reader's saved position keeps its meaning.
void Connection::moveFeedIntoAttributes() {
  for (const char* sql : {
           "ALTER TABLE attributes RENAME TO attributes_before",
           fedAttributesTable,
           "INSERT INTO attributes (kind, path, value, position) SELECT a.kind, a.path, a.value, "
           "ifnull(c.position, 0) FROM attributes_before a LEFT JOIN (SELECT kind, path, "
           "max(position) AS position FROM changes GROUP BY kind, path) c ON c.kind = a.kind AND "
           "c.path = a.path",
           removalsTable,
           "INSERT INTO removals (position, kind, path) SELECT max(position), kind, path FROM "
           "changes c WHERE NOT EXISTS (SELECT 1 FROM attributes_before a WHERE a.kind = c.kind "
           "AND a.path = c.path) GROUP BY kind, path",
           "INSERT INTO settings (name, value) SELECT 'feed forgotten', ifnull(min(position), 1) "
           "- 1 FROM changes",
           "DROP TABLE changes",
           "DROP TABLE attributes_before",
           attributesIndex,
           positionIndex,
           removalsIndex,
       }) {
    execute(sql, "cannot upgrade");
  }
}

void Connection::mark() {
  execute(("PRAGMA application_id=" + std::to_string(applicationId)).c_str());
  execute(("PRAGMA user_version=" + std::to_string(currentLayout)).c_str());
  layout_ = currentLayout;
}

Connection::Transaction::Transaction(Connection& connection)
    : connection_(connection), layoutBefore_(connection.layout_) {
  connection_.step(connection_.begin_.get(), "cannot write to");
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

// The layout version the file's header carries now.
long Connection::markedLayout() {
  sqlite3_stmt* statement = markedLayout_.get();
  const Reset reset{statement};
  if (!stepToRow(statement)) {
    fail("cannot read");
  }
  return sqlite3_column_int64(statement, 0);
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
  const std::string message = sqlite3_errmsg(connection_.db_);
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
  check(sqlite3_bind_int(statement, 1, kind == Kind::secret ? 1 : 0));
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
  return true;
}

// The index begins with two copies of its header, the second written first by a committing
// writer: a reader that finds them equal holds a whole header, as SQLite's own readers do; its
// loads of the first copy come before those of the second. The mapping is SQLite's, of the shared
// file it opened with the log; it stays until the connection closes. Asked for without growing
// it, so that this never makes or extends the file.
std::optional<LogVersion> Connection::logVersion() const {
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  constexpr int indexRegionBytes = 32768;  // the size SQLite maps the index in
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
  sqlite3_stmt* statement = bound.empty() ? listFrom_.get() : listBetween_.get();
  const Reset reset{statement};
  bindPath(statement, kind, prefix);
  if (!bound.empty()) {
    check(sqlite3_bind_blob64(statement, 3, bound.data(), bound.size(), SQLITE_STATIC));
  }
  std::vector<std::string> paths;
  while (stepToRow(statement)) {
    paths.push_back(columnBytes(statement, 0));
  }
  return paths;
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
                             "SELECT position, kind, path, 0, CASE WHEN kind = 0 THEN value END "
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
      change.kind = sqlite3_column_int(statement, 1) == 1 ? Kind::secret : Kind::plain;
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

void Connection::truncateLog() noexcept {
  sqlite3_busy_handler(db_, nullptr, nullptr);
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
  sqlite3_stmt* statement = anySecret_.get();
  const Reset reset{statement};
  if (!stepToRow(statement)) {
    return std::nullopt;
  }
  return std::make_pair(columnBytes(statement, 0), columnBytes(statement, 1));
}

// The first column of the first row `sql` gives, as text.
std::string Connection::single(const char* sql) {
  std::string value;
  const int result = retryBusy([&] {
    return runForRows(db_, sql,
                      [&value](char** values) { value = values[0] != nullptr ? values[0] : ""; });
  });
  if (result != SQLITE_OK) {
    fail("cannot read");
  }
  return value;
}

void Connection::execute(const char* sql, const char* what) {
  if (retryBusy([&] { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }) != SQLITE_OK) {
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
    const std::string message = sqlite3_errmsg(db_);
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

void Connection::fail(const char* what) { fail(what, sqlite3_errmsg(db_)); }

void Connection::fail(const char* what, const std::string& message) {
  throw StoreError(std::string("persist: ") + what + " the store " + printable(file_) + ": " +
                   message);
}

}  // namespace persist
