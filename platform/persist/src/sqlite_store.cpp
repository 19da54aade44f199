// The durable store on SQLite.
#include "persist/sqlite_store.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "owner_files.h"
#include "secret_box.h"

namespace persist {
namespace {

// Bounds both SQLite's own wait for a lock and the retries of execute(). A retry begun just before
// the deadline may itself wait this long, so a set-up statement can take nearly twice the time.
constexpr int busyTimeoutMs = 30000;

// An unset variable and an empty one look the same to the callers.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// $XDG_<kind>_HOME, else ~/<fallback>, as the XDG base directory rules say.
std::string userFolder(const char* variable, const char* fallback) {
  std::string folder = environment(variable);
  // A relative path counts as unset, and the folder under HOME is used instead.
  if (!folder.empty() && folder.front() == '/') {
    return folder;
  }
  const std::string home = environment("HOME");
  if (home.empty()) {
    throw StoreError(std::string("persist: neither ") + variable +
                     " nor HOME is set, so the store has no place");
  }
  return home + "/" + fallback;
}

// One database connection with its two prepared statements; used by one thread at a time.
class Connection {
 public:
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's lock on the connection, so two threads must never be
  // inside one at once; the lease in SqliteStore::Impl sees to that.
  explicit Connection(std::string file) : file_(std::move(file)) {
    const int opened =
        sqlite3_open_v2(file_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (opened != SQLITE_OK) {
      // A failed open usually still yields a handle, which holds the message and must be closed;
      // it is null only when memory ran out. The message is copied first, as closing frees it.
      const std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
      sqlite3_close(db_);
      throw StoreError("persist: cannot open the store " + file_ + ": " + message);
    }
    try {
      sqlite3_busy_timeout(db_, busyTimeoutMs);
      // With a write-ahead log, readers go on while another connection writes; FULL below syncs
      // that log at each commit, so a finished write survives a power loss.
      execute("PRAGMA journal_mode=WAL");
      execute("PRAGMA synchronous=FULL");
      execute(
          "CREATE TABLE IF NOT EXISTS attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, "
          "value BLOB NOT NULL, PRIMARY KEY (kind, path)) WITHOUT ROWID");
      get_ = prepare("SELECT value FROM attributes WHERE kind = ?1 AND path = ?2");
      set_ = prepare(
          "INSERT INTO attributes (kind, path, value) VALUES (?1, ?2, ?3) "
          "ON CONFLICT (kind, path) DO UPDATE SET value = excluded.value");
    } catch (...) {
      // The destructor does not run when a constructor throws, so what was opened so far is
      // released here.
      close();
      throw;
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Leaves `value` untouched and returns false if there is no row.
  bool get(Kind kind, const std::string& path, std::string& value) {
    // Stands before the binding so that a failed bind is cleared too. Without the reset, the
    // finished read would keep its snapshot open, and the log could not be fully checkpointed.
    const Reset reset{get_};
    bindKey(get_, kind, path);
    const int step = sqlite3_step(get_);
    if (step == SQLITE_DONE) {
      return false;
    }
    if (step != SQLITE_ROW) {
      fail("cannot read from");
    }
    // SQLite returns null for an empty blob, hence the "" below. The bytes belong to the statement
    // and must be copied before the reset.
    const auto* data = static_cast<const char*>(sqlite3_column_blob(get_, 0));
    value.assign(data != nullptr ? data : "",
                 static_cast<std::size_t>(sqlite3_column_bytes(get_, 0)));
    return true;
  }

  void set(Kind kind, const std::string& path, const std::string& value) {
    const Reset reset{set_};
    bindKey(set_, kind, path);
    // SQLITE_STATIC makes no copy: `value` must stay unchanged until the step is over, and the
    // reset drops the pointer before the caller can free it.
    check(sqlite3_bind_blob64(set_, 3, value.data(), value.size(), SQLITE_STATIC));
    // No transaction is open around the statement, so it commits by itself, and SQLITE_DONE means
    // the value is written.
    if (sqlite3_step(set_) != SQLITE_DONE) {
      fail("cannot write to");
    }
  }

 private:
  // Clears a statement's bindings and state on every way out.
  struct Reset {
    sqlite3_stmt* statement;
    ~Reset() {
      sqlite3_reset(statement);
      sqlite3_clear_bindings(statement);
    }
  };

  void bindKey(sqlite3_stmt* statement, Kind kind, const std::string& path) {
    // These numbers are stored in the file, so changing them would make existing rows unreachable.
    // One path can hold a plain and a secret value side by side.
    check(sqlite3_bind_int(statement, 1, kind == Kind::secret ? 1 : 0));
    // A blob with its length, so a zero byte is an ordinary byte; data() is never null, so the
    // empty path is an empty blob, not NULL.
    check(sqlite3_bind_blob64(statement, 2, path.data(), path.size(), SQLITE_STATIC));
  }

  // Runs a statement of the set-up. Switching the journal mode, and the first creation of the
  // table while other connections open the same new file, can answer "busy" without waiting for
  // the busy timeout, so those answers are retried here until the timeout has passed.
  void execute(const char* sql) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(busyTimeoutMs);
    int result = SQLITE_OK;
    while ((result = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)) == SQLITE_BUSY &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (result != SQLITE_OK) {
      fail("cannot prepare");
    }
  }

  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK) {
      fail("cannot prepare");
    }
    return statement;
  }

  void check(int result) {
    if (result != SQLITE_OK) {
      fail("cannot use");
    }
  }

  // The message is built before the throw unwinds, while the connection is still open and not yet
  // reset.
  [[noreturn]] void fail(const char* what) {
    throw StoreError(std::string("persist: ") + what + " the store " + file_ + ": " +
                     sqlite3_errmsg(db_));
  }

  // Statements go first, since sqlite3_close refuses a connection that still has some. Null
  // handles are harmless, so this also serves a half-built connection.
  void close() {
    sqlite3_finalize(get_);
    sqlite3_finalize(set_);
    sqlite3_close(db_);
    get_ = set_ = nullptr;
    db_ = nullptr;
  }

  std::string file_;  // named in every error
  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
};

}  // namespace

SqliteLocation SqliteLocation::fromEnvironment() {
  SqliteLocation location;
  location.database = environment(storeVariable);
  if (location.database.empty()) {
    location.database = userFolder("XDG_DATA_HOME", ".local/share") + "/vimo/attributes.db";
  }
  location.keyFile = environment(keyFileVariable);
  if (location.keyFile.empty()) {
    location.keyFile = userFolder("XDG_CONFIG_HOME", ".config") + "/vimo/secret.key";
  }
  return location;
}

// The pool grows to the largest number of calls that ran at once, and its connections close only
// with the store.
struct SqliteStore::Impl {
  // A connection lent to one call and given back to the pool afterwards.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl), connection_(impl.take()) {}
    // Runs after a failed call too; the statements were reset on the way out, so the connection
    // can be lent again.
    ~Lease() { impl_.giveBack(std::move(connection_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection* operator->() const { return connection_.get(); }

   private:
    Impl& impl_;
    std::unique_ptr<Connection> connection_;
  };

  // The lock covers only the look into the pool: opening can be slow, and other calls go on
  // meanwhile.
  std::unique_ptr<Connection> take() {
    {
      const std::lock_guard<std::mutex> guard(poolMutex);
      if (!idle.empty()) {
        auto connection = std::move(idle.back());
        idle.pop_back();
        return connection;
      }
    }
    // The order matters: the folders must exist before the file, and the file before SQLite opens
    // it, or SQLite would create it with its default permissions.
    createOwnerFolders(location.database);
    createOwnerFile(location.database);  // owner-only; SQLite gives its -wal and -shm the same mode
    return std::make_unique<Connection>(location.database);
  }

  void giveBack(std::unique_ptr<Connection> connection) {
    const std::lock_guard<std::mutex> guard(poolMutex);
    idle.push_back(std::move(connection));
  }

  // The key file is first used when a secret is, so plain values do not need it. If that fails,
  // the pointer stays null and the next call tries again. The box is never replaced, so the
  // reference outlives the lock.
  const SecretBox& secrets() {
    const std::lock_guard<std::mutex> guard(secretsMutex);
    if (secretBox == nullptr) {
      secretBox = std::make_unique<SecretBox>(location.keyFile);
    }
    return *secretBox;
  }

  SqliteLocation location;
  std::mutex poolMutex;
  std::vector<std::unique_ptr<Connection>> idle;
  std::mutex secretsMutex;
  std::unique_ptr<SecretBox> secretBox;
};

// Opens nothing yet; a database that cannot be used shows at the first lease.
SqliteStore::SqliteStore(SqliteLocation location) : impl_(std::make_unique<Impl>()) {
  impl_->location = std::move(location);
}

SqliteStore::~SqliteStore() = default;

const SqliteLocation& SqliteStore::location() const { return impl_->location; }

// Taking a lease opens the database if no connection is idle, so a bad location raises here, and
// the connection then waits in the pool.
void SqliteStore::registerClient(const std::string&) { const Impl::Lease lease(*impl_); }

void SqliteStore::unregisterClient() {}

std::string SqliteStore::get(Kind kind, const std::string& path, bool& found) {
  std::string stored;
  {
    const Impl::Lease lease(*impl_);
    found = lease->get(kind, path, stored);
  }
  if (!found || kind == Kind::plain) {
    return stored;
  }
  // The connection is already back in the pool, so decrypting keeps no other call from it.
  return impl_->secrets().open(path, stored);
}

bool SqliteStore::set(Kind kind, const std::string& path, const std::string& value) {
  // Sealing comes before the lease, so a failure with the key leaves the database untouched.
  const std::string sealed = kind == Kind::secret ? impl_->secrets().seal(path, value) : "";
  const Impl::Lease lease(*impl_);
  lease->set(kind, path, kind == Kind::secret ? sealed : value);
  return true;
}

}  // namespace persist
