// What a thread's kept values must drop once the log's version has changed: the plain paths the
// feed changed since the position they were checked at, read in one indexed query.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "sqlite_connection.h"
#include "statement_helpers.h"
#include "store_layout.h"

namespace persist {

// One statement, so that the feed's end, its dropped removals and the changes come from one
// snapshot: a summary row (1), then the changed paths (0), each part at most `most` rows. The
// kind is compared apart from the search (+kind), which goes by position: the index on (kind,
// path) would read every plain path.
ChangedPaths Connection::changedPlainPaths(std::optional<std::uint64_t> since, std::size_t most) {
  ChangedPaths changed;
  if (feedLayout() < currentLayout) {
    return changed;  // no positions to go by: everything goes, and the next change again
  }
  sqlite3_stmt* statement = prepared(
      changedPlainPaths_,
      "SELECT 1, NULL, max(ifnull((SELECT max(position) FROM attributes), 0), ifnull((SELECT "
      "max(position) FROM removals), 0)), ifnull((SELECT value FROM settings WHERE name = 'feed "
      "forgotten'), 0) UNION ALL SELECT * FROM (SELECT 0, path, position, 0 FROM attributes "
      "WHERE position > ?1 AND +kind = 0 LIMIT ?2) UNION ALL SELECT * FROM (SELECT 0, path, "
      "position, 0 FROM removals WHERE position > ?1 AND +kind = 0 LIMIT ?2)");
  const Reset reset{statement};
  // Past SQLite's integers, the limit asks for all there are.
  constexpr auto largest = static_cast<std::uint64_t>(INT64_MAX);
  check(sqlite3_bind_int64(statement, 1,
                           static_cast<std::int64_t>(std::min(since.value_or(0), largest))));
  check(sqlite3_bind_int64(statement, 2,
                           static_cast<std::int64_t>(std::min<std::uint64_t>(most, largest))));
  std::uint64_t forgotten = 0;
  std::size_t rows = 0;
  while (stepToRow(statement)) {
    if (sqlite3_column_int(statement, 0) == 1) {
      changed.end = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 2));
      forgotten = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 3));
    } else {
      changed.paths.push_back(columnBytes(statement, 1));
      ++rows;
    }
  }
  // Everything goes where the paths cannot tell what changed: the feed did not move (a commit
  // outside it: an edit by hand, a compaction, a restart of the log) or went back (an older copy
  // put in the file's place), removals after `since` were dropped from it, or the changes
  // reached `most`.
  changed.all =
      !since || !changed.end || *changed.end <= *since || forgotten > *since || rows >= most;
  if (changed.all) {
    changed.paths.clear();
  }
  return changed;
}

}  // namespace persist
