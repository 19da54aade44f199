// A stack with schemas: a path's default shows below every layer and each layer's value hides it,
// with the origin of each; a write stores its value's canonical form, and one that the schema
// refuses stores nothing and shows nothing in the feed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/schema.h"
#include "persist/stack_store.h"
#include "persist/store.h"

#if !defined(_WIN32)
#include <stdlib.h>
#endif

namespace {

using persist::Kind;
using persist::StackStore;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

constexpr const char* schemaText = R"({"vimo-schema": 1,
 "attributes": {
  "display:/brightness": {"type": "int", "default": "70", "min": 0, "max": 100},
  "display:/theme": {"type": "enum", "values": ["light", "dark"], "default": "light"},
  "display:/night": {"type": "bool", "default": "false"},
  "display:/scale": {"type": "double", "min": 0.5, "max": 4, "default": "1"},
  "account:/token": {"type": "string", "secret": true}},
 "prefixes": {"recent:/": {"type": "string", "max-length": 8}}}
)";

std::optional<std::string> valueAt(persist::Store& store, Kind kind, const std::string& path) {
  bool found = false;
  std::string value = store.get(kind, path, found);
  return found ? std::optional<std::string>(std::move(value)) : std::nullopt;
}

class SchemaStack : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = ::testing::TempDir() + "vimo-schema-stack-XXXXXX";
#if !defined(_WIN32)
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
#else
    std::filesystem::create_directories(folder);
#endif
    file = (std::filesystem::path(folder) / "display.json").string();
    std::ofstream(file, std::ios::binary) << schemaText;
    std::filesystem::permissions(
        file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    schemas = std::make_shared<const persist::Schemas>(persist::Schemas::fromFolders({folder}));
    ASSERT_TRUE(schemas->refused().empty()) << schemas->refused()[0].reason;
    stack = std::make_shared<StackStore>(
        std::vector<persist::Layer>{{"user", user, true, false}, {"site", site, false, false}}, "",
        schemas);
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string folder;
  std::string file;
  std::shared_ptr<const persist::Schemas> schemas;
  std::shared_ptr<persist::Store> user = std::make_shared<persist::MemoryStore>();
  std::shared_ptr<persist::Store> site = std::make_shared<persist::MemoryStore>();
  std::shared_ptr<StackStore> stack;
};

// The default shows below every layer; the site's value hides it, the user's hides both, and a
// removal brings back the one below, each with its origin.
TEST_F(SchemaStack, ADefaultShowsBelowEveryLayerAndEachLayersValueHidesIt) {
  const auto shown = [&] {
    const persist::Origin origin = stack->origin("display:/brightness");
    return std::make_pair(origin.value.value_or("none"), origin.layer);
  };
  EXPECT_EQ(shown(), std::make_pair(std::string("70"), file));
  EXPECT_TRUE(stack->origin("display:/brightness").fromSchema);
  EXPECT_EQ(valueAt(*stack, Kind::plain, "display:/brightness"), "70");
  EXPECT_THAT(stack->listWithOrigin("display:/b"), ElementsAre(Pair("display:/brightness", file)));
  site->set(Kind::plain, "display:/brightness", "40");
  EXPECT_EQ(shown(), std::make_pair(std::string("40"), std::string("site")));
  stack->set(Kind::plain, "display:/brightness", "55");
  EXPECT_EQ(shown(), std::make_pair(std::string("55"), std::string("user")));
  EXPECT_TRUE(stack->remove(Kind::plain, "display:/brightness"));
  EXPECT_EQ(shown(), std::make_pair(std::string("40"), std::string("site")));
  site->remove(Kind::plain, "display:/brightness");
  EXPECT_EQ(shown(), std::make_pair(std::string("70"), file));
  // Every path with a default is listed, as a read finds it; a secret has none.
  EXPECT_THAT(stack->list(Kind::plain, ""), ElementsAre("display:/brightness", "display:/night",
                                                        "display:/scale", "display:/theme"));
  EXPECT_EQ(valueAt(*stack, Kind::secret, "account:/token"), std::nullopt);
  // A lock without a value hides the default too.
  site->set(Kind::lock, "display:/theme", persist::lockOfPath);
  EXPECT_EQ(valueAt(*stack, Kind::plain, "display:/theme"), std::nullopt);
}

// Each write stores the canonical form of a value its schema takes; one it refuses raises
// InvalidValue naming the path and the file, stores nothing, and the feed shows nothing.
TEST_F(SchemaStack, AWriteStoresTheCanonicalFormAndARefusedOneNothing) {
  const struct {
    const char* path;
    const char* value;
    std::optional<std::string> stored;  // none: refused
  } cases[] = {
      {"display:/brightness", "+07", "7"},
      {"display:/brightness", "101", std::nullopt},
      {"display:/brightness", "7.5", std::nullopt},
      {"display:/night", "Yes", "true"},
      {"display:/night", "off", "false"},
      {"display:/night", "maybe", std::nullopt},
      {"display:/scale", "2.50", "2.5"},
      {"display:/scale", "0.25", std::nullopt},
      {"display:/theme", "dark", "dark"},
      {"display:/theme", "Dark", std::nullopt},
      {"recent:/a", "12345678", "12345678"},
      {"recent:/a", "123456789", std::nullopt},
      {"free:/any", " 07 ", " 07 "},
  };
  for (const auto& c : cases) {
    user->set(Kind::plain, c.path, "before");
    const persist::StackPosition before = stack->stackFeedEnd();
    try {
      stack->set(Kind::plain, c.path, c.value);
      EXPECT_TRUE(c.stored.has_value()) << c.path << " took " << c.value;
    } catch (const persist::InvalidValue& error) {
      EXPECT_FALSE(c.stored.has_value())
          << c.path << " refused " << c.value << ": " << error.what();
      EXPECT_THAT(error.what(), HasSubstr(c.path));
      EXPECT_THAT(error.what(), HasSubstr(file));
    }
    EXPECT_EQ(valueAt(*user, Kind::plain, c.path), c.stored.value_or("before"))
        << c.path << " " << c.value;
    EXPECT_EQ(stack->stackChangesAfter(before, 100, milliseconds(0)).changes.size(),
              c.stored ? 1U : 0U)
        << c.path << " " << c.value;
  }
}

// A batch or a compare-and-set with a refused value writes none of it; a plain write of a path
// that the schema keeps secret is refused, so the secret never lands in the clear.
TEST_F(SchemaStack, EveryKindOfWriteIsCheckedAndASecretPathTakesNoPlainValue) {
  EXPECT_THROW(stack->apply({persist::Write::set(Kind::plain, "display:/night", "on"),
                             persist::Write::set(Kind::plain, "display:/brightness", "-1")}),
               persist::InvalidValue);
  EXPECT_THROW(stack->compareAndSet(Kind::plain, "display:/theme", std::nullopt, "blue"),
               persist::InvalidValue);
  EXPECT_THROW(stack->set(Kind::plain, "account:/token", "s3cr3t"), persist::InvalidValue);
  EXPECT_TRUE(user->list(Kind::plain, "").empty());
  stack->apply({persist::Write::set(Kind::plain, "display:/night", "on"),
                persist::Write::removal(Kind::plain, "display:/brightness")});
  EXPECT_TRUE(stack->compareAndSet(Kind::plain, "display:/scale", std::nullopt, "3e0"));
  stack->set(Kind::secret, "account:/token", "s3cr3t");
  EXPECT_EQ(valueAt(*user, Kind::plain, "display:/night"), "true");
  EXPECT_EQ(valueAt(*user, Kind::plain, "display:/scale"), "3");
  EXPECT_EQ(valueAt(*user, Kind::secret, "account:/token"), "s3cr3t");
}

// A removal of the user's value gives, in the feed, the default that shows again; a lock without
// values hides every default under it.
TEST_F(SchemaStack, TheFeedGivesTheDefaultThatShowsAfterARemovalAndWhatALockHides) {
  const auto read = [&](const persist::StackPosition& from) {
    std::vector<std::string> shown;
    const persist::StackFeed feed = stack->stackChangesAfter(from, 100, milliseconds(0));
    for (const persist::StackChange& change : feed.changes) {
      shown.push_back(change.change.path + " " +
                      (change.change.removed ? "removed" : change.change.value));
    }
    return std::make_pair(shown, feed.end);
  };
  stack->set(Kind::plain, "display:/night", "yes");
  auto [removal, afterRemoval] = read(stack->stackFeedEnd());
  stack->remove(Kind::plain, "display:/night");
  std::tie(removal, afterRemoval) = read(afterRemoval);
  EXPECT_THAT(removal, ElementsAre("display:/night false"));
  site->set(Kind::lock, "display:/", persist::lockOfPrefix);
  EXPECT_THAT(read(afterRemoval).first,
              ElementsAre("display:/brightness removed", "display:/night removed",
                          "display:/scale removed", "display:/theme removed"));
}

}  // namespace
