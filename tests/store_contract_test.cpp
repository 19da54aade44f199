// What every store of the Windows build promises a caller, the in-memory and the registry store
// alike: byte-exact round trips, plain and secret apart, case kept, a second set replacing the
// first, a missing attribute, listing under a prefix in byte order, removal. (On Linux the
// durable store's suites hold the same cases for the in-memory and the durable store.)
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/registry_store.h"
#include "persist/store.h"
#include "support/registry_key.h"

namespace {

using persist::Kind;
using ::testing::ElementsAre;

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

const StoreKind stores[] = {
    {"memory", [] { return std::make_unique<MemoryPlace>(); }},
    {"registry", [] { return std::make_unique<RegistryPlace>(); }},
};

INSTANTIATE_TEST_SUITE_P(Stores, EveryStore, ::testing::ValuesIn(stores),
                         [](const ::testing::TestParamInfo<StoreKind>& store) {
                           return std::string(store.param.name);
                         });

}  // namespace
