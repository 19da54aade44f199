// The stack of stores: a value falls through from a lower layer, the user's own wins, a lock in a
// lower layer wins and refuses the user's writes, origins and listings are the effective ones,
// and the feed gives the changes that show, resumable from any position it gave. One table of
// stacks: the user's store over a memory layer, over a durable store's file, and on Windows over a
// machine's registry key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/stack_store.h"
#include "persist/store.h"

#if defined(_WIN32)
#include "persist/registry_store.h"
#include "support/registry_key.h"
#else
#include <stdlib.h>
#include <sys/stat.h>

#include "persist/sqlite_store.h"
#endif

namespace {

using persist::Kind;
using persist::StackStore;
using persist::Store;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

std::optional<std::string> valueAt(Store& store, Kind kind, const std::string& path) {
  bool found = false;
  std::string value = store.get(kind, path, found);
  return found ? std::optional<std::string>(std::move(value)) : std::nullopt;
}

// A stack to test: the user's store over one lower layer, "site".
struct StackCase {
  const char* name;
  std::function<std::shared_ptr<Store>(const std::string& folder)> makeLower;
  bool lowerTakesSecrets = true;  // a machine's registry key takes none
};

void PrintTo(const StackCase& stack, std::ostream* out) { *out << stack.name; }

std::string temporaryFolder() {
  std::string folder = ::testing::TempDir() + "vimo-stack-XXXXXX";
#if !defined(_WIN32)
  if (::mkdtemp(folder.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder for the stack");
  }
#endif
  return folder;
}

class Stacks : public ::testing::TestWithParam<StackCase> {
 protected:
  void SetUp() override {
    folder = temporaryFolder();
    user = std::make_shared<persist::MemoryStore>();
    site = GetParam().makeLower(folder);
    stack = std::make_shared<StackStore>(
        std::vector<persist::Layer>{{"user", user, true, false}, {"site", site, false, false}});
  }
  void TearDown() override {
    stack.reset();
    site.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  std::string folder;
  std::shared_ptr<Store> user;
  std::shared_ptr<Store> site;
  std::shared_ptr<StackStore> stack;
};

TEST_P(Stacks, AValueFallsThroughAndTheUsersOwnWins) {
  site->set(Kind::plain, "a:/x", "site");
  EXPECT_EQ(valueAt(*stack, Kind::plain, "a:/x"), "site");
  EXPECT_EQ(stack->origin("a:/x").layer, "site");
  stack->set(Kind::plain, "a:/x", "mine");
  EXPECT_EQ(valueAt(*stack, Kind::plain, "a:/x"), "mine");
  EXPECT_EQ(valueAt(*site, Kind::plain, "a:/x"), "site");  // the write went to the user's store
  EXPECT_EQ(stack->origin("a:/x").layer, "user");
  EXPECT_TRUE(stack->remove(Kind::plain, "a:/x"));
  EXPECT_EQ(valueAt(*stack, Kind::plain, "a:/x"), "site");
  EXPECT_FALSE(stack->origin("a:/missing").value.has_value());
  EXPECT_EQ(stack->origin("a:/missing").layer, "");
}

// Where a lower layer locks a path, its value (or none) shows and every write of the user's is
// refused, naming the layer, with nothing written.
TEST_P(Stacks, ALockInALowerLayerWinsAndRefusesTheUsersWrites) {
  user->set(Kind::plain, "a:/x", "mine");
  user->set(Kind::plain, "b:/y", "mine");
  site->set(Kind::plain, "a:/x", "site");
  site->set(Kind::lock, "a:/x", persist::lockOfPath);
  site->set(Kind::lock, "b:/", persist::lockOfPrefix);
  EXPECT_EQ(valueAt(*stack, Kind::plain, "a:/x"), "site");
  EXPECT_EQ(valueAt(*stack, Kind::plain, "b:/y"), std::nullopt);  // locked to the site's none
  const persist::Origin origin = stack->origin("b:/y");
  EXPECT_TRUE(origin.locked);
  EXPECT_EQ(origin.layer, "site");
  const std::vector<std::pair<const char*, std::function<void()>>> writes{
      {"set", [&] { stack->set(Kind::plain, "a:/x", "new"); }},
      {"removal", [&] { stack->remove(Kind::plain, "b:/y"); }},
      {"batch",
       [&] {
         stack->apply({persist::Write::set(Kind::plain, "c:/free", "1"),
                       persist::Write::set(Kind::plain, "b:/z", "2")});
       }},
      {"compare-and-set", [&] { stack->compareAndSet(Kind::plain, "b:/new", std::nullopt, "3"); }},
  };
  for (const auto& [name, write] : writes) {
    try {
      write();
      ADD_FAILURE() << "a " << name << " of a locked path was taken";
    } catch (const persist::Locked& error) {
      EXPECT_THAT(error.what(), HasSubstr("locked by the layer 'site'")) << name;
    }
  }
  EXPECT_THAT(user->list(Kind::plain, ""), ElementsAre("a:/x", "b:/y"));
  EXPECT_EQ(valueAt(*user, Kind::plain, "a:/x"), "mine");
  // A lock covers its path alone, a prefix lock every path that starts with it.
  stack->set(Kind::plain, "a:/x2", "free");
  site->remove(Kind::lock, "a:/x");
  EXPECT_EQ(valueAt(*stack, Kind::plain, "a:/x"), "mine");
  // Secrets are the user's own: no lock covers them, and none falls through.
  if (GetParam().lowerTakesSecrets) {
    site->set(Kind::secret, "s:/t", "the site's");
  }
  stack->set(Kind::secret, "b:/y", "secret");
  EXPECT_EQ(valueAt(*stack, Kind::secret, "b:/y"), "secret");
  EXPECT_EQ(valueAt(*stack, Kind::secret, "s:/t"), std::nullopt);
}

// A prefix is removed from the user's store only where no layer locks a path under it, or a prefix
// that covers it, whatever the user holds there; a refusal names the layer and writes nothing.
TEST_P(Stacks, ARemovalOfAPrefixIsRefusedWholeWhereALayerLocksAPathUnderIt) {
  const struct {
    const char* name;
    std::function<void(Store& site, Store& policy)> lock;  // sets what locks
    const char* refusedBy;                                 // none: removed
  } cases[] = {
      {"a path under it",
       [](Store& lower, Store&) { lower.set(Kind::lock, "a:/x", persist::lockOfPath); }, "site"},
      {"the prefix itself",
       [](Store& lower, Store&) { lower.set(Kind::lock, "a:/", persist::lockOfPath); }, "site"},
      {"a prefix under it that the user holds nothing of",
       [](Store& lower, Store&) { lower.set(Kind::lock, "a:/z/", persist::lockOfPrefix); }, "site"},
      {"a prefix that covers it",
       [](Store& lower, Store&) { lower.set(Kind::lock, "a:", persist::lockOfPrefix); }, "site"},
      {"a value of a layer that locks all it holds",
       [](Store&, Store& policy) { policy.set(Kind::plain, "a:/p", "policy"); }, "policy"},
      {"a path before it",
       [](Store& lower, Store&) { lower.set(Kind::lock, "a:", persist::lockOfPath); }, nullptr},
      {"a prefix beside it",
       [](Store& lower, Store&) { lower.set(Kind::lock, "b:/", persist::lockOfPrefix); }, nullptr},
      {"a policy value beside it",
       [](Store&, Store& policy) { policy.set(Kind::plain, "b:/p", "policy"); }, nullptr},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    for (const std::string& lock : site->list(Kind::lock, "")) {
      site->remove(Kind::lock, lock);
    }
    const auto own = std::make_shared<persist::MemoryStore>();
    const auto policy = std::make_shared<persist::MemoryStore>();
    StackStore layered({{"policy", policy, false, true},
                        {"user", own, true, false},
                        {"site", site, false, false}});
    own->set(Kind::plain, "a:/x", "mine");
    own->set(Kind::plain, "a:/y", "mine");
    own->set(Kind::plain, "b:/y", "mine");
    entry.lock(*site, *policy);
    const std::uint64_t before = own->feedEnd();
    if (entry.refusedBy == nullptr) {
      EXPECT_EQ(layered.removePrefix(Kind::plain, "a:/"), 2U);
      EXPECT_THAT(own->list(Kind::plain, ""), ElementsAre("b:/y"));
      continue;
    }
    try {
      layered.removePrefix(Kind::plain, "a:/");
      ADD_FAILURE() << "a locked prefix was removed";
    } catch (const persist::Locked& error) {
      EXPECT_THAT(error.what(), HasSubstr(std::string("the layer '") + entry.refusedBy + "'"));
      EXPECT_THAT(error.what(), HasSubstr("nothing was removed"));
    }
    EXPECT_EQ(own->feedEnd(), before) << "something was written";
    EXPECT_THAT(own->list(Kind::plain, ""), ElementsAre("a:/x", "a:/y", "b:/y"));
    // Secrets are the user's own, and no lock covers them.
    own->set(Kind::secret, "a:/s", "secret");
    EXPECT_EQ(layered.removePrefix(Kind::secret, "a:/"), 1U);
  }
  EXPECT_THROW(stack->removePrefix(Kind::plain, ""), std::invalid_argument);
  EXPECT_THROW(stack->removePrefix(Kind::lock, "a:/"), persist::NotSupported);
}

TEST_P(Stacks, AListingGivesTheEffectivePathsWithTheirLayers) {
  user->set(Kind::plain, "a:/1", "mine");
  user->set(Kind::plain, "b:/hidden", "mine");
  site->set(Kind::plain, "a:/1", "site");
  site->set(Kind::plain, "a:/2", "site");
  site->set(Kind::plain, "b:/shown", "site");
  site->set(Kind::lock, "b:/", persist::lockOfPrefix);
  EXPECT_THAT(stack->listWithOrigin(""),
              ElementsAre(Pair("a:/1", "user"), Pair("a:/2", "site"), Pair("b:/shown", "site")));
  EXPECT_THAT(stack->list(Kind::plain, "a:/"), ElementsAre("a:/1", "a:/2"));
}

// The feed of the stack gives what shows: a change that the user's value hides is left out, a
// removal of the user's gives the value that shows through, a lock gives the locked value; a
// reader that resumes from a position it was given gets the changes after it alone.
TEST_P(Stacks, TheFeedGivesTheChangesThatShowAndResumesFromAnyPositionItGave) {
  const auto read = [&](const persist::StackPosition& from) {
    std::vector<std::string> shown;
    const persist::StackFeed feed = stack->stackChangesAfter(from, 1000, milliseconds(0));
    for (const persist::StackChange& change : feed.changes) {
      shown.push_back(change.layer + " " + change.change.path + " " +
                      (change.change.removed ? "removed" : change.change.value));
    }
    return std::make_pair(shown, feed);
  };
  const persist::StackPosition start = stack->stackFeedEnd();
  user->set(Kind::plain, "a:/x", "mine");
  site->set(Kind::plain, "a:/x", "hidden");
  auto [first, firstFeed] = read(start);
  EXPECT_THAT(first, ElementsAre("user a:/x mine"));
  user->remove(Kind::plain, "a:/x");
  user->set(Kind::plain, "b:/y", "mine");
  site->set(Kind::plain, "b:/y", "hidden too");
  auto [second, secondFeed] = read(firstFeed.end);
  EXPECT_THAT(second, ElementsAre("user a:/x hidden", "user b:/y mine"));
  // Resumed after the first change that read gave, a reader gets the rest alone.
  ASSERT_EQ(secondFeed.changes.size(), 2U);
  EXPECT_THAT(read(secondFeed.changes[0].after).first, ElementsAre("user b:/y mine"));
  site->set(Kind::lock, "b:/", persist::lockOfPrefix);
  auto [third, thirdFeed] = read(secondFeed.end);
  EXPECT_THAT(third, ElementsAre("site b:/y hidden too"));
  site->remove(Kind::lock, "b:/");
  auto [fourth, restFeed] = read(thirdFeed.end);
  EXPECT_THAT(fourth, ElementsAre("site b:/y mine"));
  EXPECT_EQ(stack->positionOf(stack->positionText(restFeed.end)), restFeed.end);
  EXPECT_TRUE(read(restFeed.end).first.empty());
}

#if defined(_WIN32)
// The registry store under a machine key of the test's own, which goes with the store.
struct MachineLayer {
  vimo_test::RegistryKey key{persist::RegistryHive::localMachine};
  persist::RegistryStore store{key.name(), persist::RegistryHive::localMachine};
};
#endif

const StackCase stackCases[] = {
    {"memory", [](const std::string&) { return std::make_shared<persist::MemoryStore>(); }},
#if defined(_WIN32)
    {"machine_registry",
     [](const std::string&) {
       auto layer = std::make_shared<MachineLayer>();
       return std::shared_ptr<Store>(layer, &layer->store);
     },
     false},
#else
    {"durable",
     [](const std::string& folder) {
       return std::make_shared<persist::SqliteStore>(
           persist::SqliteLocation{folder + "/site.db", folder + "/secret.key"});
     }},
#endif
};

INSTANTIATE_TEST_SUITE_P(Layers, Stacks, ::testing::ValuesIn(stackCases),
                         [](const ::testing::TestParamInfo<StackCase>& given) {
                           return std::string(given.param.name);
                         });

// A stack of the user's store alone is that store: its feed's positions are the store's own.
TEST(StackOfOne, IsTheUsersStoreAsItIs) {
  auto user = std::make_shared<persist::MemoryStore>();
  StackStore stack({{"user", user, true, false}});
  user->set(Kind::plain, "a:/x", "1");
  EXPECT_EQ(stack.feedEnd(), user->feedEnd());
  EXPECT_EQ(stack.positionText(stack.stackFeedEnd()), std::to_string(user->feedEnd()));
  EXPECT_EQ(stack.positionOf("7"), persist::StackPosition{7});
  EXPECT_EQ(stack.places(), user->places());
}

TEST(StackPositions, ReadBackWhatTheyWriteAndRefuseAnyOther) {
  StackStore stack({{"user", std::make_shared<persist::MemoryStore>(), true, false},
                    {"site", std::make_shared<persist::MemoryStore>(), false, false}});
  EXPECT_EQ(stack.positionText({3, 40}), "user=3,site=40");
  EXPECT_EQ(stack.positionOf("user=3,site=40"), (persist::StackPosition{3, 40}));
  for (const char* wrong : {"3", "user=3", "site=40,user=3", "user=3,site=40,x=1",
                            "user=3,site=", "user=3,site=4x", "user=3;site=4", ""}) {
    EXPECT_THROW(stack.positionOf(wrong), std::invalid_argument) << wrong;
  }
}

#if !defined(_WIN32)
// A profile file in a folder of the test's own, 0600 unless a case says otherwise.
class Profiles : public ::testing::Test {
 protected:
  void SetUp() override { folder = temporaryFolder(); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::string write(const std::string& text, mode_t mode = 0600) {
    const std::string file = folder + "/profile";
    std::ofstream(file, std::ios::binary) << text;
    ::chmod(file.c_str(), mode);
    return file;
  }
  std::string folder;
};

TEST_F(Profiles, ReadTheLayersTopDownWithCommentsAndLocks) {
  const auto layers = persist::readProfile(
      write("# the stack\n\npolicy /etc/vimo/policy.db locked\nuser   user   # mine\n"
            "fleet\tetcd://127.0.0.1:2379/fleet\n"));
  ASSERT_EQ(layers.size(), 3U);
  EXPECT_EQ(layers[0].name, "policy");
  EXPECT_TRUE(layers[0].locksAll);
  EXPECT_EQ(layers[1].setting, "user");
  EXPECT_FALSE(layers[1].locksAll);
  EXPECT_EQ(layers[2].setting, "etcd://127.0.0.1:2379/fleet");
}

TEST_F(Profiles, AreRefusedWithTheFileAndLineNamed) {
  const std::pair<const char*, const char*> cases[] = {
      {"site /etc/site.db\n", "names 0 user layers"},
      {"user user\nme user\n", "names 2 user layers"},
      {"user user\nsite\n", "line 2: a layer is NAME SETTING"},
      {"user user\nsite /a.db extra\n", "line 2: a layer is NAME SETTING"},
      {"user user\nsi.te /a.db\n", "line 2: the name 'si.te'"},
      {"user user\nuser /a.db\n", "line 2: the name 'user' is given twice"},
      {"user user locked\n", "line 1: the user's own layer cannot be locked"},
  };
  for (const auto& [text, message] : cases) {
    try {
      persist::readProfile(write(text));
      ADD_FAILURE() << "taken: " << text;
    } catch (const persist::StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr(folder + "/profile")) << text;
      EXPECT_THAT(error.what(), HasSubstr(message)) << text;
    }
  }
  EXPECT_THROW(persist::readProfile(write("user user\n", 0620)), persist::StoreError);
}

// A layer's setting is an etcd setting or an absolute path: a relative one would name a file
// of whatever folder the program runs in.
TEST_F(Profiles, ALayerSettingThatIsNoStoreIsRefusedNamingTheLayer) {
  ::setenv(persist::profileVariable, write("user user\nsite site.db\n").c_str(), 1);
  try {
    persist::stackOver(std::make_shared<persist::MemoryStore>());
    ADD_FAILURE() << "a relative layer file was taken";
  } catch (const persist::StoreError& error) {
    EXPECT_THAT(error.what(), HasSubstr("the layer 'site'"));
    EXPECT_THAT(error.what(), HasSubstr("absolute path"));
  }
  ::unsetenv(persist::profileVariable);
}
#endif

}  // namespace
