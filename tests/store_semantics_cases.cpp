// Batches and compare-and-set, on every store that offers them: a batch lands whole or not at
// all and comes in the feed together; a compare-and-set writes only when its condition holds, and
// of many racing on one attribute each success is its own.
#include "store_semantics_cases.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

namespace vimo_test {
namespace {

using persist::Kind;
using persist::Write;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Each case runs against the store that the fixture makes from its parameter and follows one
// pattern: seed attributes with set, take feedEnd as the position, act through apply or
// compareAndSet, then check the stored values with valueAt and the feed with changedAfter. The
// position is read after the seeding, so the seeding stays out of the changes that are checked.
// valueAt turns an attribute that is not found into nullopt, which keeps a missing attribute apart
// from an empty one.
std::optional<std::string> valueAt(persist::Store& store, Kind kind, const std::string& path) {
  bool found = false;
  std::string value = store.get(kind, path, found);
  return found ? std::optional<std::string>(std::move(value)) : std::nullopt;
}

// The paths of the changes after `position`, read to the end.
std::vector<std::string> changedAfter(persist::Store& store, std::uint64_t position) {
  std::vector<std::string> paths;
  for (const persist::Change& change : store.changesAfter(position, 1000, milliseconds(0))) {
    // A removal is marked in the text, so "b:/gone removed" cannot pass for a write of b:/gone.
    paths.push_back(change.path + (change.removed ? " removed" : ""));
  }
  return paths;
}

TEST_P(StoreSemantics, ABatchMakesItsWritesInOrderAndTheFeedGivesThemTogether) {
  if (!GetParam().batches) {
    GTEST_SKIP() << "this store takes no batch";
  }
  store->set(Kind::plain, "b:/gone", "here");
  store->set(Kind::plain, "b:/kept", "as it was");
  const std::uint64_t before = store->feedEnd();
  const std::vector<Write> batch{
      Write::set(Kind::plain, "b:/new", "first"),  Write::set(Kind::secret, "b:/secret", "sealed"),
      Write::removal(Kind::plain, "b:/gone"),      Write::removal(Kind::plain, "b:/never-there"),
      Write::set(Kind::plain, "b:/new", "second"),  // the later write of a path wins
  };
  // Only b:/gone was stored before, so the count is 1: the removal of b:/never-there adds nothing,
  // and neither do the three sets.
  EXPECT_EQ(store->apply(batch), 1U) << "removals that found their attribute";
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/new"), "second");
  EXPECT_EQ(valueAt(*store, Kind::secret, "b:/secret"), "sealed");
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/gone"), std::nullopt);
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/kept"), "as it was");
  // Five writes leave three changes: the two sets of b:/new show up once, and the removal that
  // found nothing does not show up. The order within the batch is left open.
  EXPECT_THAT(changedAfter(*store, before),
              UnorderedElementsAre("b:/secret", "b:/gone removed", "b:/new"));
  EXPECT_EQ(store->apply({}), 0U);
  EXPECT_THAT(changedAfter(*store, before), ::testing::SizeIs(3)) << "an empty batch changed";
}

TEST_P(StoreSemantics, ABatchWithARefusedSecretChangesNothing) {
  if (!GetParam().withoutKey) {
    GTEST_SKIP() << "this store cannot refuse a write";
  }
  store->set(Kind::secret, "b:/first", "sealed");
  store->set(Kind::plain, "b:/kept", "as it was");
  // The secret has to be stored before this call, since withoutKey expects a store that holds one.
  // The fixture's store is replaced, so everything below runs on the store that lost its key.
  store = GetParam().withoutKey(store);
  const std::uint64_t before = store->feedEnd();
  // The refused secret comes last on purpose: a store that applied the writes one by one would by
  // then have stored b:/new and removed b:/kept, and the checks below would show it.
  EXPECT_THROW(
      store->apply({Write::set(Kind::plain, "b:/new", "v"), Write::removal(Kind::plain, "b:/kept"),
                    Write::set(Kind::secret, "b:/second", "refused")}),
      persist::StoreError);
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/new"), std::nullopt);
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/kept"), "as it was");
  EXPECT_EQ(store->feedEnd(), before);
  EXPECT_TRUE(store->apply({Write::set(Kind::plain, "b:/after", "v")}) == 0U)
      << "a batch of plain writes after the refusal";
  EXPECT_EQ(valueAt(*store, Kind::plain, "b:/after"), "v");
}

TEST_P(StoreSemantics, ACompareAndSetWritesOnlyWhenItsConditionHolds) {
  const std::optional<std::string> absent;
  // The last case passes a length because a plain literal would end at the zero byte. Three bytes
  // are stored and "o" is expected, so a comparison that stops at the zero byte would match and
  // fail the case.
  const struct {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> expected;
    bool writes;
  } cases[] = {
      {"missing, expected missing", absent, absent, true},
      {"missing, expected a value", absent, "old", false},
      {"present, expected missing", "old", absent, false},
      {"present, expected its value", "old", "old", true},
      {"present, expected another value", "old", "other", false},
      {"present and empty, expected empty", "", "", true},
      {"present and empty, expected missing", "", absent, false},
      {"with a zero byte, expected without it", std::string("o\0d", 3), "o", false},
  };
  // Runs on across both kinds, so the 16 combinations get the paths c:/0 to c:/15 and none meets a
  // value left by another.
  int index = 0;
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    for (const auto& c : cases) {
      const std::string path = "c:/" + std::to_string(index++);
      SCOPED_TRACE(std::string(kind == Kind::secret ? "secret, " : "plain, ") + c.name);
      if (c.before) {
        store->set(kind, path, *c.before);
      }
      const std::uint64_t before = store->feedEnd();
      EXPECT_EQ(store->compareAndSet(kind, path, c.expected, "new"), c.writes);
      EXPECT_EQ(valueAt(*store, kind, path), c.writes ? "new" : c.before);
      EXPECT_EQ(changedAfter(*store, before).size(), c.writes ? 1U : 0U);
    }
  }
}

// Threads add one to a counter by compare-and-set, each trying again until it wins: the counter
// ends at the number of wins, and no two threads won with the same value.
TEST_P(StoreSemantics, ConcurrentCompareAndSetsEachWinOnce) {
  constexpr std::size_t threads = 4;
  constexpr std::size_t increments = 15;
  store->set(Kind::plain, "c:/counter", "0");
  // Each thread appends to its own inner vector and the outer one keeps its size, so no lock is
  // needed.
  std::vector<std::vector<int>> won(threads);
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (won[t].size() < increments) {
        const int seen = std::stoi(valueAt(*store, Kind::plain, "c:/counter").value_or("-1"));
        // Another thread may write between the read and this call. If two threads both saw 7, one
        // stores 8 and the other gets false, reads again and goes on from 8.
        if (store->compareAndSet(Kind::plain, "c:/counter", std::to_string(seen),
                                 std::to_string(seen + 1))) {
          won[t].push_back(seen + 1);
        }
      }
    });
  }
  for (auto& worker : workers) {
    worker.join();
  }
  std::set<int> values;
  for (const auto& ofThread : won) {
    values.insert(ofThread.begin(), ofThread.end());
  }
  // Four threads with 15 wins each make 60 values. The set drops duplicates, so a smaller size
  // means that two wins produced the same number.
  EXPECT_EQ(values.size(), threads * increments) << "a value won twice";
  EXPECT_EQ(valueAt(*store, Kind::plain, "c:/counter"), std::to_string(threads * increments));
}

}  // namespace
}  // namespace vimo_test
