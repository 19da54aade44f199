// A database file written by hand with raw sqlite3 calls and the store's settings: the baseline
// of the durable store's benchmarks, shared by the benchmark program and its writer processes.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// A database file by hand, with the store's settings. A store's file is read, listed and filled
// as the store keeps it; a new file gets the attributes as a store without a change feed keeps
// them, (kind, path, value) unique on (kind, path), and is set by hand. A failed call ends the
// program, so a baseline never times a statement that did nothing.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& file) {
    check(sqlite3_open_v2(file.c_str(), &db_,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          nullptr));
    sqlite3_busy_timeout(db_, 30000);
    execute(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON; "
        "PRAGMA journal_size_limit=4194304; "
        "CREATE TABLE IF NOT EXISTS attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, "
        "value BLOB NOT NULL); "
        "CREATE UNIQUE INDEX IF NOT EXISTS attributes_by_path ON attributes (kind, path)");
    prepare("SELECT value FROM attributes WHERE kind = ?1 AND path = ?2", &get_);
    prepare(
        "INSERT INTO attributes (kind, path, value) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (kind, path) DO UPDATE SET value = excluded.value",
        &set_);
    prepare("BEGIN IMMEDIATE", &begin_);
    prepare("COMMIT", &commit_);
    prepare("SELECT path FROM attributes WHERE kind = 0 AND path >= ?1 AND path < ?2 ORDER BY path",
            &list_);
  }
  ~RawDatabase() {
    for (sqlite3_stmt* statement : {get_, set_, begin_, commit_, list_}) {
      sqlite3_finalize(statement);
    }
    sqlite3_close(db_);
  }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  std::string get(const std::string& path) {
    sqlite3_bind_int(get_, 1, 0);
    sqlite3_bind_blob64(get_, 2, path.data(), path.size(), SQLITE_STATIC);
    std::string value;
    if (sqlite3_step(get_) == SQLITE_ROW) {
      value.assign(static_cast<const char*>(sqlite3_column_blob(get_, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(get_, 0)));
    }
    sqlite3_reset(get_);
    return value;
  }

  // A set of a file without the feed, in a transaction of its own, as the store commits one.
  void setInTransaction(const std::string& path, const std::string& value) {
    run(begin_);
    sqlite3_bind_int(set_, 1, 0);
    sqlite3_bind_blob64(set_, 2, path.data(), path.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(set_, 3, value.data(), value.size(), SQLITE_STATIC);
    run(set_);
    run(commit_);
  }

  // The plain paths from `from` up to `to`, in byte order.
  std::vector<std::string> list(const std::string& from, const std::string& to) {
    sqlite3_bind_blob64(list_, 1, from.data(), from.size(), SQLITE_STATIC);
    sqlite3_bind_blob64(list_, 2, to.data(), to.size(), SQLITE_STATIC);
    std::vector<std::string> paths;
    while (sqlite3_step(list_) == SQLITE_ROW) {
      paths.emplace_back(static_cast<const char*>(sqlite3_column_blob(list_, 0)),
                         static_cast<std::size_t>(sqlite3_column_bytes(list_, 0)));
    }
    sqlite3_reset(list_);
    return paths;
  }

  // Adds `count` plain attributes PREFIX0 ... to a store's file in one transaction, a fast way to
  // a large store. Their position is 0, as for attributes whose change the feed no longer holds.
  void fill(long count, const std::string& prefix = "fill/") {
    execute(("BEGIN; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(count - 1) +
             ") INSERT OR REPLACE INTO attributes (kind, path, value, position) SELECT 0, CAST('" +
             prefix + "' || i AS BLOB), CAST('value ' || i AS BLOB), 0 FROM n; COMMIT")
                .c_str());
  }

 private:
  void check(int result) {
    if (result != SQLITE_OK) {
      std::fprintf(stderr, "raw sqlite3: %s\n", sqlite3_errmsg(db_));
      std::abort();
    }
  }
  void execute(const char* sql) {
    check(retriedWhileBusy([&] { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }));
  }
  void prepare(const char* sql, sqlite3_stmt** statement) {
    check(sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, statement, nullptr));
  }
  // Steps a statement that gives no rows.
  void run(sqlite3_stmt* statement) {
    const int result = retriedWhileBusy([statement] {
      const int stepped = sqlite3_step(statement);
      sqlite3_reset(statement);
      return stepped == SQLITE_DONE ? SQLITE_OK : stepped;
    });
    check(result);
  }
  // Runs `attempt` again while it answers busy, for 30 s at most: beside writers of other
  // processes, switching to the log or beginning a transaction can answer busy at once, without
  // waiting in the busy handler.
  template <typename Attempt>
  static int retriedWhileBusy(Attempt attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int result = attempt();
    while (result == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      result = attempt();
    }
    return result;
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* get_ = nullptr;
  sqlite3_stmt* set_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  sqlite3_stmt* list_ = nullptr;
};

}  // namespace bench
