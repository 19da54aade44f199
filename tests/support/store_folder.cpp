// The store folder of the durable-store tests.
#include "store_folder.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vimo_test {

// Looks at a store from outside the code under test and gives that store a place to live. Each SQL
// helper opens and closes an SQLite connection of its own; toOlderLayout() only composes a script
// and hands it to runSql(). SetUp() fills `folder` and `location`, which settings() and query()
// then read, and it makes the top folder alone, not data/ or config/.
std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

unsigned fileMode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777u;
}

void runSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// Layout 3 is taken as well: 0 and 1 key the table itself, 2 and 3 use a separate unique index,
// and 3 adds an empty `changes`.
void toOlderLayout(const std::string& path, int layout) {
  std::string sql =
      "BEGIN; DELETE FROM settings WHERE name IN ('feed end', 'feed forgotten'); ALTER TABLE "
      "attributes RENAME TO newer; ";
  sql += layout < 2 ? "CREATE TABLE attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, value "
                      "BLOB NOT NULL, PRIMARY KEY (kind, path)) WITHOUT ROWID; "
                    : "CREATE TABLE attributes (kind INTEGER NOT NULL, path BLOB NOT NULL, value "
                      "BLOB NOT NULL); ";
  // The older column is NOT NULL, so a row whose value is NULL must stay behind or the copy fails.
  sql +=
      "INSERT INTO attributes SELECT kind, path, value FROM newer WHERE value IS NOT NULL; DROP "
      "TABLE newer; ";
  // Comes after the drop: an index follows its renamed table, and its name is free only once that
  // table is gone.
  if (layout >= 2) {
    sql += "CREATE UNIQUE INDEX attributes_by_path ON attributes (kind, path); ";
  }
  if (layout == 3) {
    sql +=
        "CREATE TABLE changes (position INTEGER PRIMARY KEY, kind INTEGER NOT NULL, path BLOB NOT "
        "NULL, removed INTEGER NOT NULL, value BLOB NOT NULL); ";
  }
  sql += layout == 0 ? "DROP TABLE settings; PRAGMA application_id=0; PRAGMA user_version=0"
                     : "PRAGMA user_version=" + std::to_string(layout);
  runSql(path, sql + "; COMMIT");
}

void StoreFolderTest::SetUp() {
  std::string pattern = ::testing::TempDir() + "vimo-store-XXXXXX";
  // mkdtemp() writes the real name over the X's in place.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  folder = pattern;
  location = {folder + "/data/attributes.db", folder + "/config/secret.key"};
}

void StoreFolderTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

ChildOptions StoreFolderTest::settings() const {
  return {{std::string(persist::storeVariable) + "=" + location.database,
           std::string(persist::keyFileVariable) + "=" + location.keyFile},
          "",
          ""};
}

std::string StoreFolderTest::query(const std::string& sql) const {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(location.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  std::string result;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* target, int, char** values, char**) {
        *static_cast<std::string*>(target) = values[0] != nullptr ? values[0] : "";
        // Non-zero stops sqlite3_exec() after the first row with SQLITE_ABORT, so its result is
        // not checked; an SQL error therefore also gives "".
        return 1;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

}  // namespace vimo_test
