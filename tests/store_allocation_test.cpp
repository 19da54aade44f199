// The durable store when memory runs out: each allocation of a write fails in turn, and the write
// then fails with an error or is stored, and the former value stays until it is.
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "persist/sqlite_store.h"
#include "support/allocation.h"
#include "support/store_folder.h"

namespace {

using persist::Kind;
using persist::SqliteStore;

using StoreAllocationTest = vimo_test::AllocationCounted<vimo_test::StoreFolderTest>;

TEST_F(StoreAllocationTest, AWriteThatRunsOutOfMemoryFailsAndKeepsTheFormerValue) {
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    {
      SqliteStore store(location);
      store.set(kind, "a:/x", "before");
    }
    for (long n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      SqliteStore store(location);  // a store of its own, which has no connection yet
      const std::string value = "after";
      const long before = vimo_test::allocations();
      vimo_test::failAllocation(n);
      bool stored = false;
      try {
        stored = store.set(kind, "a:/x", value);
      } catch (const std::bad_alloc&) {
      } catch (const persist::StoreError&) {
      }
      const bool failedOne = vimo_test::allocations() - before >= n;
      vimo_test::failAllocation(0);
      bool found = false;
      EXPECT_EQ(store.get(kind, "a:/x", found), stored ? value : "before");
      if (!failedOne) {
        EXPECT_TRUE(stored);
        break;
      }
      if (stored) {
        store.set(kind, "a:/x", "before");
      }
    }
  }
}

}  // namespace
