// A temporary folder holding a durable store and its key, for the durable-store tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "child_process.h"
#include "persist/sqlite_store.h"

namespace vimo_test {

/// The bytes of the file at `path`; empty if there is none.
std::string fileBytes(const std::string& path);

/// The permission bits of the file at `path`.
unsigned fileMode(const std::string& path);

/// Runs `sql` on the database at `path` with SQLite's defaults; fails the test on an error.
void runSql(const std::string& path, const std::string& sql);

/// Rewrites the store at `path`, of the current layout, to an older one with the same attributes:
/// 0, the first release's (no mark, no key check), 1, or 2 (no change feed).
void toOlderLayout(const std::string& path, int layout);

/// The layout version of the stores this release writes, as PRAGMA user_version prints it.
inline constexpr const char* currentLayout = "4";

/// A test whose store lives in a fresh folder: data/attributes.db and config/secret.key.
class StoreFolderTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// Settings for a child process that name this store and key.
  ChildOptions settings() const;

  /// Runs `sql` on the database directly and returns the first column of the first row.
  std::string query(const std::string& sql) const;

  std::string folder;
  persist::SqliteLocation location;
};

}  // namespace vimo_test
