// vimo::read allocates nothing beyond the string the store returns.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "persist/store.h"
#include "support/allocation.h"
#include "support/answering_store.h"
#include "vimo/vimo.h"

namespace {

// Counts heap allocations around single calls of vimo::read, with a store that hands back a preset
// answer, so that what is counted above the returned string would be the library's own.
class ReadAllocation : public vimo_test::AllocationCounted<> {};

TEST_F(ReadAllocation, ReadAllocatesOnlyTheStringTheStoreReturns) {
  auto store = std::make_shared<vimo_test::AnsweringStore>();
  const auto previous = persist::useStore(store);
  const std::string path = "a path long enough to live on the heap";
  vimo::read(path);  // opens the session
  // A short answer fits inside the string object, 100 bytes do not.
  for (const auto& [answer, allocations] :
       {std::pair<std::string, long>{"short", 0}, {std::string(100, 'x'), 1}}) {
    store->answer = answer;
    // Taken after the assignment above, which may allocate too.
    const long before = vimo_test::allocations();
    const std::string value = vimo::read(path);
    EXPECT_EQ(vimo_test::allocations() - before, allocations) << answer.size() << " bytes";
    EXPECT_EQ(value, answer);
  }
  vimo::disconnect();
  persist::useStore(previous);
}

}  // namespace
