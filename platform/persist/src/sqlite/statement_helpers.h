// Small helpers around SQLite's statements that the durable store's connection uses.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <string>
#include <thread>

#include "writer_lock.h"

namespace persist {

// How often a connection tries again for a lock that another process holds.
constexpr std::chrono::microseconds retryLockEvery{100};

// Resets a statement and clears its bindings on every way out.
struct Reset {
  sqlite3_stmt* statement;
  ~Reset() {
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
  }
};

// The bytes of column `index` of the row `statement` stands on; a NULL is the empty string.
inline std::string columnBytes(sqlite3_stmt* statement, int index) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(statement, index));
  return std::string(data != nullptr ? data : "",
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

// Runs `attempt` until it answers something other than busy or `longest` has passed. Switching
// the journal mode, and reading the schema while another connection creates it, can answer busy
// without waiting for the busy handler.
template <typename Attempt>
int retryBusy(Attempt attempt, std::chrono::milliseconds longest) {
  const auto deadline = std::chrono::steady_clock::now() + longest;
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

}  // namespace persist
