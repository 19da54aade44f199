// What every store of the Windows build promises a caller, the in-memory and the registry store
// alike: byte-exact round trips, plain and secret apart, case kept, a second set replacing the
// first, a missing attribute, listing under a prefix in byte order, removal, the change feed; and
// the shared cases of compare-and-set. (On Linux the durable store's suites hold the same cases for
// the in-memory and the durable store.)
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/registry_store.h"
#include "persist/store.h"
#include "store_semantics_cases.h"
#include "support/registry_key.h"

namespace {

using persist::Change;
using persist::Kind;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using vimo_test::StoreSemantics;

// A store of a test's own: its place (a registry key, for the registry store) lives as long as
// the test.
class StorePlace {
 public:
  virtual ~StorePlace() = default;
  // A store on this place; given the store made before, one that reads what it wrote (the same
  // object for the memory store, a new one on the same place for the others).
  virtual std::shared_ptr<persist::Store> open(std::shared_ptr<persist::Store> before) = 0;
};

class MemoryPlace final : public StorePlace {
 public:
  std::shared_ptr<persist::Store> open(std::shared_ptr<persist::Store> before) override {
    return before != nullptr ? before : std::make_shared<persist::MemoryStore>();
  }
};

class RegistryPlace final : public StorePlace {
 public:
  std::shared_ptr<persist::Store> open(std::shared_ptr<persist::Store>) override {
    return std::make_shared<persist::RegistryStore>(key_.name());
  }

 private:
  vimo_test::RegistryKey key_;
};

struct StoreKind {
  const char* name;
  std::function<std::unique_ptr<StorePlace>()> place;
};

void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

class EveryStore : public ::testing::TestWithParam<StoreKind> {
 protected:
  std::unique_ptr<StorePlace> place = GetParam().place();
  std::shared_ptr<persist::Store> store = place->open(nullptr);

  // The value at `path`, which must exist.
  std::string value(Kind kind, const std::string& path) {
    bool found = false;
    std::string got = store->get(kind, path, found);
    EXPECT_TRUE(found) << (kind == Kind::secret ? "secret " : "") << path;
    return got;
  }
};

TEST_P(EveryStore, RoundTripsAreByteExactAndPlainAndSecretLiveApart) {
  std::string everyByte;
  for (int byte = 0; byte < 256; ++byte) {
    everyByte += static_cast<char>(byte);
  }
  const struct {
    std::string path;
    std::string value;
  } cases[] = {
      {"a:/b", "plain text"}, {"", "the empty path"},
      {"a:/empty", ""},       {std::string("a\0:/b", 5), std::string("v\0w\0", 4)},
      {everyByte, everyByte}, {"a:/64KiB", std::string(64 * 1024, '\xa5')},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(store->set(Kind::plain, c.path, c.value));
    EXPECT_TRUE(store->set(Kind::secret, c.path, "secret:" + c.value));
  }
  store = place->open(store);
  for (const auto& c : cases) {
    EXPECT_EQ(value(Kind::plain, c.path), c.value) << c.path;
    EXPECT_EQ(value(Kind::secret, c.path), "secret:" + c.value) << c.path;
  }
}

TEST_P(EveryStore, PathsThatDifferOnlyInCaseStayApart) {
  const std::string paths[] = {"a:/name", "A:/name", "a:/NAME", "A:/NaMe"};
  for (const std::string& path : paths) {
    store->set(Kind::plain, path, "value of " + path);
  }
  store = place->open(store);
  for (const std::string& path : paths) {
    EXPECT_EQ(value(Kind::plain, path), "value of " + path);
  }
}

TEST_P(EveryStore, ASecondSetOfAPathReplacesTheFirst) {
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    EXPECT_TRUE(store->set(kind, "a:/x", "first, and longer than the second"));
    EXPECT_TRUE(store->set(kind, "a:/x", "second"));
  }
  store = place->open(store);
  EXPECT_EQ(value(Kind::plain, "a:/x"), "second");
  EXPECT_EQ(value(Kind::secret, "a:/x"), "second");
}

TEST_P(EveryStore, MissingAttributeIsEmptyAndNotFound) {
  store->set(Kind::plain, "a:/there", "1");
  const struct {
    Kind kind;
    const char* path;
  } missing[] = {{Kind::plain, "a:/missing"},
                 {Kind::secret, "a:/missing"},
                 {Kind::secret, "a:/there"},  // only the plain one exists
                 {Kind::plain, "A:/there"}};
  for (const auto& m : missing) {
    bool found = true;
    EXPECT_EQ(store->get(m.kind, m.path, found), "") << m.path;
    EXPECT_FALSE(found) << m.path;
  }
}

TEST_P(EveryStore, ListsThePathsOfAKindUnderAPrefixInByteOrder) {
  const std::string zero("a:/\0", 4);
  for (const std::string& path :
       {std::string("b:/1"), std::string("a:/2"), std::string("a:/1"), std::string("a:/\xff"), zero,
        std::string("A:/1"), std::string("a:")}) {
    store->set(Kind::plain, path, "v");
  }
  store->set(Kind::secret, "a:/secret", "s");
  store = place->open(store);
  EXPECT_THAT(store->list(Kind::plain, "a:/"), ElementsAre(zero, "a:/1", "a:/2", "a:/\xff"));
  EXPECT_THAT(store->list(Kind::plain, ""),
              ElementsAre("A:/1", "a:", zero, "a:/1", "a:/2", "a:/\xff", "b:/1"));
  EXPECT_THAT(store->list(Kind::secret, "a:"), ElementsAre("a:/secret"));
  EXPECT_THAT(store->list(Kind::secret, "b:"), ElementsAre());
}

TEST_P(EveryStore, RemovalTakesOneAttributeOfOneKind) {
  for (const Kind kind : {Kind::plain, Kind::secret}) {
    store->set(kind, "a:/x", "v");
    store->set(kind, "a:/y", "w");
  }
  EXPECT_TRUE(store->remove(Kind::plain, "a:/x"));
  EXPECT_FALSE(store->remove(Kind::plain, "a:/x"));
  EXPECT_FALSE(store->remove(Kind::plain, "A:/y"));
  store = place->open(store);
  bool found = true;
  store->get(Kind::plain, "a:/x", found);
  EXPECT_FALSE(found);
  EXPECT_EQ(value(Kind::secret, "a:/x"), "v");
  EXPECT_EQ(value(Kind::plain, "a:/y"), "w");
  EXPECT_THAT(store->list(Kind::plain, ""), ElementsAre("a:/y"));
  EXPECT_THAT(store->list(Kind::secret, ""), ElementsAre("a:/x", "a:/y"));
}

// One change as a test expects it: position, kind, path, removed, value.
using Seen = std::tuple<std::uint64_t, Kind, std::string, bool, std::string>;

std::vector<Seen> seen(const std::vector<Change>& changes) {
  std::vector<Seen> all;
  for (const Change& change : changes) {
    all.emplace_back(change.position, change.kind, change.path, change.removed, change.value);
  }
  return all;
}

// A reader that resumes after any position gets each path changed since once, with its newest
// change, in the order of those changes; a new store on the same place keeps every position.
TEST_P(EveryStore, TheFeedGivesEachPathChangedAfterAnyPositionOnceWithItsNewestChangeInOrder) {
  store->set(Kind::plain, "a:/before", "old");
  const std::uint64_t start = store->feedEnd();
  const struct {
    Kind kind;
    std::string path;
    std::optional<std::string> value;  // none: a removal
  } steps[] = {
      {Kind::plain, "a:/x", "1"},
      {Kind::secret, "a:/s", "never in the feed"},
      {Kind::plain, "a:/x", std::nullopt},
      {Kind::plain, "a:/never-there", std::nullopt},  // changes nothing, so it is no change
      {Kind::plain, "A:/X", std::string("v\0w", 3)},
      {Kind::plain, "a:/x", "2"},
      {Kind::secret, "a:/s", std::nullopt},
      {Kind::plain, "A:/X", "last"},
      {Kind::plain, "a:/newest", "set and removed at once"},
      {Kind::plain, "a:/newest", std::nullopt},
  };
  std::map<std::pair<Kind, std::string>, Seen> newest;
  std::uint64_t end = start;
  for (const auto& step : steps) {
    if (step.value ? store->set(step.kind, step.path, *step.value)
                   : store->remove(step.kind, step.path)) {
      const bool shown = step.kind == Kind::plain && step.value;
      newest[{step.kind, step.path}] =
          Seen{++end, step.kind, step.path, !step.value, shown ? *step.value : ""};
    }
  }
  store = place->open(store);
  EXPECT_EQ(store->feedEnd(), end);
  for (std::uint64_t after = start; after <= end; ++after) {
    std::map<std::uint64_t, Seen> expected;
    for (const auto& entry : newest) {
      if (std::get<0>(entry.second) > after) {
        expected.emplace(std::get<0>(entry.second), entry.second);
      }
    }
    std::vector<Seen> wanted;
    for (const auto& entry : expected) {
      wanted.push_back(entry.second);
    }
    EXPECT_THAT(seen(store->changesAfter(after, 100, milliseconds(0))), ElementsAreArray(wanted))
        << "after position " << after;
  }
  EXPECT_EQ(store->changesAfter(start, 2, milliseconds(0)).size(), 2U) << "the limit";
  try {
    store->changesAfter(end + 1, 100, milliseconds(0));
    ADD_FAILURE() << "a position past the feed's end was taken";
  } catch (const persist::FeedGap&) {
    ADD_FAILURE() << "a position past the end is no gap";
  } catch (const persist::StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr("has no position " + std::to_string(end + 1)));
  }
}

TEST_P(EveryStore, AWaitForTheFeedEndsWithTheFirstChangeOrWithNoneAtItsTimeout) {
  const std::uint64_t end = store->feedEnd();
  EXPECT_THAT(store->changesAfter(end, 10, milliseconds(30)), ElementsAre());
  std::thread writer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    store->set(Kind::plain, "a:/late", "here");
  });
  // The change ends the wait, long before its timeout.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<Change> changes = store->changesAfter(end, 10, std::chrono::seconds(20));
  const auto waited =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(waited.count(), 5000) << "ms waited for a change made after 50 ms";
  writer.join();
  EXPECT_THAT(seen(changes), ElementsAre(Seen{end + 1, Kind::plain, "a:/late", false, "here"}));
}

const StoreKind stores[] = {
    {"memory", [] { return std::make_unique<MemoryPlace>(); }},
    {"registry", [] { return std::make_unique<RegistryPlace>(); }},
};

INSTANTIATE_TEST_SUITE_P(Stores, EveryStore, ::testing::ValuesIn(stores),
                         [](const ::testing::TestParamInfo<StoreKind>& store) {
                           return std::string(store.param.name);
                         });

// A registry store on a key of its own, removed with the store.
std::shared_ptr<persist::Store> newRegistryStore() {
  auto key = std::make_shared<vimo_test::RegistryKey>();
  return std::shared_ptr<persist::Store>(new persist::RegistryStore(key->name()),
                                         [key](persist::Store* store) { delete store; });
}

INSTANTIATE_TEST_SUITE_P(
    Stores, StoreSemantics,
    ::testing::Values(
        vimo_test::SemanticsStore{"memory", [] { return std::make_shared<persist::MemoryStore>(); },
                                  nullptr},
        vimo_test::SemanticsStore{"registry", newRegistryStore, nullptr, /*batches=*/false}),
    vimo_test::semanticsName);

}  // namespace
