// The durable store when memory runs out: each allocation of a write fails in turn, and the write
// then fails with an error or is made, and the former value stays until it is.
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
  struct Write {
    Kind kind;
    bool removes;
  };
  for (const Write& write :
       {Write{Kind::plain, false}, Write{Kind::secret, false}, Write{Kind::plain, true}}) {
    {
      SqliteStore store(location);
      store.set(write.kind, "a:/x", "before");
    }
    for (long n = 1;; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n) + (write.removes ? " of a removal" : ""));
      SqliteStore store(location);  // a store of its own, which has no connection yet
      const std::string value = "after";
      const long before = vimo_test::allocations();
      vimo_test::failAllocation(n);
      bool made = false;
      try {
        made =
            write.removes ? store.remove(write.kind, "a:/x") : store.set(write.kind, "a:/x", value);
      } catch (const std::bad_alloc&) {
      } catch (const persist::StoreError&) {
      }
      const bool failedOne = vimo_test::allocations() - before >= n;
      vimo_test::failAllocation(0);
      bool found = false;
      const std::string now = store.get(write.kind, "a:/x", found);
      EXPECT_EQ(found, !(made && write.removes));
      EXPECT_EQ(now, !made ? "before" : write.removes ? "" : value);
      if (!failedOne) {
        EXPECT_TRUE(made);
        break;
      }
      if (made) {
        store.set(write.kind, "a:/x", "before");
      }
    }
  }
}

}  // namespace
