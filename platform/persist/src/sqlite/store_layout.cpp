// The layouts of the durable store's database, how a connection tells them apart, and the
// upgrades from each older one to the current one.
#include "store_layout.h"

#include <sqlite3.h>

#include <string>

#include "persist/store.h"
#include "sqlite_connection.h"
#include "statement_helpers.h"

namespace persist {
namespace {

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

}  // namespace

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

long Connection::examine() {
  // The mark and the tables from one snapshot of the file: one read transaction, the caller's if
  // one is open. Plain pragmas: their table-valued forms declare a virtual table each, a cost
  // that every process's first read would pay.
  struct OwnRead {
    sqlite3* db;
    bool own = sqlite3_get_autocommit(db) != 0;
    // Ends it, after the error that ended a try was read: it wrote nothing.
    void end() const {
      if (own && sqlite3_get_autocommit(db) == 0) {
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      }
    }
    ~OwnRead() { end(); }
  } transaction{db_};
  struct Header {
    std::string id, version, schema;
  } header;
  int rows = 0;
  const auto onRow = [this, &header, &rows](char** values) {
    // A subquery that runs out of memory gives NULL without an error.
    const bool noSchema = rows == 2 && values[1] != nullptr && std::string(values[1]) == "0";
    if (values[0] == nullptr && !noSchema) {
      throw StoreError("persist: cannot read the store " + printable(file_) + ": out of memory");
    }
    std::string* const fields[] = {&header.id, &header.version, &header.schema};
    if (rows < 3) {  // one row of each statement
      *fields[rows++] = values[0] != nullptr ? values[0] : "";
    }
  };
  const int result = retryBusy(
      [&] {
        transaction.end();  // a try that met a busy file left it open
        rows = 0;
        if (transaction.own) {
          const int begun = sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr);
          if (begun != SQLITE_OK) {
            return begun;
          }
        }
        return runForRows(db_,
                          "PRAGMA application_id; PRAGMA user_version; "
                          "SELECT (SELECT group_concat(type || '|' || name || '|' || tbl_name || "
                          "'|' || ifnull(sql, ''), char(10)) FROM (SELECT * FROM sqlite_schema "
                          "ORDER BY name)), (SELECT count(*) FROM sqlite_schema)",
                          onRow);
      },
      busyWait());
  if (result != SQLITE_OK) {
    fail("cannot read");
  }
  if (rows != 3) {
    throw StoreError("persist: cannot read the store " + printable(file_) +
                     ": its mark and tables gave no answer");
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

// The layout version the file's header carries now.
long Connection::markedLayout() {
  sqlite3_stmt* statement = prepared(markedLayout_, "PRAGMA user_version");
  const Reset reset{statement};
  if (!stepToRow(statement)) {
    fail("cannot read");
  }
  return sqlite3_column_int64(statement, 0);
}

}  // namespace persist
