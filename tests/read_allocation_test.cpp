// vimo::read allocates nothing beyond the string the store returns.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "persist/store.h"
#include "support/allocation.h"
#include "vimo/vimo.h"

namespace {

// Answers every read with a copy of `answer`, allocating only what that copy needs.
class AnsweringStore final : public persist::Store {
 public:
  void registerClient(const std::string&) override {}
  void unregisterClient() override {}
  std::string get(persist::Kind, const std::string&, bool&) override { return answer; }
  bool set(persist::Kind, const std::string&, const std::string&) override { return true; }

  std::string answer;
};

TEST(ReadAllocation, ReadAllocatesOnlyTheStringTheStoreReturns) {
  if (!vimo_test::allocationHookActive()) {
    GTEST_SKIP() << "allocations inside the library are not counted on this platform";
  }
  auto store = std::make_shared<AnsweringStore>();
  const auto previous = persist::useStore(store);
  const std::string path = "a path long enough to live on the heap";
  vimo::read(path);  // opens the session
  for (const auto& [answer, allocations] :
       {std::pair<std::string, long>{"short", 0}, {std::string(100, 'x'), 1}}) {
    store->answer = answer;
    const long before = vimo_test::allocations();
    const std::string value = vimo::read(path);
    EXPECT_EQ(vimo_test::allocations() - before, allocations) << answer.size() << " bytes";
    EXPECT_EQ(value, answer);
  }
  vimo::disconnect();
  persist::useStore(previous);
}

}  // namespace
