// The persistence stand-in: registration tracking, forwarding, the in-memory store.
#include <memory>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/Resource.h"
#include "persist/store.h"
#include "support/recording.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Puts a recording store behind Resource for the length of one test. The store in use is shared by
// the whole process, so each test has to put the former one back.
class ResourceTest : public ::testing::Test {
 protected:
  void SetUp() override { previous = persist::useStore(store); }
  void TearDown() override {
    // A test may end with its client still registered. It is unregistered while the recording
    // store is in place, and only if there is one, since unregistering nothing throws.
    if (persist::clientRegistered()) {
      Resource::UnregisterPersistClient();
    }
    persist::useStore(previous);
  }

  // Declared before store, whose initializer takes it.
  std::shared_ptr<vimo_test::Journal> journal = std::make_shared<vimo_test::Journal>();
  std::shared_ptr<vimo_test::RecordingStore> store =
      std::make_shared<vimo_test::RecordingStore>(journal);
  std::shared_ptr<persist::Store> previous;
};

TEST_F(ResourceTest, GetsAndSetsAreServedWithoutARegisteredClient) {
  // As when a disconnect on another thread overtakes them.
  bool found = true;
  Resource::getStringAttributeByPathUnconverted("p", found);
  Resource::getStringAttributeByPathUnconvertedSecret("p", found);
  EXPECT_TRUE(Resource::setStringAttributeByPathUnconverted("p", "v"));
  EXPECT_TRUE(Resource::setStringAttributeByPathUnconvertedSecret("p", "v"));
  // Secret calls have texts of their own, so one forwarded as a plain call would show.
  EXPECT_THAT(journal->texts(), ElementsAre("get p", "get-secret p", "set p=v", "set-secret p=v"));
  EXPECT_FALSE(persist::clientRegistered());
}

TEST_F(ResourceTest, UnregisteringWithoutARegisteredClientFailsLoudly) {
  try {
    Resource::UnregisterPersistClient();
    ADD_FAILURE() << "unregistered nothing";
  } catch (const std::logic_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("no store client is registered"));
  }
  // The refusal comes before the store is called at all.
  EXPECT_TRUE(journal->texts().empty());
}

TEST_F(ResourceTest, TheRegisteredNameMayRegisterAgainAndAnotherNameIsRefused) {
  Resource::RegisterPersistClient("me");
  Resource::RegisterPersistClient("me");  // a client library unloaded and loaded again
  try {
    Resource::RegisterPersistClient("someone else");
    ADD_FAILURE() << "a second client was registered";
  } catch (const std::logic_error& error) {
    EXPECT_THAT(error.what(), HasSubstr("'me' is registered already"));
  }
  EXPECT_TRUE(persist::clientRegistered());
  Resource::UnregisterPersistClient();
  EXPECT_FALSE(persist::clientRegistered());
  Resource::RegisterPersistClient("someone else");
  // "someone else" appears once, from the call after the unregistering: the refused attempt never
  // reached the store.
  EXPECT_THAT(journal->texts(),
              ElementsAre("register me", "register me", "unregister", "register someone else"));
}

TEST_F(ResourceTest, RefusedRegistrationLeavesNoClientRegistered) {
  // Makes the store itself refuse the registration.
  store->beforeCall = [](const std::string&) { throw std::runtime_error("no"); };
  EXPECT_THROW(Resource::RegisterPersistClient("me"), std::runtime_error);
  // The client may count as registered only once the store has accepted it.
  EXPECT_FALSE(persist::clientRegistered());
}

TEST(Stores, UseStoreRefusesAMissingStore) {
  EXPECT_THROW(persist::useStore(nullptr), std::invalid_argument);
}

TEST(MemoryStore, KeepsPlainAndSecretAttributesApartAndReportsWhatItHolds) {
  persist::MemoryStore store;
  // The explicit length keeps the zero byte and the b behind it; from the literal alone the string
  // would end at "a".
  const std::string binary("a\0b", 3);
  EXPECT_TRUE(store.set(persist::Kind::plain, binary, "plain"));
  EXPECT_TRUE(store.set(persist::Kind::secret, binary, std::string("s\0", 2)));
  bool found = false;
  EXPECT_EQ(store.get(persist::Kind::plain, binary, found), "plain");
  EXPECT_TRUE(found);
  EXPECT_EQ(store.get(persist::Kind::secret, binary, found), std::string("s\0", 2));
  EXPECT_TRUE(found);
  // "a" is what the key would be if it were cut at its zero byte, so it must not be found. found
  // is still true from the last get, so the store has to clear it.
  EXPECT_EQ(store.get(persist::Kind::plain, "a", found), "");
  EXPECT_FALSE(found);
}

}  // namespace
