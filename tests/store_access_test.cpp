// Attribute access beyond read and write: find tells a missing attribute from an empty one,
// remove and list, on the in-memory and the durable store; each opens the store session first
// and lets the store's errors pass.
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/store.h"
#include "support/recorded.h"
#include "vimo/vimo.h"
#ifdef VIMO_TEST_DURABLE_STORE
#include "persist/sqlite_store.h"
#endif

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;

// Which store a case runs on: it makes one, in `folder` if it keeps files.
struct StoreKind {
  const char* name;
  // SetUp calls this once for each test, so no case sees attributes another one left behind. The
  // folder is an empty string in builds without the durable store.
  std::function<std::shared_ptr<persist::Store>(const std::string& folder)> make;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

std::vector<StoreKind> storeKinds() {
  std::vector<StoreKind> kinds{
      {"memory", [](const std::string&) { return std::make_shared<persist::MemoryStore>(); }}};
#ifdef VIMO_TEST_DURABLE_STORE
  kinds.push_back({"durable", [](const std::string& folder) {
                     return std::make_shared<persist::SqliteStore>(persist::SqliteLocation{
                         folder + "/attributes.db", folder + "/secret.key"});
                   }});
#endif
  return kinds;
}

// Each TEST_P below runs once per StoreKind. The fixture swaps the store that the vimo functions
// use, so it has to put the former one back, or later tests in the process would run on this one.
class StoreAccess : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
#ifdef VIMO_TEST_DURABLE_STORE
    // mkdtemp replaces the six X's in place, so it needs a writable string, and afterwards
    // `pattern` is the path of the new folder.
    std::string pattern = ::testing::TempDir() + "vimo-access-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
#endif
    previous_ = persist::useStore(GetParam().make(folder_));
    // Drops a session that an earlier test may have left open, so that the first operation of the
    // case opens one on the store just set.
    vimo::disconnect();
  }
  void TearDown() override {
    vimo::disconnect();
    persist::useStore(previous_);
    // The folder goes last, after the former store is back in use. With the error code remove_all
    // reports a failure instead of throwing, so a failed cleanup does not fail the test.
    if (!folder_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
  }

 private:
  std::string folder_;
  std::shared_ptr<persist::Store> previous_;
};

TEST_P(StoreAccess, FindTellsAMissingAttributeFromAnEmptyOneInEachSpace) {
  vimo::write("a:/empty", "");
  // The length is given because a string built from the bare literal would end at the zero byte
  // and hold just "v".
  vimo::write("a:/zero", std::string("v\0w", 3));
  vimo::writeSecret("a:/secret", "s");
  vimo::writeSecret("a:/empty-secret", "");
  EXPECT_EQ(vimo::find("a:/missing"), std::nullopt);
  EXPECT_THAT(vimo::find("a:/empty"), Optional(std::string()));
  EXPECT_THAT(vimo::find("a:/zero"), Optional(std::string("v\0w", 3)));
  EXPECT_EQ(vimo::find("a:/secret"), std::nullopt) << "a secret is no plain attribute";
  EXPECT_THAT(vimo::findSecret("a:/secret"), Optional(std::string("s")));
  EXPECT_THAT(vimo::findSecret("a:/empty-secret"), Optional(std::string()));
  EXPECT_EQ(vimo::findSecret("a:/empty"), std::nullopt) << "a plain attribute is no secret";
  EXPECT_EQ(vimo::findSecret("a:/missing"), std::nullopt);
}

TEST_P(StoreAccess, RemoveTakesTheAttributeOfItsOwnSpaceAndSaysWhetherThereWasOne) {
  vimo::write("a:/x", "plain");
  // Both spaces hold the same path, so a removal that ignored the space would show in the lookups
  // that follow.
  vimo::writeSecret("a:/x", "secret");
  EXPECT_TRUE(vimo::remove("a:/x"));
  EXPECT_EQ(vimo::find("a:/x"), std::nullopt);
  EXPECT_THAT(vimo::findSecret("a:/x"), Optional(std::string("secret")));
  EXPECT_FALSE(vimo::remove("a:/x")) << "removed already";
  EXPECT_TRUE(vimo::removeSecret("a:/x"));
  EXPECT_EQ(vimo::findSecret("a:/x"), std::nullopt);
  EXPECT_FALSE(vimo::removeSecret("a:/x"));
}

TEST_P(StoreAccess, ListGivesThePlainPathsUnderThePrefixInByteOrder) {
  // Written out of order on purpose. Bytes compare as unsigned: "b:/10" comes before "b:/2" since
  // '1' < '2', and "\xff" comes last, where a signed char would put it first.
  for (const char* path : {"b:/2", "a:/1", "a:", "b:/10", "b:/1", "b:/\xff"}) {
    vimo::write(path, "v");
  }
  vimo::writeSecret("b:/secret", "s");
  EXPECT_THAT(vimo::list("b:/"), ElementsAre("b:/1", "b:/10", "b:/2", "b:/\xff"));
  EXPECT_THAT(vimo::list("b:/1"), ElementsAre("b:/1", "b:/10")) << "a path is its own prefix";
  EXPECT_THAT(vimo::list(""), ElementsAre("a:", "a:/1", "b:/1", "b:/10", "b:/2", "b:/\xff"));
  EXPECT_THAT(vimo::list("c:/"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreAccess, ::testing::ValuesIn(storeKinds()),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- The session and the store's errors --------------------------------------------------------

struct RegistrationRefused : std::runtime_error {
  // A type of its own, so that EXPECT_THROW cannot take another runtime error for the refused
  // registration.
  RegistrationRefused() : std::runtime_error("registration refused") {}
};

struct Operation {
  const char* name;
  std::function<void()> run;
};

// Each reaches the store only after the session is open. The recording store offers gets and sets
// alone: the others meet its "not supported".
const std::vector<Operation>& operations() {
  static const std::vector<Operation> all{{"find", [] { vimo::find("a:/x"); }},
                                          {"findSecret", [] { vimo::findSecret("a:/x"); }},
                                          {"remove", [] { vimo::remove("a:/x"); }},
                                          {"removeSecret", [] { vimo::removeSecret("a:/x"); }},
                                          {"list", [] { vimo::list("a:/"); }},
                                          {"Watch", [] {
                                             // Constructing the watch is the operation under test.
                                             // The notifications are declared first, so they
                                             // outlive the watch that was given them.
                                             vimo::Notifications notifications;
                                             vimo::Watch watch("a:/", notifications);
                                           }}};
  return all;
}

TEST(StoreAccessSession, EachOperationOpensTheSessionBeforeItReachesTheStore) {
  for (const Operation& operation : operations()) {
    vimo_test::Recorded recorded;
    // With registration refused, a removal, list or watch that went to the store first would throw
    // NotSupported instead and fail the check below.
    recorded.store->beforeCall = [](const std::string& call) {
      if (call == "register vimo") {
        throw RegistrationRefused();
      }
    };
    EXPECT_THROW(operation.run(), RegistrationRefused) << operation.name;
    recorded.store->beforeCall = nullptr;
    // The same operation runs again with the hook cleared. NotSupported is expected from those the
    // recording store lacks; any other exception escapes and fails the test.
    try {
      operation.run();
    } catch (const persist::NotSupported&) {
    }
    EXPECT_EQ(recorded.journal->count("register vimo"), 1) << operation.name;
  }
}

TEST(StoreAccessSession, TheStoresErrorsPassUnchanged) {
  vimo_test::Recorded recorded;
  recorded.store->beforeCall = [](const std::string& call) {
    // True only for calls whose text starts with "get", so "register vimo" passes and the session
    // can open before the error strikes.
    if (call.rfind("get", 0) == 0) {
      throw persist::OutcomeUnknown("the disk is on fire");
    }
  };
  EXPECT_THROW(vimo::find("a:/x"), persist::OutcomeUnknown);
  EXPECT_THROW(vimo::findSecret("a:/x"), persist::OutcomeUnknown);
  for (const Operation& operation : operations()) {
    // Skips find and findSecret, which are checked above with the error thrown by the hook; the
    // other four must let the recording store's own error through.
    if (std::string(operation.name).rfind("find", 0) != 0) {
      EXPECT_THROW(operation.run(), persist::NotSupported) << operation.name;
    }
  }
}

}  // namespace
