// The durable store when SQLite's own allocations fail: each allocation of SQLite's start and of a
// store's opening fails in turn, and the store then answers StoreError and keeps what it held, or
// works; once memory is back, the store works. A program of its own: SQLite's allocator can only
// be set while SQLite is shut down.
#include <sqlite3.h>

#include <string>

#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/store_folder.h"

namespace {

using persist::Kind;
using persist::SqliteStore;
using persist::StoreError;

sqlite3_mem_methods system{};
long allocations = 0;
long failing = 0;  // the allocation to fail, counted from 1; 0 for none

bool fails() { return ++allocations == failing; }

void* failingMalloc(int bytes) { return fails() ? nullptr : system.xMalloc(bytes); }

void* failingRealloc(void* memory, int bytes) {
  return fails() ? nullptr : system.xRealloc(memory, bytes);
}

// SQLite, shut down, starts again on its next use with an allocator that fails allocation `n`.
void restartFailing(long n) {
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  sqlite3_mem_methods methods = system;
  methods.xMalloc = failingMalloc;
  methods.xRealloc = failingRealloc;
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &methods), SQLITE_OK);
  allocations = 0;
  failing = n;
}

using SqliteMemoryTest = vimo_test::StoreFolderTest;

TEST_F(SqliteMemoryTest, AnAllocationThatFailsAsAStoreOpensIsAStoreError) {
  ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &system), SQLITE_OK);
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    restartFailing(n);
    bool wrote = false;
    try {
      SqliteStore store(location);
      store.set(Kind::plain, "a:/x", "value " + std::to_string(n));
      wrote = true;
    } catch (const StoreError&) {
    }
    const bool failedOne = allocations >= n;
    failing = 0;
    SqliteStore store(location);
    bool found = false;
    const std::string value = store.get(Kind::plain, "a:/x", found);
    if (wrote) {
      EXPECT_EQ(value, "value " + std::to_string(n));
    }
    if (!failedOne) {
      EXPECT_TRUE(wrote);
      break;
    }
  }
}

}  // namespace
